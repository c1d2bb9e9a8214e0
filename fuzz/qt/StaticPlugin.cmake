# The Qt plugin's sources as a static plugin, for the fuzz programs, which have no plugin
# folder: tga_qt_static_plugin(TARGET SOURCES...) over the first Qt the plugin is built for.
list(GET TGA_QT_VERSIONS 0 tga_qt_fuzz_major)
set(QT_NO_CREATE_VERSIONLESS_TARGETS ON)
find_package(Qt${tga_qt_fuzz_major} REQUIRED COMPONENTS Core Gui)

function(tga_qt_static_plugin target)
  add_library(${target} STATIC ${PROJECT_SOURCE_DIR}/qt/TgaImagePlugin.cpp ${PROJECT_SOURCE_DIR}/qt/TgaImageHandler.cpp
              ${ARGN})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/qt ${TGA_QT_METADATA_DIR}
                             ${PROJECT_SOURCE_DIR}/include)
  target_compile_definitions(${target} PUBLIC QT_STATICPLUGIN PRIVATE QT_NO_CAST_FROM_ASCII QT_NO_CAST_TO_ASCII)
  target_link_libraries(${target} PUBLIC Qt${tga_qt_fuzz_major}::Gui PRIVATE tga_warnings)
  set_target_properties(${target} PROPERTIES AUTOMOC ON)
endfunction()

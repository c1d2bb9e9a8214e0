# The plugin's tests, for each Qt it is built for. Included from qt/CMakeLists.txt when
# TGA_BUILD_TESTS is on.
foreach(major IN LISTS TGA_QT_VERSIONS)
  # Qt's side of the tests against tgatool, Pillow and the system's own TGA plugins. It links
  # Qt only: the plugin it loads brings its own host library.
  add_executable(tga_qt${major}_probe ${CMAKE_CURRENT_LIST_DIR}/QtProbe.cpp)
  target_link_libraries(tga_qt${major}_probe PRIVATE Qt${major}::Gui tga_warnings)
  add_dependencies(tga_qt${major}_probe tgaqt${major})
endforeach()

include(GoogleTest)
foreach(major IN LISTS TGA_QT_VERSIONS)
  # The plugin through QImageReader and QImageWriter, the host library as the reference.
  add_executable(tga_qt${major}_tests ${CMAKE_CURRENT_LIST_DIR}/QtPluginTest.cpp)
  target_link_libraries(tga_qt${major}_tests PRIVATE tga_test_support tgahost Qt${major}::Gui tga_warnings)
  target_compile_definitions(tga_qt${major}_tests PRIVATE TGA_QT_PLUGIN_ROOT="${TGA_QT${major}_PLUGIN_ROOT}")
  add_dependencies(tga_qt${major}_tests tgaqt${major})
  gtest_discover_tests(tga_qt${major}_tests DISCOVERY_TIMEOUT 60 TEST_PREFIX "qt${major}.")
endforeach()

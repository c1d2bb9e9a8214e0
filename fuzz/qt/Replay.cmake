# The Qt plugin's fuzz checks over the load seeds and the files that must fail, as an ordinary
# test of every build with tests: the plugin linked in as a static plugin, over the host library
# and filter of the build. Included from fuzz/CMakeLists.txt; Fuzz.cmake makes the libFuzzer
# program.
if(NOT TGA_BUILD_TESTS OR NOT TGA_QT_VERSIONS)
  return()
endif()
include(${CMAKE_CURRENT_LIST_DIR}/StaticPlugin.cmake)
tga_qt_static_plugin(tga_qt_replay_plugin ${PROJECT_SOURCE_DIR}/qt/TgaQtHost.cpp)
target_link_libraries(tga_qt_replay_plugin PUBLIC tgahost)
add_executable(tga_qt_fuzz_replay FuzzReplay.cpp FuzzCommon.cpp qt/QtReaderFuzzer.cpp)
target_include_directories(tga_qt_fuzz_replay PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(tga_qt_fuzz_replay PRIVATE tga_qt_replay_plugin tgahost imgkernel tga_warnings)
add_dependencies(tga_qt_fuzz_replay tgafilter)
add_test(NAME qt.fuzz_replay COMMAND tga_qt_fuzz_replay ${CMAKE_CURRENT_SOURCE_DIR}/corpus/load ${TGA_FAIL_DIR})

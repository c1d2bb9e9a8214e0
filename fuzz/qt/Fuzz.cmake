# The Qt plugin's libFuzzer target, tga_fuzz_qt: QImageReader over the plugin linked in as a
# static plugin; the plugin, host library and filter instrumented (tga_fuzz_filter) over the
# kernel stand-in (tga_fuzz_support); Qt itself is the system's. Included from
# fuzz/CMakeLists.txt when TGA_BUILD_FUZZ is on (clang only) and the plugin is built:
#   build-fuzz/bin/tga_fuzz_qt -max_total_time=60 NEW_INPUTS_DIR fuzz/corpus/load
include(${CMAKE_CURRENT_LIST_DIR}/StaticPlugin.cmake)
tga_qt_static_plugin(tga_fuzz_qt_plugin ${CMAKE_CURRENT_LIST_DIR}/LinkedHost.cpp)
target_compile_options(tga_fuzz_qt_plugin PRIVATE -fsanitize=fuzzer-no-link ${sanitize})
target_link_libraries(tga_fuzz_qt_plugin PUBLIC tga_fuzz_filter)
add_executable(tga_fuzz_qt ${CMAKE_CURRENT_LIST_DIR}/QtReaderFuzzer.cpp)
target_include_directories(tga_fuzz_qt PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(tga_fuzz_qt PRIVATE tga_fuzz_qt_plugin tga_fuzz_filter tga_fuzz_support tga_warnings)

# The loader module's libFuzzer target, tga_fuzz_pixbuf. Included from fuzz/CMakeLists.txt
# when TGA_BUILD_FUZZ is on (clang only) and the module is built.
#
# gdk-pixbuf loads the module from a module cache, and the module brings the host library,
# which opens the filter beside itself; so the fuzz build makes instrumented, sanitized copies of
# the kernel, the filter, the host library and the module, under the usual names, in a folder of
# their own (fuzz-pixbuf/), with a cache that lists that module:
#   build-fuzz/bin/tga_fuzz_pixbuf -max_total_time=60 NEW_INPUTS_DIR fuzz/corpus/load fuzz/pixbuf/corpus
# fuzz/pixbuf/corpus holds files whose extension areas carry an author and comment lines (saved
# by the host library, with a postage stamp, top-left, RLE), and one of Latin-1 and control
# characters, so that the pixbuf's text options meet texts from the first input on.
set(tga_fuzz_sanitizers "address,undefined")
set(tga_fuzz_flags -fsanitize=${tga_fuzz_sanitizers} -fno-sanitize-recover=all -fno-omit-frame-pointer
                   -fsanitize=fuzzer-no-link)
set(tga_fuzz_dir ${PROJECT_BINARY_DIR}/fuzz-pixbuf)

function(tga_fuzz_copy target kind output_name)
  add_library(${target} ${kind} ${ARGN})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/kernel)
  target_compile_options(${target} PRIVATE ${tga_fuzz_flags})
  target_link_libraries(${target} PRIVATE tga_warnings)
  # The sanitizers' runtime comes with the fuzzing program that loads these.
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${output_name} LIBRARY_OUTPUT_DIRECTORY ${tga_fuzz_dir})
  if(NOT kind STREQUAL "MODULE")
    # The SONAME the library copied has, which its hosts look for.
    get_target_property(version ${output_name} VERSION)
    get_target_property(soversion ${output_name} SOVERSION)
    set_target_properties(${target} PROPERTIES VERSION ${version} SOVERSION ${soversion})
  endif()
endfunction()

get_target_property(tga_fuzz_kernel_sources imgkernel SOURCES)
list(TRANSFORM tga_fuzz_kernel_sources PREPEND ${PROJECT_SOURCE_DIR}/kernel/)
tga_fuzz_copy(tga_fuzz_pixbuf_kernel SHARED imgkernel ${tga_fuzz_kernel_sources})
tga_fuzz_copy(tga_fuzz_pixbuf_filter SHARED tgafilter ${PROJECT_SOURCE_DIR}/Common/Tga.cpp)
target_link_libraries(tga_fuzz_pixbuf_filter PRIVATE tga_fuzz_pixbuf_kernel)
target_compile_options(tga_fuzz_pixbuf_filter PRIVATE -fno-exceptions -fno-rtti)
target_link_options(tga_fuzz_pixbuf_filter PRIVATE -Wl,--version-script=${TGA_FILTER_EXPORTS})
get_target_property(tga_fuzz_host_sources tgahost SOURCES)
list(TRANSFORM tga_fuzz_host_sources PREPEND ${PROJECT_SOURCE_DIR}/hostlib/)
tga_fuzz_copy(tga_fuzz_pixbuf_host SHARED tgahost ${tga_fuzz_host_sources})
target_link_libraries(tga_fuzz_pixbuf_host PUBLIC tga_fuzz_pixbuf_kernel PRIVATE ${CMAKE_DL_LIBS})
target_compile_definitions(tga_fuzz_pixbuf_host PRIVATE
  TGA_HOST_FILTER_SONAME="$<TARGET_SONAME_FILE_NAME:tga_fuzz_pixbuf_filter>"
  TGA_HOST_VERSION_MAJOR=${PROJECT_VERSION_MAJOR} TGA_HOST_VERSION_MINOR=${PROJECT_VERSION_MINOR})
add_dependencies(tga_fuzz_pixbuf_host tga_fuzz_pixbuf_filter)
tga_fuzz_copy(tga_fuzz_pixbuf_module MODULE pixbufloader-tgafilter ${PROJECT_SOURCE_DIR}/gdkpixbuf/TgaPixbufModule.c)
set_target_properties(tga_fuzz_pixbuf_module PROPERTIES PREFIX "lib")
target_link_libraries(tga_fuzz_pixbuf_module PRIVATE tga_fuzz_pixbuf_host PkgConfig::GDK_PIXBUF)

# gdk-pixbuf-query-loaders is not instrumented: it loads the module with clang's shared runtime first.
tga_sanitizer_preload("${tga_fuzz_sanitizers}" "${CMAKE_C_COMPILER}" "${CMAKE_C_COMPILER_ID}" tga_fuzz_preload)
set(tga_fuzz_cache ${tga_fuzz_dir}/loaders.cache)
tga_loader_cache(${tga_fuzz_cache} "$<TARGET_FILE:tga_fuzz_pixbuf_module>" "tgafilter" "tga" "${tga_fuzz_preload}"
                 tga_fuzz_pixbuf_module tga_fuzz_pixbuf_filter)
add_custom_target(tga_fuzz_pixbuf_cache DEPENDS ${tga_fuzz_cache})

add_executable(tga_fuzz_pixbuf ${CMAKE_CURRENT_LIST_DIR}/PixbufLoaderFuzzer.cpp)
target_compile_options(tga_fuzz_pixbuf PRIVATE -fsanitize=${tga_fuzz_sanitizers} -fno-sanitize-recover=all
                       -fno-omit-frame-pointer)
target_link_options(tga_fuzz_pixbuf PRIVATE -fsanitize=fuzzer,${tga_fuzz_sanitizers})
target_link_libraries(tga_fuzz_pixbuf PRIVATE tga_fuzz_pixbuf_host PkgConfig::GDK_PIXBUF tga_warnings)
target_compile_definitions(tga_fuzz_pixbuf PRIVATE TGA_PIXBUF_FUZZ_CACHE="${tga_fuzz_cache}")
add_dependencies(tga_fuzz_pixbuf tga_fuzz_pixbuf_cache tga_fuzz_pixbuf_module)

# Installs the build into a fresh prefix and checks that the loader module lands in the
# prefix's gdk-pixbuf module folder and, registered in a cache of its own, loads a TGA with the
# installed host library and filter, not the build tree's.
cmake_minimum_required(VERSION 3.20)

include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/InstallStep.cmake)

set(prefix ${WORK_DIR}/prefix)
install_into_fresh_prefix(${prefix})
require_installed(${prefix} "${MODULEDIR}" libpixbufloader-tgafilter.so "module folder" gdk-pixbuf)
set(module ${prefix}/${MODULEDIR}/libpixbufloader-tgafilter.so)

# Registered as docs/gdkpixbuf.md says for a prefix of one's own: a cache listing the module.
set(query ${QUERY_LOADERS} ${module})
if(PRELOAD)
  set(query ${CMAKE_COMMAND} -E env LD_PRELOAD=${PRELOAD} ASAN_OPTIONS=detect_leaks=0 ${query})
endif()
step(${query})
if(NOT step_output MATCHES "\"${module}\"\n\"tgafilter\" ")
  message(FATAL_ERROR "gdk-pixbuf-query-loaders did not list the installed module:\n${step_output}")
endif()
file(WRITE ${WORK_DIR}/loaders.cache "${step_output}")

configure_file(${SAMPLE} ${WORK_DIR}/sample.tga COPYONLY)
set(ENV{GDK_PIXBUF_MODULE_FILE} ${WORK_DIR}/loaders.cache)
step(${PROBE} libraries ${WORK_DIR}/sample.tga)
set(report "${step_output}")
if(NOT report MATCHES "\"ok\": true")
  message(FATAL_ERROR "the installed module did not load the sample: ${report}")
endif()
require_loaded_from(${prefix} "${report}" module libpixbufloader-tgafilter.so libtgahost.so libtgafilter.so
                    libimgkernel.so)
message(STATUS "installed module: ${report}")

# Installs the build into a fresh prefix and checks that the loader module lands in the
# prefix's gdk-pixbuf module folder and, registered in a cache of its own, loads a TGA with the
# installed host library and filter, not the build tree's.
cmake_minimum_required(VERSION 3.20)

include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/InstallStep.cmake)

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
step(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} --config ${CONFIG})

if(IS_ABSOLUTE "${MODULEDIR}")
  message(FATAL_ERROR "the module folder ${MODULEDIR} is not under gdk-pixbuf's prefix, so an install "
                      "with --prefix cannot hold it; this test needs a relative one")
endif()
set(module ${prefix}/${MODULEDIR}/libpixbufloader-tgafilter.so)
if(NOT EXISTS ${module})
  message(FATAL_ERROR "not installed: ${MODULEDIR}/libpixbufloader-tgafilter.so")
endif()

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
foreach(library libpixbufloader-tgafilter.so libtgahost.so libtgafilter.so libimgkernel.so)
  if(NOT report MATCHES "\"${prefix}/[^\"]*${library}")
    message(FATAL_ERROR "${library} was not loaded from the prefix: ${report}")
  endif()
endforeach()
if(report MATCHES "\"${BUILD_DIR}/lib/")
  message(FATAL_ERROR "the installed module reached into the build tree: ${report}")
endif()
message(STATUS "installed module: ${report}")

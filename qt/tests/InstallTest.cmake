# Installs the build into a fresh prefix and checks that the Qt plugin lands in the prefix's Qt
# plugin folder under imageformats/ and, with that folder as Qt's plugin path, reads a TGA with
# the installed host library and filter, not the build tree's.
cmake_minimum_required(VERSION 3.20)

include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/InstallStep.cmake)

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
step(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} --config ${CONFIG})

if(IS_ABSOLUTE "${PLUGINDIR}")
  message(FATAL_ERROR "the plugin folder ${PLUGINDIR} is not under Qt's prefix, so an install with --prefix "
                      "cannot hold it; this test needs a relative one")
endif()
set(plugin ${prefix}/${PLUGINDIR}/imageformats/imageformat-tgafilter.so)
if(NOT EXISTS ${plugin})
  message(FATAL_ERROR "not installed: ${PLUGINDIR}/imageformats/imageformat-tgafilter.so")
endif()

configure_file(${SAMPLE} ${WORK_DIR}/sample.tga COPYONLY)
step(${PROBE} --plugins ${prefix}/${PLUGINDIR} libraries ${WORK_DIR}/sample.tga)
set(report "${step_output}")
if(NOT report MATCHES "\"ok\":true")
  message(FATAL_ERROR "the installed plugin did not read the sample: ${report}")
endif()
foreach(library imageformat-tgafilter.so libtgahost.so libtgafilter.so libimgkernel.so)
  if(NOT report MATCHES "\"${prefix}/[^\"]*${library}")
    message(FATAL_ERROR "${library} was not loaded from the prefix: ${report}")
  endif()
endforeach()
if(report MATCHES "\"${BUILD_DIR}/lib/")
  message(FATAL_ERROR "the installed plugin reached into the build tree: ${report}")
endif()
message(STATUS "installed plugin: ${report}")

# Installs the build into a fresh prefix and checks that the Qt plugin lands in the prefix's Qt
# plugin folder under imageformats/ and, with that folder as Qt's plugin path, reads a TGA with
# the installed host library and filter, not the build tree's.
cmake_minimum_required(VERSION 3.20)

include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/InstallStep.cmake)

set(prefix ${WORK_DIR}/prefix)
install_into_fresh_prefix(${prefix})
require_installed(${prefix} "${PLUGINDIR}" imageformats/imageformat-tgafilter.so "plugin folder" Qt)

configure_file(${SAMPLE} ${WORK_DIR}/sample.tga COPYONLY)
step(${PROBE} --plugins ${prefix}/${PLUGINDIR} libraries ${WORK_DIR}/sample.tga)
set(report "${step_output}")
if(NOT report MATCHES "\"ok\":true")
  message(FATAL_ERROR "the installed plugin did not read the sample: ${report}")
endif()
require_loaded_from(${prefix} "${report}" plugin imageformat-tgafilter.so libtgahost.so libtgafilter.so libimgkernel.so)
message(STATUS "installed plugin: ${report}")

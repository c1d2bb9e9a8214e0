# Installs the build into a fresh prefix and checks that the loader module lands in the
# prefix's gdk-pixbuf module folder and, registered in a cache of its own by the recipe of
# docs/gdkpixbuf.md, loads a TGA with the installed host library and filter, not the build
# tree's (gdkpixbuf.install_eog then shows one in eog through that cache).
cmake_minimum_required(VERSION 3.20)

include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/InstallStep.cmake)

set(prefix ${WORK_DIR}/prefix)
install_into_fresh_prefix(${prefix})
require_installed(${prefix} "${MODULEDIR}" libpixbufloader-tgafilter.so "module folder" gdk-pixbuf)
set(module ${prefix}/${MODULEDIR}/libpixbufloader-tgafilter.so)

# Registered as docs/gdkpixbuf.md says for a prefix of one's own, by its recipe as written (its
# /opt/tga this test's prefix, its ~ this test's folder): a cache of the system's modules, but
# gdk-pixbuf's own TGA loader, and ours.
file(READ ${DOC} doc)
if(NOT doc MATCHES "\n(# installed elsewhere:[^\n]*\n[^`]*export GDK_PIXBUF_MODULE_FILE=[^\n]*)\n")
  message(FATAL_ERROR "no recipe for a module installed elsewhere in ${DOC}")
endif()
set(recipe "${CMAKE_MATCH_1}")
string(REPLACE "/opt/tga/" "${prefix}/" recipe "${recipe}")
string(REPLACE "~/" "${WORK_DIR}/" recipe "${recipe}")
if(NOT recipe MATCHES "${module}")
  message(FATAL_ERROR "the recipe in ${DOC} names another module than the installed ${module}:\n${recipe}")
endif()
set(shell sh -ec "${recipe}")
if(PRELOAD)
  set(shell ${CMAKE_COMMAND} -E env LD_PRELOAD=${PRELOAD} ASAN_OPTIONS=detect_leaks=0 ${shell})
endif()
step(${shell})
set(cache ${WORK_DIR}/tga-loaders.cache)
file(READ ${cache} listed)
if(NOT listed MATCHES "\"${module}\"\n\"tgafilter\" ")
  message(FATAL_ERROR "the recipe's cache does not list the installed module:\n${listed}")
endif()
if(listed MATCHES "\n\"tga\" [0-9]")
  message(FATAL_ERROR "the recipe's cache lists gdk-pixbuf's own TGA loader:\n${listed}")
endif()
file(GLOB system_modules ${SYSTEM_MODULEDIR}/*.so)
list(FILTER system_modules EXCLUDE REGEX "/libpixbufloader-tga\\.so$")
foreach(system_module IN LISTS system_modules)
  string(FIND "${listed}" "\"${system_module}\"" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the recipe's cache leaves out the system's ${system_module}:\n${listed}")
  endif()
endforeach()

configure_file(${SAMPLE} ${WORK_DIR}/sample.tga COPYONLY)
set(ENV{GDK_PIXBUF_MODULE_FILE} ${cache})
step(${PROBE} libraries ${WORK_DIR}/sample.tga)
set(report "${step_output}")
if(NOT report MATCHES "\"ok\": true")
  message(FATAL_ERROR "the installed module did not load the sample: ${report}")
endif()
require_loaded_from(${prefix} "${report}" module libpixbufloader-tgafilter.so libtgahost.so libtgafilter.so
                    libimgkernel.so)
message(STATUS "installed module: ${report}")

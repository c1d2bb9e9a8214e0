# Installs the build into a fresh prefix, then builds the example hosts against it through
# find_package(TgaFilter) and through pkg-config, and runs both builds and the installed tool.
cmake_minimum_required(VERSION 3.20)

include(${CMAKE_CURRENT_LIST_DIR}/../cmake/InstallStep.cmake)

set(prefix ${WORK_DIR}/prefix)
install_into_fresh_prefix(${prefix})

list(TRANSFORM HEADERS PREPEND include/tgafilter/ OUTPUT_VARIABLE installed_headers)
foreach(expected ${installed_headers}
    ${LIBDIR}/libtgafilter.so ${LIBDIR}/libtgafilter.so.1 ${LIBDIR}/libimgkernel.so ${LIBDIR}/libimgkernel.so.1
    ${LIBDIR}/libtgahost.so ${LIBDIR}/libtgahost.so.2 ${LIBDIR}/pkgconfig/tgahost.pc
    ${LIBDIR}/cmake/TgaFilter/TgaFilterConfig.cmake ${LIBDIR}/cmake/TgaFilter/TgaFilterConfigVersion.cmake
    ${LIBDIR}/cmake/TgaFilter/TgaFilterTargets.cmake ${LIBDIR}/pkgconfig/tgafilter.pc)
  if(NOT EXISTS ${prefix}/${expected})
    message(FATAL_ERROR "not installed: ${expected}")
  endif()
endforeach()
if(MANPAGE AND NOT EXISTS ${prefix}/${MANDIR}/man1/tgatool.1)
  message(FATAL_ERROR "not installed: ${MANDIR}/man1/tgatool.1")
endif()
if(EXISTS ${prefix}/include/tgafilter/KernelTestControl.h)
  message(FATAL_ERROR "the kernel's test controls must not be installed")
endif()

# A sanitizer build's libraries need the same runtime in the host that loads them.
set(flags "")
set(werror "")
if(WERROR)
  set(werror -Werror)
endif()
if(SANITIZE)
  set(flags "-fsanitize=${SANITIZE} -fno-omit-frame-pointer")
endif()

# Through CMake's package.
step(${CMAKE_COMMAND} -S ${EXAMPLE_DIR} -B ${WORK_DIR}/cmake-build -DCMAKE_PREFIX_PATH=${prefix}
     -DCMAKE_BUILD_TYPE=Release "-DCMAKE_C_FLAGS=${flags}" -DCMAKE_C_COMPILER=${C_COMPILER}
     -DTGA_EXAMPLE_WERROR=${WERROR})
step(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build)
step(${WORK_DIR}/cmake-build/tga_host_example ${WORK_DIR}/from-cmake.tga)
message(STATUS "find_package host: ${step_output}")
step(${WORK_DIR}/cmake-build/tga_picture_example ${WORK_DIR}/picture-from-cmake.tga)
message(STATUS "find_package host library: ${step_output}")

# A package that asks for a newer major version must not be satisfied.
file(WRITE ${WORK_DIR}/version-check/CMakeLists.txt
  "cmake_minimum_required(VERSION 3.20)\nproject(v NONE)\nfind_package(TgaFilter 2 QUIET)\n"
  "if(TgaFilter_FOUND)\n  message(FATAL_ERROR \"version 2 accepted\")\nendif()\n")
step(${CMAKE_COMMAND} -S ${WORK_DIR}/version-check -B ${WORK_DIR}/version-check/build
     -DCMAKE_PREFIX_PATH=${prefix})

# Through pkg-config, as docs/filter.md says: one host with the prefix's library folder as its
# run-time path, the other run with it on the loader's path.
if(PKG_CONFIG)
  set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
  step(${PKG_CONFIG} --cflags --libs tgafilter)
  string(STRIP "${step_output}" pc_flags)
  separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
  separate_arguments(san_flags UNIX_COMMAND "${flags}")
  step(${PKG_CONFIG} --variable=libdir tgafilter)
  string(STRIP "${step_output}" pc_libdir)
  step(${C_COMPILER} -std=c11 -Wall -Wextra ${werror} ${san_flags} ${EXAMPLE_DIR}/tga_host_example.c ${pc_flags}
       -Wl,-rpath,${pc_libdir} -o ${WORK_DIR}/pc-host)
  step(${WORK_DIR}/pc-host ${WORK_DIR}/from-pkg-config.tga)
  message(STATUS "pkg-config host, with the run-time path: ${step_output}")
  step(${PKG_CONFIG} --cflags --libs tgahost)
  string(STRIP "${step_output}" pc_host_flags)
  separate_arguments(pc_host_flags UNIX_COMMAND "${pc_host_flags}")
  step(${C_COMPILER} -std=c11 -Wall -Wextra ${werror} ${san_flags} ${EXAMPLE_DIR}/tga_picture_example.c
       ${pc_host_flags} -o ${WORK_DIR}/pc-picture-host)
  set(ENV{LD_LIBRARY_PATH} ${prefix}/${LIBDIR})
  step(${WORK_DIR}/pc-picture-host ${WORK_DIR}/picture-from-pkg-config.tga)
  message(STATUS "pkg-config host library: ${step_output}")
  unset(ENV{LD_LIBRARY_PATH})
else()
  message(STATUS "pkg-config not found: the pkg-config build is not tried")
endif()

# The installed tool finds the installed filter on its own.
if(TOOL_BUILT)
  step(${prefix}/${BINDIR}/tgatool info ${WORK_DIR}/from-cmake.tga)
  if(NOT step_output MATCHES "width: 4\nheight: 3\n")
    message(FATAL_ERROR "installed tgatool: unexpected output\n${step_output}")
  endif()
  step(${prefix}/${BINDIR}/tgatool decode ${WORK_DIR}/from-cmake.tga ${WORK_DIR}/from-cmake.png)
endif()
file(REMOVE_RECURSE ${WORK_DIR})

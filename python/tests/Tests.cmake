# The package's tests (pytest), one CTest test per test module. Included from
# python/CMakeLists.txt when TGA_BUILD_TESTS is on.

set(tga_py_tests bands check dask decode errors indexed info metadata misuse package pillow pip round_trip streams threads)

if(TGA_SANITIZE)
  # A sanitized libtgahost needs its sanitizer's runtime loaded before anything else in the
  # process, which an ordinary python3 is not built to do; these tests run in the normal build.
  foreach(name ${tga_py_tests})
    add_test(NAME python.${name}
      COMMAND sh -c "echo 'SKIP: the Python package is tested in the build without sanitizers: a python3 not built with ${TGA_SANITIZE} cannot load libraries that are'; exit 77")
    set_tests_properties(python.${name} PROPERTIES SKIP_RETURN_CODE 77)
  endforeach()
  return()
endif()

# Prints the sizes and offsets of the header's records, which the package's ctypes records
# must match.
add_executable(tga_python_layout_probe ${CMAKE_CURRENT_LIST_DIR}/LayoutProbe.c)
target_link_libraries(tga_python_layout_probe PRIVATE tga_warnings)
target_include_directories(tga_python_layout_probe PRIVATE ${PROJECT_SOURCE_DIR}/include)

set(tga_py_tool "")
if(TARGET tgatool)
  set(tga_py_tool "$<TARGET_FILE:tgatool>")
endif()

foreach(name ${tga_py_tests})
  add_test(NAME python.${name}
    COMMAND ${TGA_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/run_pytest.py
            ${CMAKE_CURRENT_LIST_DIR}/test_${name}.py)
  set_tests_properties(python.${name} PROPERTIES
    SKIP_RETURN_CODE 77
    TIMEOUT 600
    ENVIRONMENT "PYTHONPATH=${PROJECT_BINARY_DIR}/python:${TGA_PYTHON_TEST_SUPPORT_DIR};PYTHONDONTWRITEBYTECODE=1;TGATOOL=${tga_py_tool};TGA_CORPUS=${TGA_CORPUS_DIR};TGA_PY_WORK=${CMAKE_CURRENT_BINARY_DIR}/test-work/${name};TGA_LAYOUT_PROBE=$<TARGET_FILE:tga_python_layout_probe>;TGA_BUILD_DIR=${PROJECT_BINARY_DIR};TGA_CMAKE=${CMAKE_COMMAND};TGA_PYTHON_INSTALL_DIR=${TGA_PYTHON_INSTALL_DIR};TGA_BUILD_CONFIG=$<CONFIG>;TGA_PROJECT_VERSION=${PROJECT_VERSION};TGA_HOST_SONAME=$<TARGET_SONAME_FILE_NAME:tgahost>;TGA_FILTER_SONAME=$<TARGET_SONAME_FILE_NAME:tgafilter>;TGA_KERNEL_SONAME=$<TARGET_SONAME_FILE_NAME:imgkernel>")
endforeach()

# tgatool's own tests and the conformance tests against independent TGA codecs.
# Included from tgatool/CMakeLists.txt when TGA_BUILD_TESTS is on.

if(NOT TGA_PYTHON3)
  message(WARNING "python3 not found: tgatool's command and conformance tests are not registered")
  return()
endif()

# stb_image as an independent reader, in a small helper program.
add_executable(tga_stb_decode ${CMAKE_CURRENT_LIST_DIR}/StbDecode.c)
target_link_libraries(tga_stb_decode PRIVATE Stb::stb m tga_werror)
target_compile_options(tga_stb_decode PRIVATE -Wall -Wextra)
set(tga_stb_helper "$<TARGET_FILE:tga_stb_decode>")

set(tga_conformance ${CMAKE_CURRENT_LIST_DIR}/conformance.py)
set(tga_conformance_work ${CMAKE_CURRENT_BINARY_DIR}/conformance-work)
# The shared test module, without bytecode written into the source tree.
# SOURCE_DATE_EPOCH: files tgatool writes in two runs store one date, so that a test comparing
# them byte for byte does not depend on both runs falling in the same second.
set(tga_python_environment "PYTHONPATH=${TGA_PYTHON_TEST_SUPPORT_DIR}" "PYTHONDONTWRITEBYTECODE=1"
    "SOURCE_DATE_EPOCH=1766620800")

add_test(NAME tgatool.commands
  COMMAND ${TGA_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/cli_test.py
          --tgatool $<TARGET_FILE:tgatool> --kernel $<TARGET_FILE:imgkernel>
          --corpus ${TGA_CORPUS_DIR})
set_tests_properties(tgatool.commands PROPERTIES TIMEOUT 300
                     ENVIRONMENT "${tga_python_environment};TGA_SANITIZE=${TGA_SANITIZE}")

foreach(writer pillow netpbm imagemagick)
  add_test(NAME tgatool.conformance.written_by_${writer}
    COMMAND ${TGA_PYTHON3} ${tga_conformance} --tgatool $<TARGET_FILE:tgatool>
            --stb-helper "${tga_stb_helper}" --work ${tga_conformance_work} --writer ${writer})
  set_tests_properties(tgatool.conformance.written_by_${writer} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300
                       ENVIRONMENT "${tga_python_environment}")
endforeach()
foreach(reader pillow stb netpbm imagemagick)
  add_test(NAME tgatool.conformance.read_by_${reader}
    COMMAND ${TGA_PYTHON3} ${tga_conformance} --tgatool $<TARGET_FILE:tgatool>
            --stb-helper "${tga_stb_helper}" --work ${tga_conformance_work} --reader ${reader})
  set_tests_properties(tgatool.conformance.read_by_${reader} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300
                       ENVIRONMENT "${tga_python_environment}")
endforeach()
add_test(NAME tgatool.conformance.shared_corpus
  COMMAND ${TGA_PYTHON3} ${tga_conformance} --tgatool $<TARGET_FILE:tgatool>
          --stb-helper "${tga_stb_helper}" --work ${tga_conformance_work}
          --corpus ${TGA_CORPUS_DIR})
set_tests_properties(tgatool.conformance.shared_corpus PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300
                     ENVIRONMENT "${tga_python_environment}")

# The cross-read test against every independent reader Debian offers.
include(${CMAKE_CURRENT_LIST_DIR}/crossread/CrossRead.cmake)
# What peers that write TGA 2.0 metadata (OpenImageIO, GraphicsMagick) put around their pixels,
# read back by tgatool info and decode.
add_test(NAME tgatool.peer_metadata
  COMMAND ${TGA_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/peer_metadata.py --tgatool $<TARGET_FILE:tgatool>)
set_tests_properties(tgatool.peer_metadata PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120
                     ENVIRONMENT "${tga_python_environment}")
# What encode reads, against Pillow's reading: every input form, cut files, streams judged by
# their first bytes, and the bombs of fuzz/bombs, each refused within 64 MB (measured by a
# small program that forks the tool, so that the test runner's own memory does not count).
add_executable(tga_peak_memory ${CMAKE_CURRENT_LIST_DIR}/PeakMemory.c)
target_compile_options(tga_peak_memory PRIVATE -Wall -Wextra -Werror)
add_test(NAME tgatool.inputs
  COMMAND ${TGA_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/inputs_test.py --tgatool $<TARGET_FILE:tgatool>
          --bombs ${PROJECT_SOURCE_DIR}/fuzz/bombs --peak-memory $<TARGET_FILE:tga_peak_memory>)
set_tests_properties(tgatool.inputs PROPERTIES TIMEOUT 300
                     ENVIRONMENT "${tga_python_environment};TGA_SANITIZE=${TGA_SANITIZE}")
# Daily work with photos: batch encodes, EXIF orientation, jobs that fit the CPUs the tool may
# use, and the guards and messages for a new user.
add_test(NAME tgatool.photos
  COMMAND ${TGA_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/photos_test.py --tgatool $<TARGET_FILE:tgatool>)
set_tests_properties(tgatool.photos PROPERTIES TIMEOUT 300
                     ENVIRONMENT "${tga_python_environment};TGA_SANITIZE=${TGA_SANITIZE}")
# PNG output at every compression level, large enough to be compressed in several pieces, read
# back pixel for pixel by libpng (a small program of its own).
add_executable(tga_png_decode ${CMAKE_CURRENT_LIST_DIR}/PngDecode.c)
target_link_libraries(tga_png_decode PRIVATE PNG::PNG)
target_compile_options(tga_png_decode PRIVATE -Wall -Wextra -Werror)
add_test(NAME tgatool.png_output
  COMMAND ${TGA_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/png_output_test.py --tgatool $<TARGET_FILE:tgatool>
          --png-decode $<TARGET_FILE:tga_png_decode>)
set_tests_properties(tgatool.png_output PROPERTIES TIMEOUT 300
                     ENVIRONMENT "${tga_python_environment};TGA_SANITIZE=${TGA_SANITIZE}")
# info --check: every fault named, every form tgatool writes sound, the corpus as listed, and the
# check of a huge claim within a block of memory (measured as tgatool.inputs measures).
add_test(NAME tgatool.check
  COMMAND ${TGA_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/check_test.py --tgatool $<TARGET_FILE:tgatool>
          --corpus ${TGA_CORPUS_DIR} --peak-memory $<TARGET_FILE:tga_peak_memory>)
set_tests_properties(tgatool.check PROPERTIES TIMEOUT 300 ENVIRONMENT "${tga_python_environment}")

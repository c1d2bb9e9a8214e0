# The cross-read test (crossread.py): the files tgatool writes, read by every independent TGA
# reader Debian offers, held to the table of expectations.json. Included from
# tgatool/tests/Tests.cmake, which has found TGA_PYTHON3 and built tga_stb_decode.
#   crossread.files      writes the case files once (the fixture of the others)
#   crossread.<reader>   one reader over all of them; skips when the reader is absent (fails on CI)
#   crossread.table      expectations.json, its reasons and docs/conformance.md agree
# `cmake --build build --target crossread_update` measures again and rewrites the table.
set(crossread_dir ${CMAKE_CURRENT_LIST_DIR})
set(crossread_work ${CMAKE_CURRENT_BINARY_DIR}/crossread-work)
set(crossread ${TGA_PYTHON3} ${crossread_dir}/crossread.py)
set(crossread_environment "PYTHONPATH=${TGA_PYTHON_TEST_SUPPORT_DIR}" "PYTHONDONTWRITEBYTECODE=1")

# A reader's driver, built where its library is found; the test says what was missing otherwise.
function(crossread_driver name package source)
  pkg_check_modules(${name} QUIET IMPORTED_TARGET ${package})
  if(${name}_FOUND)
    add_executable(crossread_${name} ${crossread_dir}/${source} ${crossread_dir}/ReaderDriver.c)
    target_link_libraries(crossread_${name} PRIVATE PkgConfig::${name} tga_warnings)
  endif()
endfunction()
crossread_driver(sdl_image SDL2_image SdlImageDecode.c)
crossread_driver(imlib2 imlib2 Imlib2Decode.c)
crossread_driver(gdk_pixbuf gdk-pixbuf-2.0 PixbufDecode.c)

# gdk-pixbuf's own TGA loader alone in a module cache of its own.
set(crossread_pixbuf_cache "")
pkg_get_variable(crossread_pixbuf_moduledir gdk-pixbuf-2.0 gdk_pixbuf_moduledir)
if(TARGET crossread_gdk_pixbuf AND GDK_PIXBUF_QUERY_LOADERS AND COMMAND tga_loader_cache
   AND EXISTS "${crossread_pixbuf_moduledir}/libpixbufloader-tga.so")
  set(crossread_pixbuf_cache ${CMAKE_CURRENT_BINARY_DIR}/crossread-system-tga-loaders.cache)
  tga_loader_cache(${crossread_pixbuf_cache} "${crossread_pixbuf_moduledir}/libpixbufloader-tga.so" "tga"
                   "tgafilter" "")
  add_custom_target(crossread_pixbuf_cache ALL DEPENDS ${crossread_pixbuf_cache})
endif()

# --name=value: one argument even where the value is empty.
set(crossread_readers_options "--stb-helper=${tga_stb_helper}" "--pixbuf-cache=${crossread_pixbuf_cache}")
foreach(name sdl_image imlib2 gdk_pixbuf)
  string(REPLACE "gdk_pixbuf" "pixbuf" option ${name})
  string(REPLACE "_image" "" option ${option})
  if(TARGET crossread_${name})
    list(APPEND crossread_readers_options "--${option}-driver=$<TARGET_FILE:crossread_${name}>")
  endif()
endforeach()

add_test(NAME crossread.files
  COMMAND ${crossread} write --tgatool $<TARGET_FILE:tgatool> --work ${crossread_work})
set_tests_properties(crossread.files PROPERTIES FIXTURES_SETUP crossread_files TIMEOUT 300
                     ENVIRONMENT "${crossread_environment}")

# The readers, as crossread.py lists them.
execute_process(COMMAND ${CMAKE_COMMAND} -E env ${crossread_environment} ${crossread} readers
                OUTPUT_VARIABLE crossread_readers OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "crossread.py readers failed (${result})")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${crossread_dir}/crossread.py)
foreach(reader IN LISTS crossread_readers)
  add_test(NAME crossread.${reader}
    COMMAND ${crossread} read --reader ${reader} --work ${crossread_work} ${crossread_readers_options})
  set_tests_properties(crossread.${reader} PROPERTIES FIXTURES_REQUIRED crossread_files SKIP_RETURN_CODE 77
                       TIMEOUT 300 ENVIRONMENT "${crossread_environment}")
endforeach()

add_test(NAME crossread.table COMMAND ${crossread} table)
set_tests_properties(crossread.table PROPERTIES ENVIRONMENT "${crossread_environment}")

add_custom_target(crossread_update
  COMMAND ${CMAKE_COMMAND} -E env ${crossread_environment}
          ${crossread} update --tgatool $<TARGET_FILE:tgatool> --work ${crossread_work}-update
          ${crossread_readers_options}
  DEPENDS tgatool tgafilter tga_stb_decode
  COMMENT "Measuring every reader again; rewriting expectations.json and the table of docs/conformance.md"
  USES_TERMINAL
  VERBATIM)
foreach(target crossread_sdl_image crossread_imlib2 crossread_gdk_pixbuf crossread_pixbuf_cache)
  if(TARGET ${target})
    add_dependencies(crossread_update ${target})
  endif()
endforeach()

# The extension area through the peers that read it; the writer's half skips until tgatool
# encode offers --author, --comment and --thumbnail.
foreach(peer openimageio graphicsmagick)
  add_test(NAME crossread.metadata.${peer}
    COMMAND ${TGA_PYTHON3} ${crossread_dir}/metadata.py --peer ${peer} --tgatool $<TARGET_FILE:tgatool>
            --work ${crossread_work}-metadata)
  set_tests_properties(crossread.metadata.${peer} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120
                       ENVIRONMENT "${crossread_environment}")
endforeach()

# The table of docs/conformance.md from expectations.json alone, after its reasons are edited.
add_custom_target(crossread_doc
  COMMAND ${CMAKE_COMMAND} -E env ${crossread_environment} ${crossread} doc
  COMMENT "Rewriting the table of docs/conformance.md from expectations.json"
  VERBATIM)

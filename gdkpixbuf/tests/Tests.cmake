# The loader module's tests. Included from gdkpixbuf/CMakeLists.txt when TGA_BUILD_TESTS is on.
# Every test runs gdk-pixbuf with a module cache from the build tree that lists our module and
# not gdk-pixbuf's own TGA loader.

add_library(tga_pixbuf_support STATIC ${CMAKE_CURRENT_LIST_DIR}/PixbufSupport.cpp)
target_include_directories(tga_pixbuf_support PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tga_pixbuf_support PUBLIC PkgConfig::GDK_PIXBUF PRIVATE tga_warnings)

# GIO tells which MIME type gdk-pixbuf takes a file for and gives the save tests their streams;
# GModule opens the module by hand.
pkg_check_modules(TGA_GIO REQUIRED IMPORTED_TARGET gio-2.0 gio-unix-2.0 gmodule-2.0)

# The module through gdk-pixbuf's API, the host library as the reference for its pixels.
# Its own main runs the saves that need a process of their own as children of the program.
tga_add_gtest(tga_pixbuf_tests OWN_MAIN TEST_PREFIX "gdkpixbuf."
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/PixbufModuleTest.cpp ${CMAKE_CURRENT_LIST_DIR}/PixbufSaveTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/PixbufChildTest.cpp
  LIBRARIES tga_pixbuf_support tga_host_test_support PkgConfig::TGA_GIO
  DEFINITIONS TGA_PIXBUF_CACHE="${TGA_PIXBUF_CACHE}" TGA_PIXBUF_MODULE="$<TARGET_FILE:tgapixbuf>")
add_dependencies(tga_pixbuf_tests tgapixbuf_cache)

# gdk-pixbuf's side of the tests against tgatool and independent programs. It links gdk-pixbuf
# only: the module it loads brings its own host library, as in any gdk-pixbuf program.
add_executable(tga_pixbuf_probe ${CMAKE_CURRENT_LIST_DIR}/PixbufProbe.cpp)
target_link_libraries(tga_pixbuf_probe PRIVATE tga_pixbuf_support PkgConfig::TGA_GIO tga_warnings)
add_dependencies(tga_pixbuf_probe tgapixbuf_cache tgapixbuf_desktop_cache)

if(NOT TGA_PYTHON3 OR NOT TGA_BUILD_TOOL)
  message(STATUS "python3 or tgatool missing: the gdk-pixbuf module's comparison tests are not registered")
  return()
endif()
find_program(TGA_THUMBNAILER gdk-pixbuf-thumbnailer)
find_program(TGA_XVFB_RUN xvfb-run)
find_program(TGA_EOG eog)
find_program(TGA_DBUS_RUN_SESSION dbus-run-session)

set(tga_pixbuf_test ${CMAKE_CURRENT_LIST_DIR}/pixbuf_test.py)
set(tga_pixbuf_args
  --probe $<TARGET_FILE:tga_pixbuf_probe> --tgatool $<TARGET_FILE:tgatool>
  --cache ${TGA_PIXBUF_CACHE} --desktop-cache ${TGA_PIXBUF_DESKTOP_CACHE}
  --work ${CMAKE_CURRENT_BINARY_DIR}/pixbuf-work
  "--preload=${TGA_PIXBUF_PRELOAD}" "--sanitize=${TGA_SANITIZE}")

add_test(NAME gdkpixbuf.shared_corpus
  COMMAND ${TGA_PYTHON3} ${tga_pixbuf_test} ${tga_pixbuf_args} --corpus ${TGA_CORPUS_DIR})
foreach(writer pillow netpbm imagemagick)
  add_test(NAME gdkpixbuf.written_by_${writer}
    COMMAND ${TGA_PYTHON3} ${tga_pixbuf_test} ${tga_pixbuf_args} --writer ${writer})
endforeach()
add_test(NAME gdkpixbuf.saves_read_by_pillow COMMAND ${TGA_PYTHON3} ${tga_pixbuf_test} ${tga_pixbuf_args} --saves)
add_test(NAME gdkpixbuf.thumbnailer
  COMMAND ${TGA_PYTHON3} ${tga_pixbuf_test} ${tga_pixbuf_args} --thumbnailer "${TGA_THUMBNAILER}")
add_test(NAME gdkpixbuf.eog_shows_a_tga
  COMMAND ${TGA_PYTHON3} ${tga_pixbuf_test} ${tga_pixbuf_args} --eog "${TGA_EOG}" --xvfb-run "${TGA_XVFB_RUN}"
          --dbus-run-session "${TGA_DBUS_RUN_SESSION}")
set_tests_properties(gdkpixbuf.shared_corpus gdkpixbuf.written_by_pillow gdkpixbuf.written_by_netpbm
                     gdkpixbuf.written_by_imagemagick gdkpixbuf.saves_read_by_pillow gdkpixbuf.thumbnailer
                     gdkpixbuf.eog_shows_a_tga
  PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300
             ENVIRONMENT "PYTHONPATH=${TGA_PYTHON_TEST_SUPPORT_DIR};PYTHONDONTWRITEBYTECODE=1")

# Installed into a fresh prefix, the module loads with the installed host library and filter.
add_test(NAME gdkpixbuf.install
  COMMAND ${CMAKE_COMMAND}
    -DBUILD_DIR=${PROJECT_BINARY_DIR}
    -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/install-test
    -DCONFIG=$<CONFIG>
    -DMODULEDIR=${TGA_GDK_PIXBUF_MODULEDIR}
    -DLIBDIR=${CMAKE_INSTALL_LIBDIR}
    -DQUERY_LOADERS=${GDK_PIXBUF_QUERY_LOADERS}
    -DPRELOAD=${TGA_PIXBUF_PRELOAD}
    -DPROBE=$<TARGET_FILE:tga_pixbuf_probe>
    -DSAMPLE=${PROJECT_SOURCE_DIR}/fuzz/corpus/load/saved-24-rle-9x4
    -DDOC=${PROJECT_SOURCE_DIR}/docs/gdkpixbuf.md
    -DSYSTEM_MODULEDIR=${GDK_PIXBUF_MODULEDIR}
    -P ${CMAKE_CURRENT_LIST_DIR}/InstallTest.cmake)
set_tests_properties(gdkpixbuf.install PROPERTIES TIMEOUT 300 FIXTURES_SETUP tga_pixbuf_installed)
# eog, given the cache the install test made by the documented recipe, shows a TGA through the
# installed module and not through gdk-pixbuf's own.
add_test(NAME gdkpixbuf.install_eog
  COMMAND ${TGA_PYTHON3} ${tga_pixbuf_test} --probe $<TARGET_FILE:tga_pixbuf_probe> --tgatool $<TARGET_FILE:tgatool>
    --cache ${CMAKE_CURRENT_BINARY_DIR}/install-test/tga-loaders.cache
    --desktop-cache ${CMAKE_CURRENT_BINARY_DIR}/install-test/tga-loaders.cache
    --work ${CMAKE_CURRENT_BINARY_DIR}/pixbuf-install-work "--preload=${TGA_PIXBUF_PRELOAD}" "--sanitize=${TGA_SANITIZE}"
    --eog "${TGA_EOG}" --xvfb-run "${TGA_XVFB_RUN}" --dbus-run-session "${TGA_DBUS_RUN_SESSION}"
    --loaded $<TARGET_SONAME_FILE_NAME:tgahost> --loaded libpixbufloader-tgafilter.so --not-loaded libpixbufloader-tga.so)
set_tests_properties(gdkpixbuf.install_eog PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300
  FIXTURES_REQUIRED tga_pixbuf_installed
  ENVIRONMENT "PYTHONPATH=${TGA_PYTHON_TEST_SUPPORT_DIR};PYTHONDONTWRITEBYTECODE=1")

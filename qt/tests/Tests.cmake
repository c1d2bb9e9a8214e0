# The plugin's tests, for each Qt it is built for. Included from qt/CMakeLists.txt when
# TGA_BUILD_TESTS is on.
foreach(major IN LISTS TGA_QT_VERSIONS)
  # Qt's side of the tests against tgatool, Pillow and the system's own TGA plugins. It links
  # Qt only: the plugin it loads brings its own host library.
  add_executable(tga_qt${major}_probe ${CMAKE_CURRENT_LIST_DIR}/QtProbe.cpp)
  target_link_libraries(tga_qt${major}_probe PRIVATE Qt${major}::Gui tga_warnings)
  add_dependencies(tga_qt${major}_probe tgaqt${major})
endforeach()

foreach(major IN LISTS TGA_QT_VERSIONS)
  # The plugin through QImageReader and QImageWriter, the host library as the reference; its own
  # main makes the application object and points Qt at the build tree's plugin.
  tga_add_gtest(tga_qt${major}_tests OWN_MAIN TEST_PREFIX "qt${major}."
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/QtPluginTest.cpp
    LIBRARIES tga_host_test_support Qt${major}::Gui
    DEFINITIONS TGA_QT_PLUGIN_ROOT="${TGA_QT${major}_PLUGIN_ROOT}")
  add_dependencies(tga_qt${major}_tests tgaqt${major})

  # What Qt hands the plugin besides files on disk: devices read once, FIFOs, full disks.
  tga_add_gtest(tga_qt${major}_boundary_tests OWN_MAIN TEST_PREFIX "qt${major}."
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/QtBoundariesTest.cpp
    LIBRARIES tga_host_test_support Qt${major}::Gui
    DEFINITIONS TGA_QT_PLUGIN_ROOT="${TGA_QT${major}_PLUGIN_ROOT}")
  add_dependencies(tga_qt${major}_boundary_tests tgaqt${major})

  # Installed into a fresh prefix, the plugin reads with the installed host library and filter.
  add_test(NAME qt${major}.install
    COMMAND ${CMAKE_COMMAND}
      -DBUILD_DIR=${PROJECT_BINARY_DIR}
      -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/install-test-qt${major}
      -DCONFIG=$<CONFIG>
      -DPLUGINDIR=${TGA_QT${major}_PLUGINDIR}
      -DPROBE=$<TARGET_FILE:tga_qt${major}_probe>
      -DSAMPLE=${PROJECT_SOURCE_DIR}/fuzz/corpus/load/saved-24-rle-9x4
      -P ${CMAKE_CURRENT_LIST_DIR}/InstallTest.cmake)
  set_tests_properties(qt${major}.install PROPERTIES TIMEOUT 300 FIXTURES_SETUP tga_qt${major}_installed)
endforeach()

# Qt's side against tgatool, Pillow, a Qt program and Qt's own TGA plugins (qt_test.py).
if(NOT TGA_PYTHON3 OR NOT TGA_BUILD_TOOL)
  message(STATUS "python3 or tgatool missing: the Qt plugin's comparison tests are not registered")
  return()
endif()
find_program(TGA_XVFB_RUN xvfb-run)
# The viewers Debian ships are Qt 5 programs: qimgv, and KDE's Gwenview, which reads images
# through Qt's image plugins as Dolphin's thumbnails (kio-extras) do.
find_program(TGA_QT_VIEWER qimgv)
find_program(TGA_KDE_VIEWER gwenview)
foreach(major IN LISTS TGA_QT_VERSIONS)
  set(args --qt ${major} --probe $<TARGET_FILE:tga_qt${major}_probe> --tgatool $<TARGET_FILE:tgatool>
           --plugins ${TGA_QT${major}_PLUGIN_ROOT} --system-plugins ${TGA_QT${major}_SYSTEM_PLUGINDIR}
           --work ${CMAKE_CURRENT_BINARY_DIR}/qt-work "--sanitize=${TGA_SANITIZE}")
  set(script ${CMAKE_CURRENT_LIST_DIR}/qt_test.py)
  set(names qt${major}.shared_corpus qt${major}.saves_read_by_pillow_and_tgatool qt${major}.choice_among_tga_plugins)
  add_test(NAME qt${major}.shared_corpus COMMAND ${TGA_PYTHON3} ${script} ${args} --corpus ${TGA_CORPUS_DIR})
  foreach(writer pillow netpbm imagemagick)
    add_test(NAME qt${major}.written_by_${writer} COMMAND ${TGA_PYTHON3} ${script} ${args} --writer ${writer})
    list(APPEND names qt${major}.written_by_${writer})
  endforeach()
  add_test(NAME qt${major}.saves_read_by_pillow_and_tgatool COMMAND ${TGA_PYTHON3} ${script} ${args} --saves)
  add_test(NAME qt${major}.choice_among_tga_plugins COMMAND ${TGA_PYTHON3} ${script} ${args} --coexist)
  if(major EQUAL 5)
    add_test(NAME qt5.viewer_shows_a_tga
      COMMAND ${TGA_PYTHON3} ${script} ${args} --viewer "${TGA_QT_VIEWER}" --xvfb-run "${TGA_XVFB_RUN}")
    add_test(NAME qt5.gwenview_shows_a_tga
      COMMAND ${TGA_PYTHON3} ${script} ${args} --viewer "${TGA_KDE_VIEWER}" --viewer-name gwenview
              --xvfb-run "${TGA_XVFB_RUN}")
    # The plugin qt5.install installed, found as docs/qt.md says for another prefix.
    add_test(NAME qt5.install_viewer
      COMMAND ${TGA_PYTHON3} ${script} --qt 5 --probe $<TARGET_FILE:tga_qt5_probe> --tgatool $<TARGET_FILE:tgatool>
              --plugins ${CMAKE_CURRENT_BINARY_DIR}/install-test-qt5/prefix/${TGA_QT5_PLUGINDIR}
              --system-plugins ${TGA_QT5_SYSTEM_PLUGINDIR} --work ${CMAKE_CURRENT_BINARY_DIR}/qt-install-work
              "--sanitize=${TGA_SANITIZE}" --viewer "${TGA_QT_VIEWER}" --xvfb-run "${TGA_XVFB_RUN}")
    set_tests_properties(qt5.install_viewer PROPERTIES FIXTURES_REQUIRED tga_qt5_installed)
    list(APPEND names qt5.viewer_shows_a_tga qt5.gwenview_shows_a_tga qt5.install_viewer)
  endif()
  set_tests_properties(${names} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300
    ENVIRONMENT "PYTHONPATH=${TGA_PYTHON_TEST_SUPPORT_DIR};PYTHONDONTWRITEBYTECODE=1")
endforeach()

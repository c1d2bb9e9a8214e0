# What the install tests share. Each runs as a script (cmake -P) with BUILD_DIR, WORK_DIR and
# CONFIG set.

# step(COMMAND...): runs one command of an install test; stops the test with its output when
# it fails, and leaves what it printed in step_output.
function(step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    string(REPLACE ";" " " shown "${ARGN}")
    message(FATAL_ERROR "failed (${result}): ${shown}\n${out}\n${err}")
  endif()
  set(step_output "${out}" PARENT_SCOPE)
endfunction()

# install_into_fresh_prefix(PREFIX): WORK_DIR emptied, and the build installed into PREFIX.
function(install_into_fresh_prefix prefix)
  file(REMOVE_RECURSE ${WORK_DIR})
  file(MAKE_DIRECTORY ${WORK_DIR})
  step(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} --config ${CONFIG})
endfunction()

# require_installed(PREFIX FOLDER FILE WHAT OWNER): stops the test unless FOLDER, the WHAT
# ("plugin folder") of OWNER ("Qt"), is relative, so that an install with --prefix holds it,
# and FILE was installed into it under PREFIX.
function(require_installed prefix folder file what owner)
  if(IS_ABSOLUTE "${folder}")
    message(FATAL_ERROR "the ${what} ${folder} is not under ${owner}'s prefix, so an install with --prefix "
                        "cannot hold it; this test needs a relative one")
  endif()
  if(NOT EXISTS ${prefix}/${folder}/${file})
    message(FATAL_ERROR "not installed: ${folder}/${file}")
  endif()
endfunction()

# require_loaded_from(PREFIX REPORT WHAT LIBRARY...): stops the test unless the probe's REPORT
# names every LIBRARY under PREFIX and none in the build tree; WHAT names the installed part.
function(require_loaded_from prefix report what)
  foreach(library ${ARGN})
    if(NOT report MATCHES "\"${prefix}/[^\"]*${library}")
      message(FATAL_ERROR "${library} was not loaded from the prefix: ${report}")
    endif()
  endforeach()
  if(report MATCHES "\"${BUILD_DIR}/lib/")
    message(FATAL_ERROR "the installed ${what} reached into the build tree: ${report}")
  endif()
endfunction()

# Paths from one installed folder to another (folders as the GNUInstallDirs variables hold them:
# relative to the prefix, or absolute).
#
# tga_install_relative_path(OUT FROM TO): the path from FROM to TO, relative when both lie in
# the prefix, so that the prefix may still change at install time (cmake --install --prefix);
# otherwise TO as an absolute folder. An empty TO is the prefix itself.
function(tga_install_relative_path out from to)
  if(IS_ABSOLUTE "${from}" OR IS_ABSOLUTE "${to}")
    if(IS_ABSOLUTE "${to}")
      set(path "${to}")
    else()
      set(path "${CMAKE_INSTALL_PREFIX}/${to}")
    endif()
  else()
    file(RELATIVE_PATH path "/prefix/${from}" "/prefix/${to}")
    string(REGEX REPLACE "/$" "" path "${path}")
    if(path STREQUAL "")
      set(path ".")
    endif()
  endif()
  set(${out} "${path}" PARENT_SCOPE)
endfunction()

# tga_folder_under_prefix(OUT FOLDER PREFIX): a folder another package names (its plugin or
# module folder), taken relative to that package's PREFIX where it lies inside it, so that an
# install with --prefix stays inside that prefix; otherwise FOLDER as it is.
function(tga_folder_under_prefix out folder prefix)
  set(path "${folder}")
  string(LENGTH "${prefix}/" prefix_length)
  string(SUBSTRING "${folder}" 0 ${prefix_length} start)
  if(prefix AND start STREQUAL "${prefix}/")
    string(SUBSTRING "${folder}" ${prefix_length} -1 path)
  endif()
  set(${out} "${path}" PARENT_SCOPE)
endfunction()

# tga_install_rpath(OUT FROM TO): the run-time search path by which a binary installed in FROM
# finds the libraries installed in TO.
function(tga_install_rpath out from to)
  tga_install_relative_path(path "${from}" "${to}")
  if(NOT IS_ABSOLUTE "${path}")
    set(path "$ORIGIN/${path}")
  endif()
  set(${out} "${path}" PARENT_SCOPE)
endfunction()

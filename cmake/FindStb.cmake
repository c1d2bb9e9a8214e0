# FindStb.cmake - stb_image from Debian's libstb-dev: the header and the library that holds its
# implementation. Gives Stb::stb (an imported target) and Stb_FOUND. A cross build has no
# library of the target's to link: it compiles the implementation of the build machine's headers.
if(CMAKE_CROSSCOMPILING)
  find_path(Stb_INCLUDE_DIR stb_image.h PATH_SUFFIXES stb NO_CMAKE_FIND_ROOT_PATH)
  include(FindPackageHandleStandardArgs)
  find_package_handle_standard_args(Stb REQUIRED_VARS Stb_INCLUDE_DIR)
  if(Stb_FOUND AND NOT TARGET Stb::stb)
    file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/stb/StbImplementation.c CONTENT
         "#define STB_IMAGE_IMPLEMENTATION\n#define STB_IMAGE_WRITE_IMPLEMENTATION\n#include <stb_image.h>\n#include <stb_image_write.h>\n")
    add_library(tga_stb STATIC ${CMAKE_BINARY_DIR}/stb/StbImplementation.c)
    target_include_directories(tga_stb SYSTEM PUBLIC ${Stb_INCLUDE_DIR})
    add_library(Stb::stb ALIAS tga_stb)
  endif()
  mark_as_advanced(Stb_INCLUDE_DIR)
  return()
endif()
find_path(Stb_INCLUDE_DIR stb_image.h PATH_SUFFIXES stb)
find_library(Stb_LIBRARY stb)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Stb REQUIRED_VARS Stb_LIBRARY Stb_INCLUDE_DIR)

if(Stb_FOUND AND NOT TARGET Stb::stb)
  add_library(Stb::stb UNKNOWN IMPORTED)
  # An imported target's headers are system headers to its users: stb's own warnings are not
  # ours to fix under -Werror.
  set_target_properties(Stb::stb PROPERTIES
    IMPORTED_LOCATION "${Stb_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${Stb_INCLUDE_DIR}")
endif()
mark_as_advanced(Stb_INCLUDE_DIR Stb_LIBRARY)

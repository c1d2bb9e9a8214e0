# GoogleTest for every part's C++ tests, found once, and the one way a test program is made.
# A cross build compiles GoogleTest from the sources Debian's googletest package ships.
if(CMAKE_CROSSCOMPILING)
  set(TGA_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest's sources, for a cross build")
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${TGA_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
else()
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)

# tga_add_gtest(<target> SOURCES <file>... [LIBRARIES <library>...] [DEFINITIONS <definition>...]
#               [TEST_PREFIX <prefix>] [OWN_MAIN])
#
# A test program with the project's warnings whose tests CTest finds by running it; in a cross
# build, whose programs run under an emulator (Wine), one CTest test a program, which a single
# start of the emulator runs. It links
# GoogleTest's main unless OWN_MAIN says that the program has its own (one that runs child
# processes of itself or a toolkit's application object before the tests); TEST_PREFIX starts
# the name of each test it holds.
function(tga_add_gtest target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "OWN_MAIN" "TEST_PREFIX" "SOURCES;LIBRARIES;DEFINITIONS")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "tga_add_gtest(${target}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  add_executable(${target} ${arg_SOURCES})
  if(arg_OWN_MAIN)
    set(gtest GTest::gtest)
  else()
    set(gtest GTest::gtest_main)
  endif()
  target_link_libraries(${target} PRIVATE ${arg_LIBRARIES} ${gtest} tga_warnings)
  if(arg_DEFINITIONS)
    target_compile_definitions(${target} PRIVATE ${arg_DEFINITIONS})
  endif()
  set(prefix)
  if(arg_TEST_PREFIX)
    set(prefix TEST_PREFIX "${arg_TEST_PREFIX}")
  endif()
  if(CMAKE_CROSSCOMPILING)
    add_test(NAME ${arg_TEST_PREFIX}${target} COMMAND ${target} --gtest_brief=1)
  else()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 ${prefix})
  endif()
endfunction()

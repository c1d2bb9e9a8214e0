# Writes a gdk-pixbuf loaders.cache for the given modules with gdk-pixbuf-query-loaders, which
# loads each module and asks it what it reads. Run with cmake -P:
#   QUERY_LOADERS  the gdk-pixbuf-query-loaders program
#   MODULES        the modules, separated by '|'
#   OUTPUT         the cache file to write
#   EXPECT         format names, separated by '|', that the cache must list
#   REFUSE         format names, separated by '|', that it must not
#   PRELOAD        optional: a sanitizer runtime that an instrumented module needs loaded first
cmake_minimum_required(VERSION 3.20)

string(REPLACE "|" ";" modules "${MODULES}")
set(command ${QUERY_LOADERS} ${modules})
if(PRELOAD)
  # Leaks of the query program itself are no concern here.
  set(command ${CMAKE_COMMAND} -E env LD_PRELOAD=${PRELOAD} ASAN_OPTIONS=detect_leaks=0 ${command})
endif()
execute_process(COMMAND ${command} RESULT_VARIABLE result OUTPUT_VARIABLE cache ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "gdk-pixbuf-query-loaders failed (${result}):\n${errors}")
endif()

string(REPLACE "|" ";" expected "${EXPECT}")
foreach(name IN LISTS expected)
  if(NOT cache MATCHES "\n\"${name}\" [0-9]+ \"")
    message(FATAL_ERROR "gdk-pixbuf-query-loaders did not list the format ${name}:\n${errors}\n${cache}")
  endif()
endforeach()
string(REPLACE "|" ";" refused "${REFUSE}")
foreach(name IN LISTS refused)
  if(cache MATCHES "\n\"${name}\" [0-9]+ \"")
    message(FATAL_ERROR "${OUTPUT} must not list the format ${name}")
  endif()
endforeach()

# Written whole, then renamed, so that a reader never sees half a cache.
file(WRITE "${OUTPUT}.part" "${cache}")
file(RENAME "${OUTPUT}.part" "${OUTPUT}")

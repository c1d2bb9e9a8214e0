# Checks that the newest entry of the Debian changelog (CHANGELOG) is for the project's version
# (VERSION), so that the packages carry the one version the project has.
cmake_minimum_required(VERSION 3.20)
file(STRINGS ${CHANGELOG} first LIMIT_COUNT 1)
if(NOT first MATCHES "^tgafilter \\(([^)]+)\\) ")
  message(FATAL_ERROR "${CHANGELOG}: the first line names no version of tgafilter: ${first}")
endif()
set(packaged "${CMAKE_MATCH_1}")
# The upstream part: the version without a Debian revision (1.0.0-1 is 1.0.0).
string(REGEX REPLACE "-[^-]*$" "" upstream "${packaged}")
if(NOT upstream STREQUAL VERSION)
  message(FATAL_ERROR "${CHANGELOG} is at ${packaged}, the project at ${VERSION}: "
                      "add a changelog entry for ${VERSION} (dch -v ${VERSION})")
endif()
message(STATUS "debian/changelog: ${packaged}, the project's version")

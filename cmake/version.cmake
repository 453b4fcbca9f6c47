# The project's version, read from the public header that programs compile
# against, so that the library, its SONAME and its packages never disagree.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/../include/tessaly/version.h TESSALY_VERSION_LINES
     REGEX "^#define TESSALY_VERSION_(MAJOR|MINOR|PATCH) [0-9]+$")
foreach(line ${TESSALY_VERSION_LINES})
  string(REGEX REPLACE "^#define TESSALY_VERSION_([A-Z]+) ([0-9]+)$" "\\1;\\2" pair "${line}")
  list(GET pair 0 part)
  list(GET pair 1 value)
  set(TESSALY_VERSION_${part} ${value})
endforeach()
set(TESSALY_VERSION "${TESSALY_VERSION_MAJOR}.${TESSALY_VERSION_MINOR}.${TESSALY_VERSION_PATCH}")
if(NOT TESSALY_VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+$")
  message(FATAL_ERROR "include/tessaly/version.h: no version found")
endif()

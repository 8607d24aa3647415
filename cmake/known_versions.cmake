# The versions of CPython, pybind11 and greenlet whose internals kobal knows,
# as src/python/host_internals.h lists them, and the check that stops a build
# that finds any other.
#
# Included by the top-level CMakeLists.txt. Also runs as a script, checking
# the versions it is given (tests/test_known_versions.py):
#   cmake -DKOBAL_CHECK_PYTHON=3.12.1 [-DKOBAL_CHECK_PYBIND11=V] [-DKOBAL_CHECK_GREENLET=V] \
#         -P cmake/known_versions.cmake

set(_kobal_internals ${CMAKE_CURRENT_LIST_DIR}/../src/python/host_internals.h)

# kobal_require_known_version(WHAT NAME FOUND)
# Stops, naming the versions known, unless FOUND is one of the versions of
# NAME that host_internals.h lists as KOBAL_KNOWN_<WHAT>: it begins with one,
# and no digit follows (3.11.2 is not 3.11.20), as IsKnownVersion has it.
function(kobal_require_known_version what name found)
  file(STRINGS ${_kobal_internals} _line REGEX "^#define KOBAL_KNOWN_${what} \"")
  if(NOT _line MATCHES "\"([^\"]*)\"")
    message(FATAL_ERROR "kobal: no KOBAL_KNOWN_${what} in ${_kobal_internals}")
  endif()
  set(_known "${CMAKE_MATCH_1}")
  string(REPLACE " " ";" _versions "${_known}")
  foreach(_version IN LISTS _versions)
    string(REPLACE "." "\\." _pattern "${_version}")
    if(NOT _version STREQUAL "" AND found MATCHES "^${_pattern}([^0-9]|$)")
      return()
    endif()
  endforeach()
  if(found STREQUAL "")
    set(found "of a version it does not state")
  endif()
  message(FATAL_ERROR
    "kobal knows the internals of ${name} ${_known} only, and ${name} here is ${found}. "
    "kobal reads them as those versions lay them out; knowing another means running "
    "every test with it, then adding it to src/python/host_internals.h.")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  foreach(_what_name PYTHON=CPython PYBIND11=pybind11 GREENLET=greenlet)
    string(REPLACE "=" ";" _pair "${_what_name}")
    list(GET _pair 0 _what)
    list(GET _pair 1 _name)
    if(DEFINED KOBAL_CHECK_${_what})
      kobal_require_known_version(${_what} ${_name} "${KOBAL_CHECK_${_what}}")
    endif()
  endforeach()
endif()

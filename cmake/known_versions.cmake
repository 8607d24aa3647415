# The versions of CPython, pybind11 and greenlet whose internals kobal knows,
# as src/python/host_internals.h lists them, and the check that stops a build
# that finds any other.
#
# Included by the top-level CMakeLists.txt, and by the probe project that
# tests/test_known_versions.py configures with made-up versions.

set(_kobal_internals ${CMAKE_CURRENT_LIST_DIR}/../src/python/host_internals.h)

# kobal_require_known_version(WHAT NAME FOUND)
# Stops, naming the versions known, unless FOUND is one of the versions of
# NAME that host_internals.h lists as KOBAL_KNOWN_<WHAT>: it begins with one,
# character for character, and no digit follows (3.11.2 is not 3.11.20), as
# IsKnownVersion has it. Compared as text, not as a pattern: a dot in a
# pattern stands for any character, and 3x11x2 is not 3.11.2.
function(kobal_require_known_version what name found)
  file(STRINGS ${_kobal_internals} _line REGEX "^#define KOBAL_KNOWN_${what} \"")
  if(NOT _line MATCHES "\"([^\"]*)\"")
    message(FATAL_ERROR "kobal: no KOBAL_KNOWN_${what} in ${_kobal_internals}")
  endif()
  set(_known "${CMAKE_MATCH_1}")
  string(REPLACE " " ";" _versions "${_known}")
  string(LENGTH "${found}" _found_length)
  foreach(_version IN LISTS _versions)
    string(LENGTH "${_version}" _length)
    if(_length EQUAL 0 OR _length GREATER _found_length)
      continue()
    endif()
    string(SUBSTRING "${found}" 0 ${_length} _head)
    string(SUBSTRING "${found}" ${_length} 1 _next)
    if(_head STREQUAL _version AND NOT _next MATCHES "^[0-9]$")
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

# kobal_require_known_versions(PYTHON_VERSION PYBIND11_VERSION INTERPRETER)
# Stops unless the CPython and pybind11 built against are of versions kobal
# knows, and the greenlet INTERPRETER would import is too. greenlet is not
# compiled against: its version is the one kobal reads at run time, and none
# installed is nothing to check.
function(kobal_require_known_versions python_version pybind11_version interpreter)
  kobal_require_known_version(PYTHON CPython "${python_version}")
  kobal_require_known_version(PYBIND11 pybind11 "${pybind11_version}")
  # "-": none installed.
  string(CONCAT _greenlet_version_of
         "import importlib.util as u; print(__import__('greenlet').__dict__.get('__version__', '')"
         " if u.find_spec('greenlet') else '-')")
  execute_process(COMMAND "${interpreter}" -c "${_greenlet_version_of}"
                  OUTPUT_VARIABLE _greenlet_version OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE _greenlet_failed)
  if(_greenlet_failed)
    message(FATAL_ERROR "kobal: ${interpreter} could not import its greenlet")
  elseif(_greenlet_version STREQUAL "-")
    message(STATUS "greenlet: not installed, nothing to check")
  else()
    kobal_require_known_version(GREENLET greenlet "${_greenlet_version}")
  endif()
endfunction()

# Helpers shared by the source tree.

# Warnings for the project's own code.
set(KOBAL_WARNINGS -Wall -Wextra)

# Code that instantiates pybind11's dispatcher: in the sanitized build its
# null checks report and return instead of ending the process, so that the
# one report tests/ubsan.supp accepts there can be suppressed (the checker
# ignores suppressions for checks that cannot recover). Every other report
# still ends the process: the tests run with halt_on_error=1.
set(KOBAL_BINDING_SANITIZE)
if(KOBAL_SANITIZE)
  set(KOBAL_BINDING_SANITIZE -fsanitize-recover=null)
endif()

# For code that only tests run (unit tests, the test-hooks module, fuzz
# replay): line tables (-g1) are all a failing test's backtrace needs, and
# -O1 where the build optimizes. Such code is not shipped, and full debug
# information and -O2 made it the slowest part of the build; the code under
# test is built apart and keeps its own options.
set(KOBAL_TEST_CODE_OPTIONS -g1 $<$<NOT:$<CONFIG:Debug>>:-O1>)

# Unity builds (KOBAL_UNITY_BUILD, on by default) for the code whose
# translation units are mostly the same heavy headers: the binding module's
# files each compile all of pybind11 (most of their time, twice that under
# the sanitizers), and the test files all of GoogleTest. Compiled a few files
# to a unit, the headers are parsed and their templates instantiated once per
# unit: it takes half to three quarters off these targets in a cold build.
# Names local to a file (anonymous namespaces, statics) then share a unit
# with those of the other files: a folder whose files define the same such
# names is built file by file (kobal_add_tests' SEPARATE). Off, every file is
# compiled on its own, as a debugger or a single file's warnings may want.
option(KOBAL_UNITY_BUILD "Compile the binding module and the unit tests a few files to a unit" ON)
set(KOBAL_UNITY_BATCH 8)

# Tests share the cores through CTest's resource allocation: tools/test
# offers as many "cpus" slots as it runs jobs, and every test takes one
# (set_tests_properties(... ${KOBAL_TEST_SLOT})) except those labelled
# "waits", which spend their time on the clock and run beside the others.
# Without a resource spec (a plain `ctest -j N`) the slots are not counted.
set(KOBAL_TEST_SLOT RESOURCE_GROUPS cpus:1)

# kobal_add_tests(NAME <name> DIR <dir> [SEPARATE] [LIBS ...])
# Builds every *_test.cc in DIR into one GoogleTest binary and registers each
# test case with CTest as its own process, so that a failure names its case.
# The files are compiled as a unity build (see KOBAL_UNITY_BUILD) unless
# SEPARATE: their file-local names clash.
# The binary is registered once more as <name>.whole_shuffled: all its cases
# in one process, in an order drawn anew on each run (the seed is printed), so
# that a test that leans on what an earlier one left behind shows up.
function(kobal_add_tests)
  cmake_parse_arguments(ARG "SEPARATE" "NAME;DIR" "LIBS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${ARG_DIR}/*_test.cc)
  if(KOBAL_SANITIZE)
    # Schema tests read what protoc generated from the schemas: no code of
    # ours runs there for the sanitizers to watch.
    list(FILTER _srcs EXCLUDE REGEX "_schema_test\\.cc$")
  endif()
  if(NOT _srcs)
    return()
  endif()
  add_executable(${ARG_NAME} ${_srcs})
  target_compile_options(${ARG_NAME} PRIVATE ${KOBAL_WARNINGS} -Wno-deprecated-declarations
                                             ${KOBAL_TEST_CODE_OPTIONS})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  if(KOBAL_UNITY_BUILD AND NOT ARG_SEPARATE)
    set_target_properties(${ARG_NAME} PROPERTIES UNITY_BUILD ON
                          UNITY_BUILD_BATCH_SIZE ${KOBAL_UNITY_BATCH})
  endif()
  # The sanitized build runs the cases only in the whole run: a process per
  # case costs the sanitizers' start-up each time and checks nothing more
  # there, and the plain build still runs each case on its own.
  if(NOT KOBAL_SANITIZE)
    gtest_discover_tests(${ARG_NAME} DISCOVERY_MODE PRE_TEST
                         PROPERTIES LABELS unit ${KOBAL_TEST_SLOT})
  endif()
  add_test(NAME ${ARG_NAME}.whole_shuffled
           COMMAND ${PROJECT_SOURCE_DIR}/tools/run_shuffled $<TARGET_FILE:${ARG_NAME}>)
  set_tests_properties(${ARG_NAME}.whole_shuffled PROPERTIES LABELS "unit;whole" TIMEOUT 900
                       ${KOBAL_TEST_SLOT})
endfunction()

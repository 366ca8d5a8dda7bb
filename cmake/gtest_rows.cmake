# The rows of a value-parameterized gtest suite in one process: one CTest
# test for the suite instead of one for each row. A row of most tables takes
# a few milliseconds, the start of a sanitized test program about 50: run
# each in a process of its own, a 53-row table took 9 s of the suite, all
# of them in one 0.5 s. Every row still runs; a failing row is named in the
# test's output as gtest names it.
#
#   tavrel_gtest_rows(<target> <filter variable> SUITES <Instance/Suite>...
#                     [PROPERTIES <name> <value>...])
#
# adds the test <Instance/Suite>.Rows for each suite and sets the variable to
# the suites as gtest filter patterns ("A/B.*:C/D.*"), to be left out of the
# target's gtest_discover_tests (TEST_FILTER "-${variable}"). The test fails
# unless the program passes and at least one row ran, so that a renamed
# suite cannot pass empty.
function(tavrel_gtest_rows target filter_var)
  cmake_parse_arguments(R "" "" "SUITES;PROPERTIES" ${ARGN})
  if(NOT R_SUITES)
    message(FATAL_ERROR "tavrel_gtest_rows(${target}): SUITES is required")
  endif()
  set(patterns)
  foreach(suite IN LISTS R_SUITES)
    add_test(NAME ${suite}.Rows
      COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${target}> "-DFILTER=${suite}.*"
              -P ${PROJECT_SOURCE_DIR}/cmake/run_gtest_rows.cmake)
    if(R_PROPERTIES)
      set_tests_properties(${suite}.Rows PROPERTIES ${R_PROPERTIES})
    endif()
    list(APPEND patterns "${suite}.*")
  endforeach()
  string(REPLACE ";" ":" patterns "${patterns}")
  set(${filter_var} "${patterns}" PARENT_SCOPE)
endfunction()

# Suites whose tests share an emulation made once in their process (a run
# they branch off, emulator/tests/branch.h): one CTest test <name> for all
# of them, in one process, instead of one for each test.
#
#   tavrel_gtest_group(<target> <filter variable> NAME <name> SUITES <suite>...
#                      [PROPERTIES <name> <value>...])
#
# sets the variable to the suites as gtest filter patterns, to be left out
# of gtest_discover_tests as for tavrel_gtest_rows. The test fails unless
# the program passes and every suite ran at least one test.
function(tavrel_gtest_group target filter_var)
  cmake_parse_arguments(G "" "NAME" "SUITES;PROPERTIES" ${ARGN})
  if(NOT G_NAME OR NOT G_SUITES)
    message(FATAL_ERROR "tavrel_gtest_group(${target}): NAME and SUITES are required")
  endif()
  set(patterns)
  foreach(suite IN LISTS G_SUITES)
    list(APPEND patterns "${suite}.*")
  endforeach()
  string(REPLACE ";" ":" patterns "${patterns}")
  add_test(NAME ${G_NAME}
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${target}> "-DFILTER=${patterns}"
            -P ${PROJECT_SOURCE_DIR}/cmake/run_gtest_rows.cmake)
  if(G_PROPERTIES)
    set_tests_properties(${G_NAME} PROPERTIES ${G_PROPERTIES})
  endif()
  set(${filter_var} "${patterns}" PARENT_SCOPE)
endfunction()

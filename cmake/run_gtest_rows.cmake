# cmake -DPROGRAM=<gtest program> -DFILTER=<gtest filter> -P run_gtest_rows.cmake
# Runs the tests the filter selects in one process (cmake/gtest_rows.cmake)
# and shows gtest's output; fails when the program fails or ran no test.
foreach(v PROGRAM FILTER)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "run_gtest_rows.cmake: ${v} is not set")
  endif()
endforeach()
execute_process(COMMAND ${PROGRAM} --gtest_filter=${FILTER}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
message("${out}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_filter=${FILTER} failed (exit ${rc})")
endif()
if(NOT out MATCHES "\\[  PASSED  \\] ([0-9]+) tests?\\." OR CMAKE_MATCH_1 EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_filter=${FILTER}: no test ran")
endif()

# Runs one fuzz target of tavrel_add_fuzzer (cmake/fuzz.cmake) for a fixed
# number of inputs from a fixed seed, from the committed seeds in SEEDS
# (only read) as on a fresh tree: the inputs this run finds go to
# WORK/corpus, emptied first, a crash to WORK/crash-*. Fails when the target
# reports a crash, a leak, a time-out or a sanitizer error, or when it ran
# fewer inputs than asked.
#
# A run that started from the inputs of the runs before it would start from
# a larger corpus of longer inputs each time: in a build tree tested again
# and again the packet fuzzer's 345,000 inputs took 9, 11 and then 17 s of
# CPU, and none of those runs was the one a fresh tree (CI) makes.
#   cmake -DFUZZER=<exe> -DSEEDS=<dir> -DWORK=<dir> -DRUNS=<n> -DSEED=<n> [-DDICT=<file>] -P run_fuzzer.cmake
foreach(v FUZZER SEEDS WORK RUNS SEED)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "run_fuzzer.cmake: ${v} is not set")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK}/corpus)
file(MAKE_DIRECTORY ${WORK}/corpus)
set(dict)
if(DICT)
  set(dict -dict=${DICT})
endif()
execute_process(
  COMMAND ${FUZZER} ${dict} -runs=${RUNS} -seed=${SEED} -timeout=10 -rss_limit_mb=2048
          -print_final_stats=1 -artifact_prefix=${WORK}/ ${WORK}/corpus ${SEEDS}
  WORKING_DIRECTORY ${WORK}
  RESULT_VARIABLE rc
  ERROR_VARIABLE log)
message("${log}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${FUZZER} failed (exit ${rc}); the input that broke it is in ${WORK}/")
endif()
# libFuzzer's own count of the inputs it ran.
if(NOT log MATCHES "stat::number_of_executed_units: ([0-9]+)")
  message(FATAL_ERROR "${FUZZER} printed no count of its inputs")
endif()
if(CMAKE_MATCH_1 LESS RUNS)
  message(FATAL_ERROR "${FUZZER} ran ${CMAKE_MATCH_1} inputs, not ${RUNS}")
endif()

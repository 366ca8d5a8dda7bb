# Runs one fuzz target of tavrel_add_fuzzer (cmake/fuzz.cmake) for a fixed
# time: new inputs go to WORK/corpus (the committed seeds in SEEDS are only
# read), a crash to WORK/crash-*. Fails when the target reports a crash, a
# leak, a time-out or a sanitizer error.
#   cmake -DFUZZER=<exe> -DSEEDS=<dir> -DWORK=<dir> -DSECONDS=<n> -DRUNS=<n> [-DDICT=<file>] -P run_fuzzer.cmake
foreach(v FUZZER SEEDS WORK SECONDS RUNS)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "run_fuzzer.cmake: ${v} is not set")
  endif()
endforeach()
file(MAKE_DIRECTORY ${WORK}/corpus)
set(dict)
if(DICT)
  set(dict -dict=${DICT})
endif()
execute_process(
  COMMAND ${FUZZER} ${dict} -max_total_time=${SECONDS} -runs=${RUNS} -timeout=10 -rss_limit_mb=2048
          -print_final_stats=1 -artifact_prefix=${WORK}/ ${WORK}/corpus ${SEEDS}
  WORKING_DIRECTORY ${WORK}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${FUZZER} failed (exit ${rc}); the input that broke it is in ${WORK}/")
endif()

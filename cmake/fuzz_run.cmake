# Runs one libFuzzer target for a fixed time (see fuzz.cmake).
#   -DFUZZER=... -DCORPUS=seed dir -DWORK=scratch dir -DSECONDS=n [-DDICT=file]
file(MAKE_DIRECTORY "${WORK}/corpus")
set(args -max_total_time=${SECONDS} -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
         "-artifact_prefix=${WORK}/")
if(DICT)
  list(APPEND args "-dict=${DICT}")
endif()
# New inputs go to the first directory; the committed corpus is only read.
execute_process(COMMAND "${FUZZER}" ${args} "${WORK}/corpus" "${CORPUS}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(GLOB found "${WORK}/crash-*" "${WORK}/leak-*" "${WORK}/timeout-*" "${WORK}/oom-*")
  message(FATAL_ERROR "${FUZZER} failed (${rc}); inputs kept: ${found}")
endif()

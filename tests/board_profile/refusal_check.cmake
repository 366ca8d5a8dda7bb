# One refused board profile: configures the firmware image in WORK with ARGS
# (space-separated -D arguments) and passes when the configure fails with a
# message that holds MESSAGE.
file(REMOVE_RECURSE ${WORK})
separate_arguments(args UNIX_COMMAND "${ARGS}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK} -G Ninja
          -DCMAKE_TOOLCHAIN_FILE=${SOURCE}/cmake/arm-none-eabi.cmake ${args}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(REMOVE_RECURSE ${WORK})
if(rc EQUAL 0)
  message(FATAL_ERROR "configure with ${args} succeeded; it must refuse the profile")
endif()
# CMake wraps long messages; compare with the line breaks as spaces.
string(REGEX REPLACE "[ \n]+" " " flat "${err}")
string(FIND "${flat}" "${MESSAGE}" at)
if(at LESS 0)
  message(FATAL_ERROR "configure with ${args} failed without '${MESSAGE}':\n${err}")
endif()

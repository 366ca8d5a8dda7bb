# One refused board profile: passes when the profile's checks fail with a
# message that holds MESSAGE. ARGS: space-separated -D arguments. With
# CONFIGURE set, a whole fresh configure of the image in WORK; otherwise the
# same checks in script mode (profile_check.cmake), which is what the
# configure runs, without the compiler detection around it.
separate_arguments(args UNIX_COMMAND "${ARGS}")
if(CONFIGURE)
  file(REMOVE_RECURSE ${WORK})
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK} -G Ninja
            -DCMAKE_TOOLCHAIN_FILE=${SOURCE}/cmake/arm-none-eabi.cmake ${args}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  file(REMOVE_RECURSE ${WORK})
else()
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DSOURCE=${SOURCE} -DCXX=${CXX} ${args}
            -P ${CMAKE_CURRENT_LIST_DIR}/profile_check.cmake
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
endif()
if(rc EQUAL 0)
  message(FATAL_ERROR "the profile ${args} passed its checks; it must be refused")
endif()
# CMake wraps long messages; compare with the line breaks as spaces.
string(REGEX REPLACE "[ \n]+" " " flat "${err}")
string(FIND "${flat}" "${MESSAGE}" at)
if(at LESS 0)
  message(FATAL_ERROR "the profile ${args} was refused without '${MESSAGE}':\n${err}")
endif()

# cmake -DCLANG_FORMAT=<clang-format> -DDIR=<folder> -P format_check.cmake
# Fails, naming the files, when a C or C++ source under DIR differs from
# what clang-format makes of it with the repository's .clang-format.
file(GLOB_RECURSE sources ${DIR}/*.c ${DIR}/*.cc ${DIR}/*.cpp ${DIR}/*.h ${DIR}/*.hpp)
list(SORT sources)
if(NOT sources)
  message(FATAL_ERROR "no sources under ${DIR}")
endif()
set(unformatted)
foreach(src IN LISTS sources)
  execute_process(COMMAND ${CLANG_FORMAT} --style=file --dry-run -Werror ${src}
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  if(NOT rc EQUAL 0)
    list(APPEND unformatted ${src})
  endif()
endforeach()
if(unformatted)
  string(REPLACE ";" "\n  " list "${unformatted}")
  message(FATAL_ERROR "not formatted as .clang-format says (run clang-format -i on them):\n  ${list}")
endif()
list(LENGTH sources n)
message(STATUS "${n} sources formatted as .clang-format says")

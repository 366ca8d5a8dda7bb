# cmake -DCLANG_FORMAT=<clang-format> -DDIR=<folder> -P format_check.cmake
# Fails, naming the files, when a C or C++ source under DIR differs from
# what clang-format makes of it with the repository's .clang-format.
file(GLOB_RECURSE sources ${DIR}/*.c ${DIR}/*.cc ${DIR}/*.cpp ${DIR}/*.h ${DIR}/*.hpp)
list(SORT sources)
if(NOT sources)
  message(FATAL_ERROR "no sources under ${DIR}")
endif()
# One clang-format for all of them (a process for each file took most of the
# check's time): it reads every file and reports each difference as
# FILE:LINE:COLUMN: error: ...; the files are taken from those lines.
execute_process(COMMAND ${CLANG_FORMAT} --style=file --dry-run -Werror ${sources}
                RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE report)
set(unformatted)
if(NOT rc EQUAL 0)
  foreach(src IN LISTS sources)
    string(FIND "\n${report}" "\n${src}:" at)
    if(NOT at EQUAL -1)
      list(APPEND unformatted ${src})
    endif()
  endforeach()
  if(NOT unformatted)
    message(FATAL_ERROR "${CLANG_FORMAT} failed (exit ${rc}) without naming a file:\n${report}")
  endif()
endif()
if(unformatted)
  string(REPLACE ";" "\n  " list "${unformatted}")
  message(FATAL_ERROR "not formatted as .clang-format says (run clang-format -i on them):\n  ${list}")
endif()
list(LENGTH sources n)
message(STATUS "${n} sources formatted as .clang-format says")

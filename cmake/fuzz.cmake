# libFuzzer targets, built with clang whatever compiles the rest, and run for
# a fixed time by CTest on their committed seed corpus.
#
#   tavrel_add_fuzzer(NAME <name> SOURCES <file>... CORPUS <dir>
#                     [USES <target>]    # borrow its include directories and definitions
#                     [DICT <file>] [SECONDS <n>])
#
# The fuzzer is <build dir>/<name>; the test Fuzz.<name> runs it for SECONDS
# (default 20) with new inputs kept in <build dir>/<name>-work/corpus (the
# committed corpus is only read) and any crashing input saved beside it.
option(TAVREL_FUZZ "Build the fuzz targets (needs clang++) and run them in the tests" ON)
if(TAVREL_FUZZ)
  find_program(TAVREL_CLANGXX NAMES clang++ clang++-14)
  if(NOT TAVREL_CLANGXX)
    message(FATAL_ERROR "clang++ not found (tools/setup installs clang); the fuzz targets need it. "
                        "Configure with -DTAVREL_FUZZ=OFF to build without them on purpose")
  endif()
endif()

function(tavrel_add_fuzzer)
  cmake_parse_arguments(F "" "NAME;CORPUS;USES;DICT;SECONDS" "SOURCES" ${ARGN})
  if(NOT TAVREL_FUZZ)
    return()
  endif()
  if(NOT F_NAME OR NOT F_SOURCES OR NOT F_CORPUS)
    message(FATAL_ERROR "tavrel_add_fuzzer: NAME, SOURCES and CORPUS are required")
  endif()
  if(NOT F_SECONDS)
    set(F_SECONDS 20)
  endif()
  set(sources)
  foreach(s IN LISTS F_SOURCES)
    get_filename_component(a ${s} ABSOLUTE)
    list(APPEND sources ${a})
  endforeach()
  set(borrowed)
  if(F_USES)
    set(borrowed
      "$<$<BOOL:$<TARGET_PROPERTY:${F_USES},INCLUDE_DIRECTORIES>>:-I$<JOIN:$<TARGET_PROPERTY:${F_USES},INCLUDE_DIRECTORIES>,$<SEMICOLON>-I>>"
      "$<$<BOOL:$<TARGET_PROPERTY:${F_USES},COMPILE_DEFINITIONS>>:-D$<JOIN:$<TARGET_PROPERTY:${F_USES},COMPILE_DEFINITIONS>,$<SEMICOLON>-D>>")
  endif()
  set(exe ${CMAKE_CURRENT_BINARY_DIR}/${F_NAME})
  add_custom_command(
    OUTPUT ${exe}
    COMMAND ${TAVREL_CLANGXX} -std=c++17 -g -O1
            -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
            ${TAVREL_WARNINGS} ${TAVREL_FP_FLAGS} ${borrowed} ${sources} -o ${exe}
    DEPENDS ${sources}
    IMPLICIT_DEPENDS CXX ${sources}
    COMMAND_EXPAND_LISTS
    VERBATIM
    COMMENT "Building the fuzz target ${F_NAME} with clang")
  add_custom_target(${F_NAME}_fuzzer ALL DEPENDS ${exe})
  set(dict)
  if(F_DICT)
    get_filename_component(dict ${F_DICT} ABSOLUTE)
  endif()
  get_filename_component(corpus ${F_CORPUS} ABSOLUTE)
  add_test(NAME Fuzz.${F_NAME}
    COMMAND ${CMAKE_COMMAND} -DFUZZER=${exe} -DCORPUS=${corpus} -DWORK=${CMAKE_CURRENT_BINARY_DIR}/${F_NAME}-work
            -DSECONDS=${F_SECONDS} -DDICT=${dict} -P ${PROJECT_SOURCE_DIR}/cmake/fuzz_run.cmake)
  set_tests_properties(Fuzz.${F_NAME} PROPERTIES TIMEOUT 300 LABELS fuzz)
endfunction()

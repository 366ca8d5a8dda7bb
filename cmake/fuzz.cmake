# Fuzz targets on clang's libFuzzer, built beside the main build whatever
# its compiler (the host build uses g++): each source is compiled by clang++
# directly with the fuzzer and the address and undefined-behaviour
# sanitizers, and a CTest test runs the target for a short fixed time on a
# copy of its committed seed corpus. Without clang++ the targets and their
# tests are left out, with a note at configure time.
#
#   tavrel_add_fuzzer(<name>
#     SOURCES <file>...          sources, the fuzz entry point among them
#     CORPUS <dir>               committed seed inputs (read only)
#     [INCLUDES <dir>...]        include directories
#     [DEFINES <NAME=value>...]  preprocessor definitions
#     [DICT <file>]              libFuzzer dictionary (-dict=)
#     [LIBS <lib>...]            link arguments (-lfoo or library paths)
#     [SECONDS <n>]              run time of the test (default 20)
#     [RUNS <n>])                at most this many inputs (default 2000000)
#
# The target <name> builds with `all`; the test is Fuzz.<name>. Inputs the
# run finds interesting go to <build>/fuzz/<name>/corpus, a crash to
# <build>/fuzz/<name>/crash-*; replay one with `<build>/fuzz/<name>/<name> <file>`.
find_program(TAVREL_CLANGXX NAMES clang++ clang++-14 clang++-15 clang++-16)

set(TAVREL_FUZZ_FLAGS
    -std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
    -fno-omit-frame-pointer ${TAVREL_WARNINGS} ${TAVREL_FP_FLAGS})

function(tavrel_add_fuzzer name)
  cmake_parse_arguments(F "" "CORPUS;SECONDS;RUNS;DICT" "SOURCES;INCLUDES;DEFINES;LIBS" ${ARGN})
  if(NOT F_SOURCES OR NOT F_CORPUS)
    message(FATAL_ERROR "tavrel_add_fuzzer(${name}): SOURCES and CORPUS are required")
  endif()
  if(NOT TAVREL_CLANGXX)
    # The test stays, and fails: a machine without clang++ is not a green run.
    message(WARNING "clang++ not found (tools/setup installs it): fuzz target ${name} is not built, its test fails")
    add_test(NAME Fuzz.${name}
      COMMAND sh -c "echo 'clang++ was not found when the build was configured (tools/setup installs it)' >&2; exit 1")
    return()
  endif()
  if(NOT F_SECONDS)
    set(F_SECONDS 20)
  endif()
  if(NOT F_RUNS)
    set(F_RUNS 2000000)
  endif()

  set(dir ${CMAKE_BINARY_DIR}/fuzz/${name})
  set(flags ${TAVREL_FUZZ_FLAGS})
  foreach(inc IN LISTS F_INCLUDES)
    get_filename_component(inc ${inc} ABSOLUTE)
    list(APPEND flags -I${inc})
  endforeach()
  foreach(def IN LISTS F_DEFINES)
    list(APPEND flags -D${def})
  endforeach()

  set(objects)
  foreach(src IN LISTS F_SOURCES)
    get_filename_component(abs ${src} ABSOLUTE)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
    string(MAKE_C_IDENTIFIER ${rel} id)
    set(obj ${dir}/obj/${id}.o)
    add_custom_command(
      OUTPUT ${obj}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}/obj
      COMMAND ${TAVREL_CLANGXX} ${flags} -MD -MF ${obj}.d -c ${abs} -o ${obj}
      DEPENDS ${abs}
      DEPFILE ${obj}.d
      COMMENT "Compiling ${rel} for the fuzz target ${name} (clang++)"
      VERBATIM)
    list(APPEND objects ${obj})
  endforeach()

  set(exe ${dir}/${name})
  add_custom_command(
    OUTPUT ${exe}
    COMMAND ${TAVREL_CLANGXX} -fsanitize=fuzzer,address,undefined ${objects} ${F_LIBS} -o ${exe}
    DEPENDS ${objects}
    COMMENT "Linking the fuzz target ${name}"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${exe})

  get_filename_component(corpus ${F_CORPUS} ABSOLUTE)
  set(dict)
  if(F_DICT)
    get_filename_component(dict ${F_DICT} ABSOLUTE)
  endif()
  add_test(NAME Fuzz.${name}
    COMMAND ${CMAKE_COMMAND} -DFUZZER=${exe} -DSEEDS=${corpus} -DWORK=${dir}
            -DSECONDS=${F_SECONDS} -DRUNS=${F_RUNS} -DDICT=${dict}
            -P ${PROJECT_SOURCE_DIR}/cmake/run_fuzzer.cmake)
  math(EXPR timeout "${F_SECONDS} * 3 + 60")
  # It runs for its time whatever else runs: among the first (COST).
  set_tests_properties(Fuzz.${name} PROPERTIES TIMEOUT ${timeout} COST ${F_SECONDS})
endfunction()

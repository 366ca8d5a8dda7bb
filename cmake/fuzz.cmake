# Fuzz targets on clang's libFuzzer, built beside the main build whatever
# its compiler (the host build uses g++): each source is compiled by clang++
# directly with the fuzzer and the address and undefined-behaviour
# sanitizers, and a CTest test runs the target on its committed seed corpus
# for a fixed number of inputs from a fixed seed: as many inputs on every
# machine and under any load, nearly the same ones (two runs differ a
# little), and as many as a fixed time gave on an idle two-core machine. Without
# clang++ the targets are left out and their tests fail.
#
#   tavrel_add_fuzzer(<name>
#     SOURCES <file>...          sources, the fuzz entry point among them
#     CORPUS <dir>               committed seed inputs (read only)
#     [INCLUDES <dir>...]        include directories
#     [DEFINES <NAME=value>...]  preprocessor definitions
#     [DICT <file>]              libFuzzer dictionary (-dict=)
#     [LIBS <lib>...]            link arguments (-lfoo or library paths)
#     RUNS <n>                   inputs the test runs (-runs=)
#     [SEED <n>]                 the mutations' seed (-seed=, default 1)
#     [COST <s>]                 its seconds on one core, to start it early (COST)
#
# The target <name> builds with `all`; the test is Fuzz.<name>. Inputs the
# run finds interesting go to <build>/fuzz/<name>/corpus, a crash to
# <build>/fuzz/<name>/crash-*; replay one with `<build>/fuzz/<name>/<name> <file>`.
# Each run of the test starts from the committed seeds alone, as on a fresh
# tree, and empties corpus/ first: the inputs there are the last run's.
find_program(TAVREL_CLANGXX NAMES clang++ clang++-14 clang++-15 clang++-16)

set(TAVREL_FUZZ_FLAGS
    -std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
    -fno-omit-frame-pointer ${TAVREL_WARNINGS} ${TAVREL_FP_FLAGS})

function(tavrel_add_fuzzer name)
  cmake_parse_arguments(F "" "CORPUS;RUNS;SEED;COST;DICT" "SOURCES;INCLUDES;DEFINES;LIBS" ${ARGN})
  if(NOT F_SOURCES OR NOT F_CORPUS OR NOT F_RUNS)
    message(FATAL_ERROR "tavrel_add_fuzzer(${name}): SOURCES, CORPUS and RUNS are required")
  endif()
  if(NOT TAVREL_CLANGXX)
    # The test stays, and fails: a machine without clang++ is not a green run.
    message(WARNING "clang++ not found (tools/setup installs it): fuzz target ${name} is not built, its test fails")
    add_test(NAME Fuzz.${name}
      COMMAND sh -c "echo 'clang++ was not found when the build was configured (tools/setup installs it)' >&2; exit 1")
    return()
  endif()
  if(NOT F_SEED)
    set(F_SEED 1)
  endif()
  if(NOT F_COST)
    set(F_COST 10)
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
            -DRUNS=${F_RUNS} -DSEED=${F_SEED} -DDICT=${dict}
            -P ${PROJECT_SOURCE_DIR}/cmake/run_fuzzer.cmake)
  # Among the first (COST); its time grows with the load, not its inputs.
  set_tests_properties(Fuzz.${name} PROPERTIES TIMEOUT 600 COST ${F_COST})
endfunction()

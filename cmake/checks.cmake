# Code checks as CTest tests: the format of the sources (clang-format, against
# .clang-format) and the static analysis of the firmware's own code
# (clang-tidy against .clang-tidy, and cppcheck). Each must pass with zero
# findings; a suppression names its reason where it is made.

# The folders whose sources must match .clang-format; add a folder here to
# bring it under the check.
set(TAVREL_FORMAT_DIRS Core Drivers host tests sim emulator tools)
# The firmware's own code, for the static analysis.
set(TAVREL_ANALYSED_DIRS Core Drivers)

function(tavrel_require_tool var name)
  find_program(${var} ${name})
  if(NOT ${var})
    message(FATAL_ERROR "${name} not found (tools/setup installs it); the code checks need it")
  endif()
endfunction()
tavrel_require_tool(TAVREL_CLANG_FORMAT clang-format)
tavrel_require_tool(TAVREL_CLANG_TIDY clang-tidy)
tavrel_require_tool(TAVREL_CPPCHECK cppcheck)

# ---------------------------------------------------------------- format
foreach(dir IN LISTS TAVREL_FORMAT_DIRS)
  add_test(NAME Format.${dir}
    COMMAND ${CMAKE_COMMAND} -DCLANG_FORMAT=${TAVREL_CLANG_FORMAT}
            -DDIR=${PROJECT_SOURCE_DIR}/${dir} -P ${PROJECT_SOURCE_DIR}/cmake/format_check.cmake)
endforeach()

# ---------------------------------------------------------------- layers
# The platform layer includes only its own headers and names nothing of the
# host (cmake/layer_check.cmake).
add_test(NAME Layers.Drivers
  COMMAND ${CMAKE_COMMAND} -DDIR=${PROJECT_SOURCE_DIR}/Drivers
          -P ${PROJECT_SOURCE_DIR}/cmake/layer_check.cmake)

# ---------------------------------------------------------------- static analysis
set(tavrel_analysed_sources)
foreach(dir IN LISTS TAVREL_ANALYSED_DIRS)
  file(GLOB_RECURSE found CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.cpp)
  list(APPEND tavrel_analysed_sources ${found})
endforeach()
list(SORT tavrel_analysed_sources)

# clang-tidy on the image's own compile commands (the nested cross build's
# compile_commands.json), with the cross compiler's header directories,
# which clang does not find by itself for this target.
if(TAVREL_HAVE_FIRMWARE)
  find_program(TAVREL_ARM_GXX arm-none-eabi-g++ REQUIRED)
  execute_process(
    COMMAND ${TAVREL_ARM_GXX} -mcpu=cortex-m0plus -mthumb -xc++ -E -v -
    INPUT_FILE /dev/null OUTPUT_QUIET ERROR_VARIABLE tavrel_gxx_search RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot list the include directories of ${TAVREL_ARM_GXX}")
  endif()
  string(REGEX MATCH "#include <...> search starts here:\n(.*)\nEnd of search list"
         tavrel_gxx_search "${tavrel_gxx_search}")
  string(REGEX REPLACE "\n" ";" tavrel_gxx_dirs "${CMAKE_MATCH_1}")
  set(tavrel_tidy_args --extra-arg=--target=arm-none-eabi)
  foreach(d IN LISTS tavrel_gxx_dirs)
    string(STRIP "${d}" d)
    list(APPEND tavrel_tidy_args --extra-arg=-isystem${d})
  endforeach()
  foreach(src IN LISTS tavrel_analysed_sources)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
    add_test(NAME ClangTidy.${rel}
      COMMAND ${TAVREL_CLANG_TIDY} -p ${TAVREL_FIRMWARE_DIR} --quiet ${tavrel_tidy_args} ${src})
    # The analysis takes about a second on two cores for each 3 kB of
    # source: the large files start early (COST).
    file(SIZE ${src} bytes)
    math(EXPR cost "${bytes} / 3000")
    set_tests_properties(ClangTidy.${rel} PROPERTIES COST ${cost})
  endforeach()
endif()

# cppcheck over the same sources, every configuration of their #ifs.
set(tavrel_cppcheck_includes)
foreach(inc Core/Inc Drivers/CMSIS/Core/Inc Drivers/CMSIS/Device/Inc
            Drivers/STM32G0xx_HAL_Driver/Inc Drivers/STM32G0xx_HAL_Driver/Src)
  list(APPEND tavrel_cppcheck_includes -I ${PROJECT_SOURCE_DIR}/${inc})
endforeach()
add_test(NAME Cppcheck.firmware
  COMMAND ${TAVREL_CPPCHECK} --enable=warning,style,performance,portability --std=c++17
          --language=c++ --inline-suppr --error-exitcode=1 --quiet
          ${tavrel_cppcheck_includes} ${tavrel_analysed_sources})

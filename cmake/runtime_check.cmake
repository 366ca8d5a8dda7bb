# runtime_check.elf: our compact __aeabi_dsub, __aeabi_dcmp* and
# single-precision __aeabi_fadd/fmul/fdiv/ui2f next to the
# run-time library's originals (renamed libgcc___aeabi_*), for the host test
# tests/runtime that runs both on an emulated Cortex-M0 and compares them.
# Included at the end of cmake/firmware.cmake: a separate image in the cross
# build's default target, sharing nothing with Tavrel.elf.
set(TAVREL_RTCHECK_DIR ${CMAKE_SOURCE_DIR}/tests/runtime/arm)
set(TAVREL_RTCHECK_LD ${TAVREL_RTCHECK_DIR}/runtime_check.ld)
set(TAVREL_RTCHECK_ROUTINES
    __aeabi_dsub __aeabi_dcmpeq __aeabi_dcmplt __aeabi_dcmple __aeabi_dcmpgt __aeabi_dcmpge
    __aeabi_fadd __aeabi_fmul __aeabi_fdiv __aeabi_ui2f)

# The libgcc the firmware links (the Thumb-1 multilib for this core).
separate_arguments(tavrel_rtcheck_cpu_flags UNIX_COMMAND "${CMAKE_C_FLAGS}")
execute_process(
  COMMAND ${CMAKE_C_COMPILER} ${tavrel_rtcheck_cpu_flags} -print-libgcc-file-name
  OUTPUT_VARIABLE TAVREL_RTCHECK_LIBGCC OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE tavrel_rtcheck_rc)
if(NOT tavrel_rtcheck_rc EQUAL 0 OR NOT EXISTS "${TAVREL_RTCHECK_LIBGCC}")
  message(FATAL_ERROR "runtime_check: cannot locate libgcc.a (${TAVREL_RTCHECK_LIBGCC})")
endif()

set(tavrel_rtcheck_out ${CMAKE_CURRENT_BINARY_DIR}/runtime_check)
add_custom_command(
  OUTPUT ${tavrel_rtcheck_out}/libgcc_originals.a ${tavrel_rtcheck_out}/libgcc_rest.a
  COMMAND ${CMAKE_COMMAND}
          -DNM=${CMAKE_NM} -DAR=${CMAKE_AR} -DOBJCOPY=${CMAKE_OBJCOPY}
          -DLIBGCC=${TAVREL_RTCHECK_LIBGCC} -DOUT_DIR=${tavrel_rtcheck_out}
          "-DROUTINES=${TAVREL_RTCHECK_ROUTINES}"
          -P ${TAVREL_RTCHECK_DIR}/split_libgcc.cmake
  DEPENDS ${TAVREL_RTCHECK_LIBGCC} ${TAVREL_RTCHECK_DIR}/split_libgcc.cmake
  COMMENT "runtime_check: libgcc's originals renamed, and libgcc without them"
  VERBATIM)
add_custom_target(runtime_check_libgcc DEPENDS
  ${tavrel_rtcheck_out}/libgcc_originals.a ${tavrel_rtcheck_out}/libgcc_rest.a)

add_executable(runtime_check
  ${CMAKE_SOURCE_DIR}/Drivers/CMSIS/Device/Src/aeabi_dsub.s
  ${CMAKE_SOURCE_DIR}/Drivers/CMSIS/Device/Src/aeabi_dcmp.cpp
  ${CMAKE_SOURCE_DIR}/Drivers/CMSIS/Device/Src/aeabi_fsingle.cpp
  ${TAVREL_RTCHECK_DIR}/rtcheck_table.s)
add_dependencies(runtime_check runtime_check_libgcc)
# Our routines compiled exactly as in the firmware: Tavrel's own options,
# definitions and include directories (on top of the same directory flags).
foreach(prop COMPILE_OPTIONS COMPILE_DEFINITIONS INCLUDE_DIRECTORIES)
  get_target_property(tavrel_rtcheck_value Tavrel ${prop})
  if(tavrel_rtcheck_value)
    set_property(TARGET runtime_check PROPERTY ${prop} "${tavrel_rtcheck_value}")
  endif()
endforeach()
set_target_properties(runtime_check PROPERTIES
  SUFFIX .elf
  LINK_DEPENDS ${TAVREL_RTCHECK_LD})
# No C library or start files; libgcc only through the two halves above, so
# that a missing routine of ours fails the link instead of being replaced
# by the library's.
target_link_options(runtime_check PRIVATE
  -T${TAVREL_RTCHECK_LD}
  -nostdlib
  -Wl,--gc-sections
  -Wl,-Map=${CMAKE_CURRENT_BINARY_DIR}/runtime_check.map)
target_link_libraries(runtime_check PRIVATE
  -Wl,--start-group
  ${tavrel_rtcheck_out}/libgcc_originals.a ${tavrel_rtcheck_out}/libgcc_rest.a
  -Wl,--end-group)

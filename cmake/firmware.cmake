# The firmware image Tavrel.elf for the STM32G031, with its .hex, .bin and
# .map, the object files main.o, stm32g0xx_hal_i2c_ex.o and stm32g0xx_hal_pwr.o
# beside it, a size report, and a `flash` target for a board on an ST-LINK probe.
# Included by the top-level CMakeLists.txt when cross-compiling with
# cmake/arm-none-eabi.cmake.
enable_language(ASM)

# The board profile: compile definitions for every firmware source, and the
# profile's checks at configure time.
include(${CMAKE_SOURCE_DIR}/cmake/board_profile.cmake)
tavrel_check_board_profile(${CMAKE_CXX_COMPILER})
message(STATUS "Board profile: ${TAVREL_BOARD_DEFINITIONS}")

set(TAVREL_FLASH_LIMIT 16384 CACHE STRING
    "Largest image in bytes; the link fails above it (16 KiB: the STM32G031x4)")
set(TAVREL_FIRMWARE_EXTRA_SOURCES "" CACHE STRING
    "Additional sources linked into the image (experiments only)")

set(TAVREL_LINKER_SCRIPT ${CMAKE_SOURCE_DIR}/Drivers/CMSIS/Device/Src/stm32g031x8.ld)

file(GLOB TAVREL_CORE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Core/Src/*.cpp)
file(GLOB TAVREL_HAL_SOURCES CONFIGURE_DEPENDS
     ${CMAKE_SOURCE_DIR}/Drivers/STM32G0xx_HAL_Driver/Src/*.cpp)
set(TAVREL_DEVICE_SOURCES
    ${CMAKE_SOURCE_DIR}/Drivers/CMSIS/Device/Src/startup_stm32g031xx.s
    ${CMAKE_SOURCE_DIR}/Drivers/CMSIS/Device/Src/system_stm32g0xx.cpp)

# Smaller stand-ins for three groups of run-time library routines, with
# identical results: double subtraction as addition of the negated operand
# (1.8 KiB less), double comparisons on the bit patterns (0.6 KiB less),
# single-precision arithmetic through the double routines (1.8 KiB less).
option(TAVREL_COMPACT_RUNTIME "Use the compact __aeabi_dsub, __aeabi_dcmp* and single-precision routines" ON)
if(TAVREL_COMPACT_RUNTIME)
  list(APPEND TAVREL_DEVICE_SOURCES
       ${CMAKE_SOURCE_DIR}/Drivers/CMSIS/Device/Src/aeabi_dsub.s
       ${CMAKE_SOURCE_DIR}/Drivers/CMSIS/Device/Src/aeabi_dcmp.cpp
       ${CMAKE_SOURCE_DIR}/Drivers/CMSIS/Device/Src/aeabi_fsingle.cpp)
endif()

# Tavrel's own compile settings, for the image and the modules built beside it.
function(tavrel_firmware_compile target)
  target_include_directories(${target} PRIVATE
    ${CMAKE_SOURCE_DIR}/Core/Inc
    ${CMAKE_SOURCE_DIR}/Drivers/CMSIS/Core/Inc
    ${CMAKE_SOURCE_DIR}/Drivers/CMSIS/Device/Inc
    ${CMAKE_SOURCE_DIR}/Drivers/STM32G0xx_HAL_Driver/Inc)
  # -Os whatever the build type (it comes after the per-type flags); every
  # function and object in its own section so that --gc-sections drops what
  # nothing calls. No exceptions, RTTI or guarded statics: their run-time
  # support would cost more flash than the application.
  target_compile_options(${target} PRIVATE
    -Os -g
    -ffunction-sections -fdata-sections
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics>)
  target_compile_definitions(${target} PRIVATE ${TAVREL_BOARD_DEFINITIONS})
  tavrel_strict_warnings(TARGET ${target})
endfunction()

# Modules that also ship as object files beside the image: the application
# and board module `main`, and the platform's I2C filter and power modules.
set(TAVREL_MODULE_main ${CMAKE_SOURCE_DIR}/Core/Src/main.cpp)
set(TAVREL_MODULE_stm32g0xx_hal_i2c_ex ${CMAKE_SOURCE_DIR}/Drivers/STM32G0xx_HAL_Driver/Src/stm32g0xx_hal_i2c_ex.cpp)
set(TAVREL_MODULE_stm32g0xx_hal_pwr ${CMAKE_SOURCE_DIR}/Drivers/STM32G0xx_HAL_Driver/Src/stm32g0xx_hal_pwr.cpp)
set(TAVREL_MODULES main stm32g0xx_hal_i2c_ex stm32g0xx_hal_pwr)
set(tavrel_module_objects)
foreach(m IN LISTS TAVREL_MODULES)
  add_library(module_${m} OBJECT ${TAVREL_MODULE_${m}})
  tavrel_firmware_compile(module_${m})
  list(REMOVE_ITEM TAVREL_CORE_SOURCES ${TAVREL_MODULE_${m}})
  list(REMOVE_ITEM TAVREL_HAL_SOURCES ${TAVREL_MODULE_${m}})
  list(APPEND tavrel_module_objects $<TARGET_OBJECTS:module_${m}>)
endforeach()

add_executable(Tavrel
  ${TAVREL_CORE_SOURCES} ${TAVREL_HAL_SOURCES} ${TAVREL_DEVICE_SOURCES}
  ${tavrel_module_objects} ${TAVREL_FIRMWARE_EXTRA_SOURCES})
set_target_properties(Tavrel PROPERTIES
  SUFFIX .elf
  LINK_DEPENDS ${TAVREL_LINKER_SCRIPT})
tavrel_firmware_compile(Tavrel)

# The start-up code is our own (no C run-time start files); newlib-nano for
# the few library routines the code uses (floor).
target_link_options(Tavrel PRIVATE
  -T${TAVREL_LINKER_SCRIPT}
  -nostartfiles
  --specs=nano.specs
  -Wl,--gc-sections
  -Wl,-Map=${CMAKE_CURRENT_BINARY_DIR}/Tavrel.map
  -Wl,--cref
  -Wl,--print-memory-usage
  -Wl,--defsym=__flash_budget=${TAVREL_FLASH_LIMIT})

set(tavrel_module_copies)
foreach(m IN LISTS TAVREL_MODULES)
  list(APPEND tavrel_module_copies
       COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_OBJECTS:module_${m}> ${CMAKE_CURRENT_BINARY_DIR}/${m}.o)
endforeach()

add_custom_command(TARGET Tavrel POST_BUILD
  ${tavrel_module_copies}
  COMMAND ${CMAKE_OBJCOPY} -O ihex $<TARGET_FILE:Tavrel> ${CMAKE_CURRENT_BINARY_DIR}/Tavrel.hex
  COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:Tavrel> ${CMAKE_CURRENT_BINARY_DIR}/Tavrel.bin
  COMMAND ${CMAKE_SIZE} -A -x $<TARGET_FILE:Tavrel>
  COMMAND ${CMAKE_SIZE} -B $<TARGET_FILE:Tavrel>
  BYPRODUCTS ${CMAKE_CURRENT_BINARY_DIR}/Tavrel.hex ${CMAKE_CURRENT_BINARY_DIR}/Tavrel.bin
             ${CMAKE_CURRENT_BINARY_DIR}/Tavrel.map
  COMMENT "Tavrel: .hex, .bin and size report"
  VERBATIM)

# Programming a board through an ST-LINK: write, verify against the ELF,
# reset into the new image. Needs OpenOCD and a probe, neither of which the
# build itself requires.
find_program(TAVREL_OPENOCD openocd)
if(NOT TAVREL_OPENOCD)
  set(TAVREL_OPENOCD openocd)
endif()
add_custom_target(flash
  COMMAND ${TAVREL_OPENOCD} -f interface/stlink.cfg -f target/stm32g0x.cfg
          -c "program $<TARGET_FILE:Tavrel> verify reset exit"
  DEPENDS Tavrel
  USES_TERMINAL
  COMMENT "Programming Tavrel.elf through OpenOCD"
  VERBATIM)
include(${CMAKE_SOURCE_DIR}/cmake/runtime_check.cmake)

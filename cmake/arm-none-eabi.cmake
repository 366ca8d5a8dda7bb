# Cross toolchain for the STM32G031 (Cortex-M0+): Debian's gcc-arm-none-eabi
# with libnewlib-arm-none-eabi. Bare metal, so the compiler checks build a
# static library instead of linking a program.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(TAVREL_CROSS_PREFIX arm-none-eabi-)
set(CMAKE_C_COMPILER ${TAVREL_CROSS_PREFIX}gcc)
set(CMAKE_CXX_COMPILER ${TAVREL_CROSS_PREFIX}g++)
set(CMAKE_ASM_COMPILER ${TAVREL_CROSS_PREFIX}gcc)
set(CMAKE_AR ${TAVREL_CROSS_PREFIX}ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${TAVREL_CROSS_PREFIX}ranlib CACHE FILEPATH "")
set(CMAKE_OBJCOPY ${TAVREL_CROSS_PREFIX}objcopy CACHE FILEPATH "")
set(CMAKE_OBJDUMP ${TAVREL_CROSS_PREFIX}objdump CACHE FILEPATH "")
set(CMAKE_SIZE ${TAVREL_CROSS_PREFIX}size CACHE FILEPATH "")

set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# The core, for every compile and link step (the link picks the matching
# Thumb-1 builds of newlib and libgcc from them).
set(TAVREL_CPU_FLAGS "-mcpu=cortex-m0plus -mthumb")
set(CMAKE_C_FLAGS_INIT "${TAVREL_CPU_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${TAVREL_CPU_FLAGS}")
set(CMAKE_ASM_FLAGS_INIT "${TAVREL_CPU_FLAGS}")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

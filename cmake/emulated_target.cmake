# What the host build needs to run the firmware: the image, cross-built from
# the same sources by a nested build (cmake/firmware.cmake with the toolchain
# cmake/arm-none-eabi.cmake), and the CPU engine that runs it (Unicorn).
# Included by the top-level CMakeLists.txt before any subdirectory, so that
# every tree below can depend on `firmware` and read the paths:
#
#   firmware                  target: the nested cross build (BUILD_ALWAYS;
#                             absent with -DTAVREL_BUILD_FIRMWARE=OFF)
#   TAVREL_HAVE_FIRMWARE      ON when the image is built
#   TAVREL_FIRMWARE_DIR       the nested build's directory
#   TAVREL_FIRMWARE_ELF       Tavrel.elf, what a user flashes
#   TAVREL_RUNTIME_CHECK_IMAGE runtime_check.elf of the same build (a cache
#                             entry: point it at another cross build's image)
#   TAVREL_ARM_GCC            the cross compiler, for hand-written test programs
#   tavrel::unicorn           target: the engine's headers and library

# ---------------------------------------------------------------- the image
set(TAVREL_FIRMWARE_DIR ${CMAKE_BINARY_DIR}/firmware)
set(TAVREL_FIRMWARE_ELF ${TAVREL_FIRMWARE_DIR}/Tavrel.elf)
set(TAVREL_RUNTIME_CHECK_IMAGE ${TAVREL_FIRMWARE_DIR}/runtime_check.elf CACHE FILEPATH
    "runtime_check.elf of a cross build, for runtime_check_test")

# The board profile (cmake/board_profile.cmake): the host's copy of the
# firmware code and the image are built for the same one.
include(${PROJECT_SOURCE_DIR}/cmake/board_profile.cmake)
tavrel_check_board_profile(${CMAKE_CXX_COMPILER})

find_program(TAVREL_ARM_GCC arm-none-eabi-gcc)
option(TAVREL_BUILD_FIRMWARE "Cross-build Tavrel.elf for the emulator and its tests" ON)
if(TAVREL_BUILD_FIRMWARE AND TAVREL_ARM_GCC)
  include(ExternalProject)
  ExternalProject_Add(firmware
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${TAVREL_FIRMWARE_DIR}
    CMAKE_ARGS
      -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/arm-none-eabi.cmake
      -DCMAKE_BUILD_TYPE=MinSizeRel
      ${TAVREL_BOARD_CMAKE_ARGS}
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    BUILD_BYPRODUCTS ${TAVREL_FIRMWARE_ELF} ${TAVREL_FIRMWARE_DIR}/runtime_check.elf)
  set(TAVREL_HAVE_FIRMWARE ON)
elseif(TAVREL_BUILD_FIRMWARE)
  # No silent green run without the image: the end-to-end tests are the
  # product's behaviour. Configure with -DTAVREL_BUILD_FIRMWARE=OFF to build
  # the host side alone on purpose.
  message(FATAL_ERROR "arm-none-eabi-gcc not found (tools/setup installs it); "
                      "the firmware image and its end-to-end tests need it")
else()
  set(TAVREL_HAVE_FIRMWARE OFF)
endif()

# ---------------------------------------------------------------- the engine
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(UNICORN QUIET IMPORTED_TARGET unicorn)
endif()
add_library(tavrel::unicorn INTERFACE IMPORTED)
if(TARGET PkgConfig::UNICORN)
  target_link_libraries(tavrel::unicorn INTERFACE PkgConfig::UNICORN)
else()
  find_library(TAVREL_UNICORN_LIB unicorn REQUIRED)
  find_path(TAVREL_UNICORN_INC unicorn/unicorn.h REQUIRED)
  target_link_libraries(tavrel::unicorn INTERFACE ${TAVREL_UNICORN_LIB})
  target_include_directories(tavrel::unicorn INTERFACE ${TAVREL_UNICORN_INC})
endif()

# ---------------------------------------------------------------- images for other boards
# tavrel_board_image(ID ARGS...): the image for another board profile (ARGS:
# the -DTAVREL_BOARD=... and override arguments), cross-built into
# boards/ID/Tavrel.elf by target firmware-ID. Only Tavrel.elf is built.
function(tavrel_board_image id)
  if(NOT TAVREL_HAVE_FIRMWARE)
    return()
  endif()
  set(dir ${CMAKE_BINARY_DIR}/boards/${id})
  ExternalProject_Add(firmware-${id}
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${dir}
    CMAKE_ARGS
      -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/arm-none-eabi.cmake
      -DCMAKE_BUILD_TYPE=MinSizeRel
      ${ARGN}
    BUILD_COMMAND ${CMAKE_COMMAND} --build ${dir} --target Tavrel
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    BUILD_BYPRODUCTS ${dir}/Tavrel.elf)
endfunction()

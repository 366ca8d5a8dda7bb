# The board profile an image is built for (Core/Inc/board_profile.h): a named
# profile and single-value overrides, chosen at configure time.
#
#   -DTAVREL_BOARD=NAME             24mhz-9khz (default), 25mhz-9khz,
#                                   27mhz-9khz, 25mhz-10khz
#   -DTAVREL_CRYSTAL_HZ=HZ          the crystal, nominal or as measured
#   -DTAVREL_CRYSTAL_LOAD_PF=PF     6, 8 or 10
#   -DTAVREL_BAND_LOW_HZ=HZ  -DTAVREL_BAND_HIGH_HZ=HZ  -DTAVREL_RASTER_HZ=HZ
#   -DTAVREL_START_HZ=HZ
#
# Gives TAVREL_BOARD_DEFINITIONS (the compile definitions that carry the
# profile to every firmware source) and TAVREL_BOARD_CMAKE_ARGS (the same
# choice as cache arguments, for a nested build). At configure time the
# profile goes through the compiler's own checks (the static_asserts of
# board_profile.h, si5351.h and si5351.cpp, over every channel of the band):
# a profile that cannot work stops the configure with the check's message,
# which names the value. The build would stop at the same checks.
include_guard(GLOBAL)

set(TAVREL_BOARD "24mhz-9khz" CACHE STRING
    "Board profile: 24mhz-9khz, 25mhz-9khz, 27mhz-9khz or 25mhz-10khz (Core/Inc/board_profile.h)")
set(TAVREL_BOARD_OVERRIDES
    TAVREL_CRYSTAL_HZ TAVREL_CRYSTAL_LOAD_PF TAVREL_BAND_LOW_HZ TAVREL_BAND_HIGH_HZ
    TAVREL_RASTER_HZ TAVREL_START_HZ)
foreach(v IN LISTS TAVREL_BOARD_OVERRIDES)
  set(${v} "" CACHE STRING "Board profile override (empty: the named profile's value)")
endforeach()

if(NOT TAVREL_BOARD MATCHES "^[a-z0-9][a-z0-9-]*$")
  message(FATAL_ERROR "TAVREL_BOARD '${TAVREL_BOARD}': a board name is lower-case letters, "
                      "digits and '-' (24mhz-9khz, 25mhz-9khz, 27mhz-9khz, 25mhz-10khz)")
endif()
set(TAVREL_BOARD_DEFINITIONS "TAVREL_BOARD=\"${TAVREL_BOARD}\"")
set(TAVREL_BOARD_CMAKE_ARGS "-DTAVREL_BOARD=${TAVREL_BOARD}")
foreach(v IN LISTS TAVREL_BOARD_OVERRIDES)
  # Passed on empty too, so that a nested build forgets a cleared override.
  list(APPEND TAVREL_BOARD_CMAKE_ARGS "-D${v}=${${v}}")
  if("${${v}}" STREQUAL "")
    continue()
  endif()
  # A whole number that fits 32 bits, written in decimal without a sign.
  if(NOT "${${v}}" MATCHES "^[0-9]+$" OR "${${v}}" MATCHES "^0[0-9]"
     OR "${${v}}" GREATER 4294967295)
    message(FATAL_ERROR "${v} '${${v}}': not a whole number of hertz or picofarads "
                        "(decimal digits, at most 4294967295)")
  endif()
  list(APPEND TAVREL_BOARD_DEFINITIONS "${v}=${${v}}u")
endforeach()

# The compiler's checks, now: the planner and driver source, syntax only.
function(tavrel_check_board_profile compiler)
  set(args -std=c++17 -fsyntax-only -x c++)
  foreach(inc Core/Inc Drivers/STM32G0xx_HAL_Driver/Inc Drivers/CMSIS/Device/Inc
              Drivers/CMSIS/Core/Inc)
    list(APPEND args -I${PROJECT_SOURCE_DIR}/${inc})
  endforeach()
  foreach(d IN LISTS TAVREL_BOARD_DEFINITIONS)
    list(APPEND args -D${d})
  endforeach()
  execute_process(
    COMMAND ${compiler} ${args} ${PROJECT_SOURCE_DIR}/Core/Src/si5351.cpp
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    string(REGEX MATCHALL "static assertion failed: [^\n]*" refusals "${out}")
    if(refusals)
      list(REMOVE_DUPLICATES refusals)
      string(REPLACE "static assertion failed: " "" refusals "${refusals}")
      string(REPLACE ";" "\n  " refusals "${refusals}")
      message(FATAL_ERROR "Board profile ${TAVREL_BOARD} refused:\n  ${refusals}")
    endif()
    message(FATAL_ERROR "Board profile ${TAVREL_BOARD}: the checks did not compile:\n${out}")
  endif()
endfunction()

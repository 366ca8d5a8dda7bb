# The board profile's configure-time checks alone, in script mode: the same
# cmake/board_profile.cmake the configure includes, with the same compiler.
#   cmake -DSOURCE=... -DCXX=arm-none-eabi-g++ [-DTAVREL_...=...] -P profile_check.cmake
set(PROJECT_SOURCE_DIR ${SOURCE})
include(${SOURCE}/cmake/board_profile.cmake)
tavrel_check_board_profile(${CXX})

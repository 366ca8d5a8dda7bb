# Flags shared by the host and the chip builds. The register values depend on
# exact IEEE arithmetic: no fast-math, no contraction of a*b+c into one op.
set(TAVREL_WARNINGS -Wall -Wextra -Werror)
# The firmware's own code (Core/, Drivers/) is held to more, on the host and
# the target alike: tavrel_strict_warnings() on its targets or sources.
set(TAVREL_STRICT_WARNINGS -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Wold-style-cast)
set(TAVREL_FP_FLAGS -ffp-contract=off -fno-fast-math)
add_compile_options(${TAVREL_WARNINGS} ${TAVREL_FP_FLAGS})

option(TAVREL_SANITIZE "Build host code with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(TAVREL_SANITIZE AND NOT CMAKE_CROSSCOMPILING)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  # Optimised a little, as the sanitizers themselves advise: every access and
  # every operation is still checked, and the emulation the tests make
  # (the board's per-block path is C++ of this tree) runs about twice as
  # fast as unoptimised: a held band walk 1.2 s of CPU instead of 2.5 s,
  # the suite 200 s of CPU instead of 300 s.
  add_compile_options(-O1)
  add_link_options(-fsanitize=address,undefined)
  # Executables at a fixed address: the sanitizers' data for every check
  # (about 600,000 pointers in a test program) is then placed by the linker
  # instead of being relocated at each start, which took a third of the
  # 85 ms a test process needs before its first test (measured with
  # `perf stat` on test_emulator). The suite starts a thousand of them.
  add_compile_options(-fno-pie)
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
endif()

# The stricter warnings on the C++ of a target (TARGET name) or of some
# sources (SOURCES files...) in the calling directory.
function(tavrel_strict_warnings)
  cmake_parse_arguments(S "" "TARGET" "SOURCES" ${ARGN})
  set(strict $<$<COMPILE_LANGUAGE:CXX>:${TAVREL_STRICT_WARNINGS}>)
  if(S_TARGET)
    target_compile_options(${S_TARGET} PRIVATE "${strict}")
  endif()
  if(S_SOURCES)
    set_property(SOURCE ${S_SOURCES} APPEND PROPERTY COMPILE_OPTIONS "${strict}")
  endif()
endfunction()

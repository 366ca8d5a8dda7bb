# Flags shared by the host and the chip builds. The register values depend on
# exact IEEE arithmetic: no fast-math, no contraction of a*b+c into one op.
set(TAVREL_WARNINGS -Wall -Wextra -Werror)
set(TAVREL_FP_FLAGS -ffp-contract=off -fno-fast-math)
add_compile_options(${TAVREL_WARNINGS} ${TAVREL_FP_FLAGS})

option(TAVREL_SANITIZE "Build host code with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(TAVREL_SANITIZE AND NOT CMAKE_CROSSCOMPILING)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

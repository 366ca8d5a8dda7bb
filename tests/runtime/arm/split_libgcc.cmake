# Splits the run-time library into the members that define the routines the
# firmware replaces, with every global they define renamed libgcc_<name>,
# and the rest of the library without those members. The check image links
# both: the originals under their new names next to our routines under the
# real ones, and nothing else that could stand in for ours.
#
#   cmake -DNM=... -DAR=... -DOBJCOPY=... -DLIBGCC=<libgcc.a> -DOUT_DIR=<dir>
#         -DROUTINES=<sym;sym;...> -P split_libgcc.cmake
# Writes OUT_DIR/libgcc_originals.a and OUT_DIR/libgcc_rest.a.
foreach(var NM AR OBJCOPY LIBGCC OUT_DIR ROUTINES)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "split_libgcc: ${var} not set")
  endif()
endforeach()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " cmd "${ARGN}")
    message(FATAL_ERROR "split_libgcc: `${cmd}` failed (${rc}):\n${err}")
  endif()
  set(run_out "${out}" PARENT_SCOPE)
endfunction()

# Which member defines which routine: lines "archive:member:addr T name".
run(${NM} -A -g --defined-only ${LIBGCC})
string(REPLACE "\n" ";" lines "${run_out}")
set(members "")
foreach(sym IN LISTS ROUTINES)
  set(found "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^.*:([^:]+\\.o):[0-9a-fA-F]+ [A-Z] ${sym}$")
      set(found ${CMAKE_MATCH_1})
    endif()
  endforeach()
  if(NOT found)
    message(FATAL_ERROR "split_libgcc: no member of ${LIBGCC} defines ${sym}")
  endif()
  list(APPEND members ${found})
endforeach()
list(REMOVE_DUPLICATES members)

set(work ${OUT_DIR}/libgcc_split)
file(REMOVE_RECURSE ${work})
file(MAKE_DIRECTORY ${work})
execute_process(COMMAND ${AR} x ${LIBGCC} ${members} WORKING_DIRECTORY ${work}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "split_libgcc: cannot extract ${members} from ${LIBGCC}")
endif()

set(renamed "")
foreach(member IN LISTS members)
  run(${NM} -g --defined-only ${work}/${member})
  string(REGEX MATCHALL "[0-9a-fA-F]+ [A-Z] [^\n]+" defs "${run_out}")
  set(args "")
  foreach(def IN LISTS defs)
    string(REGEX REPLACE "^[0-9a-fA-F]+ [A-Z] " "" name "${def}")
    list(APPEND args --redefine-sym ${name}=libgcc_${name})
  endforeach()
  run(${OBJCOPY} ${args} ${work}/${member} ${work}/libgcc_${member})
  list(APPEND renamed ${work}/libgcc_${member})
endforeach()

file(REMOVE ${OUT_DIR}/libgcc_originals.a ${OUT_DIR}/libgcc_rest.a)
run(${AR} rcs ${OUT_DIR}/libgcc_originals.a ${renamed})
file(COPY_FILE ${LIBGCC} ${OUT_DIR}/libgcc_rest.a)
run(${AR} d ${OUT_DIR}/libgcc_rest.a ${members})
run(${NM} -g --defined-only ${OUT_DIR}/libgcc_rest.a)
foreach(sym IN LISTS ROUTINES)
  if(run_out MATCHES " ${sym}\n")
    message(FATAL_ERROR "split_libgcc: ${sym} still defined in libgcc_rest.a")
  endif()
endforeach()

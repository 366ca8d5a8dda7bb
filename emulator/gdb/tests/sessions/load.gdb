# `load` programs flash (whole pages erased, then written) and resets the
# MCU. Another program loaded first leaves flash other than the image (gdb
# compares it with the image's sections itself); the image loaded again
# matches, and continue gives the start-up the command line gives.
#emu-args: --for 1s
#emu-rc: 0
#same-start-up-as: --for 1s
load %OTHER_IMAGE%
compare-sections
#expect: Section \.isr_vector, .*MIS-MATCHED
#expect: Section \.text, .*MIS-MATCHED
load
#expect: Transfer rate
compare-sections
#expect: Section \.isr_vector, .*: matched\.
#expect: Section \.text, .*: matched\.
continue
#expect: exited normally

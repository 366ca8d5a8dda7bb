/* Run-time check image: code and constants only, in the chip's flash
 * window, the table first. The host checker maps its own stack. */
ENTRY(rtcheck_table)

MEMORY
{
  FLASH (rx) : ORIGIN = 0x08000000, LENGTH = 64K
}

SECTIONS
{
  .text :
  {
    KEEP(*(.rtcheck_table))
    *(.text .text.*)
    *(.rodata .rodata.*)
  } > FLASH

  .data :
  {
    *(.data .data.*)
    *(.bss .bss.*)
    *(COMMON)
  } > FLASH

  ASSERT(SIZEOF(.data) == 0, "the run-time check image must not need RAM data")

  /DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) }
}

/* Linker script of the STM32G031x8: 64 KiB flash at 0x08000000, 8 KiB SRAM
 * at 0x20000000. Flash: vector table, code, constants, then the image of the
 * initialised data. SRAM: .data, .bss, the reserved heap, and the stack
 * growing down from the top. */

ENTRY(Reset_Handler)

MEMORY
{
  FLASH (rx) : ORIGIN = 0x08000000, LENGTH = 64K
  RAM   (rw) : ORIGIN = 0x20000000, LENGTH = 8K
}

_estack = ORIGIN(RAM) + LENGTH(RAM);   /* initial SP: top of SRAM */
_Min_Heap_Size = 0x200;                /* reserved, nothing allocates */
_Min_Stack_Size = 0x400;

/* Largest allowed image; the build passes the smallest part's flash size
   with --defsym. Without it, the whole flash of this part. */
PROVIDE(__flash_budget = LENGTH(FLASH));

SECTIONS
{
  /* The core fetches the initial SP and the reset vector from here. */
  .isr_vector ORIGIN(FLASH) :
  {
    KEEP(*(.isr_vector))
  } >FLASH

  .text :
  {
    . = ALIGN(4);
    *(.text .text.*)
    *(.glue_7) *(.glue_7t) *(.vfp11_veneer) *(.v4_bx)
    KEEP(*(.init))
    KEEP(*(.fini))
    . = ALIGN(4);
    _etext = .;
  } >FLASH

  /* Constants, then the static initialiser tables that the reset handler
     runs (.preinit_array first). The tables sit in this read-only section:
     the system defines no initialisers of its own, so they stay empty. */
  .rodata :
  {
    . = ALIGN(4);
    *(.rodata .rodata.*)
    . = ALIGN(4);
    __preinit_array_start = .;
    KEEP(*(.preinit_array*))
    __preinit_array_end = .;
    __init_array_start = .;
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array*))
    __init_array_end = .;
    . = ALIGN(4);
  } >FLASH

  .ARM.extab : { *(.ARM.extab* .gnu.linkonce.armextab.*) } >FLASH
  .ARM.exidx :
  {
    __exidx_start = .;
    *(.ARM.exidx* .gnu.linkonce.armexidx.*)
    __exidx_end = .;
  } >FLASH

  /* Initialised data: runs in SRAM, its image follows the code in flash. */
  _sidata = LOADADDR(.data);
  .data :
  {
    . = ALIGN(4);
    _sdata = .;
    *(.data .data.*)
    . = ALIGN(4);
    _edata = .;
  } >RAM AT> FLASH

  /* End of everything the flash must hold. */
  __flash_image_end = LOADADDR(.data) + SIZEOF(.data);

  .bss (NOLOAD) :
  {
    . = ALIGN(4);
    _sbss = .;
    __bss_start__ = _sbss;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(4);
    _ebss = .;
    __bss_end__ = _ebss;
  } >RAM

  /* Room for the heap and the stack: the link fails when it is not there. */
  ._user_heap_stack (NOLOAD) :
  {
    . = ALIGN(8);
    PROVIDE(end = .);
    PROVIDE(_end = .);
    . = . + _Min_Heap_Size;
    . = . + _Min_Stack_Size;
    . = ALIGN(8);
  } >RAM

  /* main never returns, so static destructors never run. */
  /DISCARD/ :
  {
    *(.fini_array*)
    *(.note.GNU-stack)
  }

  .ARM.attributes 0 : { *(.ARM.attributes) }

  /* The board the image was built for (Core/Src/board_note.cpp): an ELF note
     that no segment loads, so it costs no flash. */
  .note.tavrel.board 0 : { KEEP(*(.note.tavrel.board)) }
}

ASSERT(_ebss + _Min_Heap_Size + _Min_Stack_Size <= _estack,
       "data, bss, heap and stack do not fit in SRAM")
ASSERT(__flash_image_end - ORIGIN(FLASH) <= __flash_budget,
       "firmware image larger than the flash budget")
ASSERT(ORIGIN(FLASH) == ADDR(.isr_vector) && SIZEOF(.isr_vector) == 0xC0,
       "vector table missing from the start of flash")

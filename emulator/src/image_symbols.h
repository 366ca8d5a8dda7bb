// The firmware symbols the emulated board relies on, each checked before it
// is used: an address only when it lies where its job needs it (a variable
// or a bound in SRAM, word-aligned; code in a flash segment), a size only
// when it is an absolute value no larger than the SRAM. What is missing or
// unusable stays std::nullopt, and a warning says what the run cannot tell;
// the run goes on.
#ifndef TAVREL_EMU_IMAGE_SYMBOLS_H
#define TAVREL_EMU_IMAGE_SYMBOLS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "elf_image.h"

namespace tavrel::emu {

struct BoardSymbols {
  // The application's requested frequency in Hz: the address of a uint32_t in SRAM.
  std::optional<uint32_t> frequenza;
  // Initial stack pointer: word-aligned, above the start of SRAM and at most its end.
  std::optional<uint32_t> estack;
  // .data and .bss, each [start, end) in SRAM, word-aligned, start <= end
  // (both bounds of a pair or neither).
  std::optional<uint32_t> sdata;
  std::optional<uint32_t> edata;
  std::optional<uint32_t> sbss;
  std::optional<uint32_t> ebss;
  // The flash image of .data: word-aligned, in flash (or its alias) with
  // room for _edata - _sdata bytes when those are known.
  std::optional<uint32_t> sidata;
  // Reserved sizes in bytes: absolute symbols, at most the SRAM size.
  std::optional<uint32_t> minHeapSize;
  std::optional<uint32_t> minStackSize;
  // What the stack may use: from _ebss + _Min_Heap_Size (rounded up to a
  // word) to _estack; known when all three are and the start is not above
  // _estack.
  std::optional<AddressRange> stackRegion;

  // Code of the handlers the board recognises (base without the Thumb bit,
  // size from the symbol), inside a segment that runs from flash.
  struct Handlers {
    std::optional<AddressRange> errorHandler;    // Error_Handler
    std::optional<AddressRange> hardFault;       // HardFault_Handler
    std::optional<AddressRange> nmi;             // NMI_Handler
    std::optional<AddressRange> defaultHandler;  // Default_Handler
    std::optional<AddressRange> reset;           // Reset_Handler
    std::optional<AddressRange> main;            // main
  } handlers;

  // One line per thing the run cannot tell, naming the image, the symbols
  // and what is wrong with them, e.g. "Tavrel.elf: no symbol frequenza
  // (stripped image?): the requested frequency is unknown".
  std::vector<std::string> warnings;

  // Checks against the image's own memory layout.
  static BoardSymbols resolve(const ElfImage &image);
};

}  // namespace tavrel::emu

#endif  // TAVREL_EMU_IMAGE_SYMBOLS_H

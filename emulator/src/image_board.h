// The board an image was built for, from its note (owner "Tavrel", type 1,
// section .note.tavrel.board; written by Core/Src/board_note.cpp, layout in
// docs/hardware.md): the crystal the firmware plans with and the band it
// walks. Images built before the note existed have none.
#ifndef TAVREL_EMU_IMAGE_BOARD_H
#define TAVREL_EMU_IMAGE_BOARD_H

#include <cstdint>
#include <optional>
#include <string>

#include "elf_image.h"

namespace tavrel::emu {

struct ImageBoard {
  std::string name;  // the named profile it was built from
  uint32_t crystalHz = 0;
  uint32_t crystalLoadPf = 0;
  uint32_t bandLowHz = 0;
  uint32_t bandHighHz = 0;
  uint32_t rasterHz = 0;
  uint32_t startHz = 0;
};

// The image's board note; nullopt when it has none. Throws ImageError for a
// board note that is not version 1 of the layout or is cut short.
std::optional<ImageBoard> imageBoard(const ElfImage &image);

// The crystal a board without a note has: the one the firmware assumed
// before images carried their board.
constexpr uint32_t kDefaultCrystalHz = 24000000u;

// The board's band for an image without a note: what every image was built
// for before images carried their board (585-1800 kHz on 9 kHz, from
// 1359 kHz, 24 MHz, 10 pF).
ImageBoard imageBoardOrEarlier(const ElfImage &image);

}  // namespace tavrel::emu

#endif  // TAVREL_EMU_IMAGE_BOARD_H

/*
 * Finds the board note among an ELF image's notes and decodes its little-endian words and padded
 * name into an ImageBoard, throwing ImageError when the layout does not fit. An image without such
 * a note yields nullopt, or fixed values through imageBoardOrEarlier().
 */
#include "image_board.h"

#include <cstring>

namespace tavrel::emu {

namespace {

constexpr uint32_t kBoardNoteType = 1u;
constexpr uint32_t kBoardNoteVersion = 1u;
constexpr std::size_t kWords = 7;       // version, crystal, load, low, high, raster, start
constexpr std::size_t kNameBytes = 24;  // zero-padded

// The caller checks the size first. Bytes 00 36 6E 01 give 0x016E3600, 24000000.
uint32_t word(const std::vector<uint8_t> &d, std::size_t i) {
  return uint32_t{d[4 * i]} | uint32_t{d[4 * i + 1]} << 8 | uint32_t{d[4 * i + 2]} << 16 |
         uint32_t{d[4 * i + 3]} << 24;
}

}  // namespace

std::optional<ImageBoard> imageBoard(const ElfImage &image) {
  for (const ElfNote &n : image.notes()) {
    if (n.owner != "Tavrel" || n.type != kBoardNoteType) continue;
    const std::string where = image.name() + ": the board note (" + n.section + ")";
    // The size test comes first, so word() never reads past a short note.
    if (n.desc.size() < 4 || word(n.desc, 0) != kBoardNoteVersion) {
      throw ImageError(where + " is not version 1 of its layout; this tool reads version 1");
    }
    // 7 * 4 + 24 = 52 bytes; a longer note passes and its tail is ignored.
    if (n.desc.size() < kWords * 4 + kNameBytes) {
      throw ImageError(where + " holds " + std::to_string(n.desc.size()) +
                       " bytes, version 1 has " + std::to_string(kWords * 4 + kNameBytes));
    }
    ImageBoard b;
    b.crystalHz = word(n.desc, 1);
    b.crystalLoadPf = word(n.desc, 2);
    b.bandLowHz = word(n.desc, 3);
    b.bandHighHz = word(n.desc, 4);
    b.rasterHz = word(n.desc, 5);
    b.startHz = word(n.desc, 6);
    const char *name = reinterpret_cast<const char *>(n.desc.data() + kWords * 4);
    // A name filling all 24 bytes has no terminating zero, hence the bound.
    b.name.assign(name, strnlen(name, kNameBytes));
    return b;
  }
  return std::nullopt;
}

// Only a missing note gets these values; a malformed one still throws.
ImageBoard imageBoardOrEarlier(const ElfImage &image) {
  if (std::optional<ImageBoard> b = imageBoard(image)) return *b;
  ImageBoard earlier;
  earlier.crystalHz = kDefaultCrystalHz;
  earlier.crystalLoadPf = 10;
  earlier.bandLowHz = 585000;
  earlier.bandHighHz = 1800000;
  earlier.rasterHz = 9000;
  earlier.startHz = 1359000;
  return earlier;
}

}  // namespace tavrel::emu

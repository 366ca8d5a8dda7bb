// The board the image was built for, as an ELF note that costs no flash:
// the linker script keeps the section outside every loaded segment, so the
// .bin and .hex carry nothing of it. Tools read it from Tavrel.elf
// (`readelf -n` shows it as owner "Tavrel", type 1; layout in
// docs/hardware.md): the emulated board takes its crystal from it, the plan
// tool plans with it.
#include <cstdint>

#include "board_profile.h"

namespace {

constexpr char NOTE_OWNER[] = "Tavrel";
constexpr uint32_t NOTE_OWNER_LENGTH = sizeof NOTE_OWNER;  // with its zero
constexpr uint32_t NOTE_OWNER_SIZE = 8u;                   // padded to 4 bytes
constexpr uint32_t NOTE_TYPE_BOARD = 1u;
constexpr uint32_t NOTE_BOARD_VERSION = 1u;

struct BoardNote_t {
  // ELF note header.
  uint32_t ownerSize;
  uint32_t descSize;
  uint32_t type;
  char owner[NOTE_OWNER_SIZE];
  // Description: version 1, little-endian 32-bit words, then the name.
  uint32_t version;
  uint32_t crystalHz;
  uint32_t crystalLoadPf;
  uint32_t bandLowHz;
  uint32_t bandHighHz;
  uint32_t rasterHz;
  uint32_t startHz;
  char name[BOARD_NAME_MAX + 1u];  // the named profile it started from, zero-padded
};
constexpr uint32_t NOTE_HEADER_SIZE = 3u * sizeof(uint32_t) + NOTE_OWNER_SIZE;
static_assert(sizeof(BoardNote_t) % 4u == 0u, "a note's description is padded to 4 bytes");

constexpr BoardNote_t boardNote(const BoardProfile_t &p) {
  BoardNote_t n{};
  n.ownerSize = NOTE_OWNER_LENGTH;
  n.descSize = static_cast<uint32_t>(sizeof(BoardNote_t)) - NOTE_HEADER_SIZE;
  n.type = NOTE_TYPE_BOARD;
  for (uint32_t i = 0u; i < NOTE_OWNER_LENGTH; ++i) {
    n.owner[i] = NOTE_OWNER[i];
  }
  n.version = NOTE_BOARD_VERSION;
  n.crystalHz = p.crystalHz;
  n.crystalLoadPf = p.crystalLoadPf;
  n.bandLowHz = p.bandLowHz;
  n.bandHighHz = p.bandHighHz;
  n.rasterHz = p.rasterHz;
  n.startHz = p.startHz;
  for (uint32_t i = 0u; i < BOARD_NAME_MAX && p.name[i] != '\0'; ++i) {
    n.name[i] = p.name[i];
  }
  return n;
}

}  // namespace

// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables): it is const
extern "C" __attribute__((section(".note.tavrel.board,\"\",%note @"), used, aligned(4)))
const BoardNote_t tavrel_board_note = boardNote(BOARD_PROFILE);

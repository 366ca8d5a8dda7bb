// Little-endian words in host byte buffers, and the hex form every message uses.
#ifndef TAVREL_EMU_BYTES_H
#define TAVREL_EMU_BYTES_H

#include <cstdint>
#include <cstdio>
#include <string>

namespace tavrel::emu {

inline uint32_t le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline void putLe32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

inline std::string hex32(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", v);
  return b;
}

}  // namespace tavrel::emu

#endif  // TAVREL_EMU_BYTES_H

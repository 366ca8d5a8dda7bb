// The debugger's access to the board between slices: registers, memory as
// the core sees it, and flash programming.
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>

#include "board.h"
#include "device_extra.h"
#include "stm32g031xx.h"

namespace tavrel::emu {
namespace {

constexpr uint32_t kFlashSize = FLASH_SIZE_G031X8;

// Where `address` lies in flash (its own address or the boot alias), as an
// offset; nullopt elsewhere.
std::optional<uint32_t> flashOffset(uint32_t address) {
  if (address >= FLASH_BASE && address - FLASH_BASE < kFlashSize) return address - FLASH_BASE;
  if (address - extra::kFlashAliasBase < kFlashSize) return address - extra::kFlashAliasBase;
  return std::nullopt;
}

}  // namespace

std::vector<BusWindow> Board::registerWindows() {
  return std::vector<BusWindow>(BusMap::windows().begin(), BusMap::windows().end());
}

void Board::setReg(int ucReg, uint32_t value) {
  cpu_.writeRegs(&ucReg, &value, 1);
  markChanged();
}

// One aligned word of the register windows, read (write == nullptr) or
// written as the core would; nullopt where no model answers.
std::optional<uint32_t> Board::debugRegister(uint32_t address, const uint32_t *write) {
  const BusMap::Region *r = machine_.route(address);
  if (r == nullptr || r->periph == nullptr) return std::nullopt;
  if (r->clocked && !r->clocked()) return 0u;  // a block without its clock reads 0
  const uint32_t off = address - r->base;
  uint32_t v = 0;
  if (write != nullptr) {
    markChanged();
    (void)r->periph->write(off, 4, *write, now_);
  } else {
    (void)r->periph->read(off, 4, v, now_);
    if (!r->periph->readHasNoSideEffect(off)) markChanged();
  }
  afterRegisterAccess();
  return v;
}

std::size_t Board::debugRead(uint32_t address, uint8_t *out, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    const uint32_t a = address + static_cast<uint32_t>(i);
    if (Cpu::inSram(a, 1)) {
      out[i++] = cpu_.sram()[a - Cpu::sramBase()];
    } else if (const std::optional<uint32_t> f = flashOffset(a)) {
      out[i++] = cpu_.flash()[*f];
    } else {
      const uint32_t word = a & ~3u;
      const std::optional<uint32_t> v = debugRegister(word, nullptr);
      if (!v) break;
      for (uint32_t b = a - word; b < 4 && i < n; ++b)
        out[i++] = static_cast<uint8_t>(*v >> (8 * b));
    }
    if (a == 0xFFFFFFFFu) break;
  }
  return i;
}

std::size_t Board::debugWrite(uint32_t address, const uint8_t *data, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    const uint32_t a = address + static_cast<uint32_t>(i);
    if (Cpu::inSram(a, 1)) {
      cpu_.sram()[a - Cpu::sramBase()] = data[i++];
      cpu_.forgetCode(a & ~1u, (a & ~1u) + 2);
      period_.forget();
      markChanged();
      idle_.ramChanged();
    } else if (flashOffset(a)) {
      break;  // flash is written by `load` (eraseFlash, writeFlash)
    } else {
      // Registers take whole words: the bytes not given are read first.
      const uint32_t word = a & ~3u;
      std::optional<uint32_t> v = debugRegister(word, nullptr);
      if (!v) break;
      uint32_t w = *v;
      for (uint32_t b = a - word; b < 4 && i < n; ++b, ++i) {
        w = (w & ~(0xFFu << (8 * b))) | (static_cast<uint32_t>(data[i]) << (8 * b));
      }
      debugRegister(word, &w);
    }
    if (a == 0xFFFFFFFFu) break;
  }
  return i;
}

bool Board::eraseFlash(uint32_t address, uint32_t length) {
  const std::optional<uint32_t> f = flashOffset(address);
  if (!f || *f % extra::kFlashPageSize != 0 || length % extra::kFlashPageSize != 0 ||
      length > kFlashSize - *f)
    return false;
  std::fill_n(cpu_.flash().begin() + *f, length, 0xFFu);
  cpu_.forgetCode(FLASH_BASE + *f, FLASH_BASE + *f + length);
  idle_.forgetCode();
  period_.forget();
  markChanged();
  return true;
}

bool Board::writeFlash(uint32_t address, const uint8_t *data, std::size_t n) {
  const std::optional<uint32_t> f = flashOffset(address);
  if (!f || n > kFlashSize - *f) return false;
  std::memcpy(cpu_.flash().data() + *f, data, n);
  cpu_.forgetCode(FLASH_BASE + *f, static_cast<uint32_t>(FLASH_BASE + *f + n));
  idle_.forgetCode();
  period_.forget();
  markChanged();
  return true;
}

}  // namespace tavrel::emu

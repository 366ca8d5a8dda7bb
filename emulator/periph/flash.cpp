/*
 * Models a single register, ACR: a read returns the stored word, and a write merges in the
 * writable bits, reports doubtful settings and stores the result. The write path compares the old
 * and new words, so the debug note and the count of cache resets depend on a change of their bits.
 * Any other offset makes both accessors return false.
 */
#include "flash.h"

#include "device_extra.h"
#include "stm32g031xx.h"

namespace tavrel::emu {

namespace {
constexpr uint32_t kAcrWritable = FLASH_ACR_LATENCY_Msk | FLASH_ACR_PRFTEN | FLASH_ACR_ICEN |
                                  FLASH_ACR_ICRST | FLASH_ACR_DBG_SWEN;
}

Flash::Flash() : RegisterBlock("FLASH", FLASH_R_BASE, FLASH_R_SIZE, false) { reset(); }

void Flash::reset() {
  acr_ = FLASH_ACR_RESET;
  icacheResets_ = 0;
}

uint32_t Flash::latency() const { return (acr_ & FLASH_ACR_LATENCY_Msk) >> FLASH_ACR_LATENCY_Pos; }
bool Flash::prefetchOn() const { return (acr_ & FLASH_ACR_PRFTEN) != 0; }
bool Flash::icacheOn() const { return (acr_ & FLASH_ACR_ICEN) != 0; }
bool Flash::debugEnabled() const { return (acr_ & FLASH_ACR_DBG_SWEN) != 0; }

bool Flash::readWord(uint32_t offset, uint32_t &value, uint64_t) {
  if (offset != FLASH_ACR_OFFSET) {
    return false;
  }
  value = acr_;
  return true;
}

bool Flash::writeWord(uint32_t offset, uint32_t value, uint32_t lanes, uint64_t now) {
  if (offset != FLASH_ACR_OFFSET) {
    return false;
  }
  const uint32_t old = acr_;
  uint32_t v = merge(acr_, value, lanes, kAcrWritable);
  // Only noted: v is still stored below, so latency() will report the reserved value.
  if (((v & FLASH_ACR_LATENCY_Msk) >> FLASH_ACR_LATENCY_Pos) > FLASH_ACR_LATENCY_MAX) {
    note(now, "FLASH: ACR.LATENCY set to a reserved value");
  }
  if ((old & FLASH_ACR_DBG_SWEN) != 0 && (v & FLASH_ACR_DBG_SWEN) == 0) {
    note(now, "FLASH: ACR.DBG_SWEN cleared; the debug port is cut off");
  }
  if ((v & FLASH_ACR_ICRST) != 0) {
    // The cache reset takes effect at once; it is only allowed with the cache off.
    if ((v & FLASH_ACR_ICEN) != 0) {
      note(now, "FLASH: ACR.ICRST set while the instruction cache is on");
    } else if ((old & FLASH_ACR_ICRST) == 0) {
      // ICRST stays set in acr_, so only a 0 to 1 change counts and rewriting the same word adds
      // nothing.
      ++icacheResets_;
    }
  }
  acr_ = v | FLASH_ACR_RESERVED_10;
  return true;
}

}  // namespace tavrel::emu

// Flash interface registers of the STM32G031: only ACR (wait states,
// prefetch, instruction cache, debug enable) is modelled.
#ifndef TAVREL_EMU_FLASH_H
#define TAVREL_EMU_FLASH_H

#include <cstdint>

#include "register_block.h"

namespace tavrel::emu {

class Flash : public RegisterBlock {
 public:
  Flash();

  void reset() override;

  uint32_t latency() const;
  bool prefetchOn() const;
  bool icacheOn() const;
  bool debugEnabled() const;
  uint32_t icacheResets() const { return icacheResets_; }

 protected:
  bool readWord(uint32_t offset, uint32_t &value, uint64_t now) override;
  bool writeWord(uint32_t offset, uint32_t value, uint32_t lanes, uint64_t now) override;

 private:
  uint32_t acr_ = 0;
  uint32_t icacheResets_ = 0;
};

}  // namespace tavrel::emu

#endif  // TAVREL_EMU_FLASH_H

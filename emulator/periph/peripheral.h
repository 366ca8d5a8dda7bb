// A memory-mapped peripheral of the emulated STM32G031, modelled at register
// level. Time is the core's cycle counter (HCLK, 16 MHz after reset).
#ifndef TAVREL_EMU_PERIPHERAL_H
#define TAVREL_EMU_PERIPHERAL_H

#include <cstdint>
#include <limits>

namespace tavrel::emu {

constexpr uint64_t kNoEvent = std::numeric_limits<uint64_t>::max();

enum class Access {
  Ok,          // modelled register, access done
  Unmodelled,  // inside the block but not a register the model knows; reported by the board
};

class Peripheral {
 public:
  virtual ~Peripheral() = default;
  virtual const char *name() const = 0;
  virtual uint32_t base() const = 0;
  virtual uint32_t size() const = 0;

  // Register access; `offset` is from base(), `width` is 1, 2 or 4 bytes.
  // `now` is the current core cycle; the model has been advanced to it.
  virtual Access read(uint32_t offset, unsigned width, uint32_t &value, uint64_t now) = 0;
  virtual Access write(uint32_t offset, unsigned width, uint32_t value, uint64_t now) = 0;

  // Cycle of the next internal change (a byte finishing on the bus, a
  // regulator settling, the SysTick counter reaching zero); kNoEvent if none.
  virtual uint64_t nextEvent() const { return kNoEvent; }
  // Carry out every internal change due at or before `now`.
  virtual void advance(uint64_t now) { (void)now; }

  // True when reading `offset` changes nothing in the peripheral, so a
  // polling loop that only reads it cannot see a new value before
  // nextEvent(). Reads with side effects (RXDR, SysTick CTRL's COUNTFLAG)
  // answer false.
  virtual bool readHasNoSideEffect(uint32_t offset) const {
    (void)offset;
    return true;
  }

  // Back to the reset values.
  virtual void reset() = 0;
};

}  // namespace tavrel::emu

#endif  // TAVREL_EMU_PERIPHERAL_H

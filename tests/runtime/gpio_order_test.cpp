// A platform promise only the target shows: HAL_GPIO_Init writes a pin's
// mode last, so that a pin becomes an output or takes its alternate function
// only once its output type, speed, pull and function are in place (an I2C
// pin switched to its function before it is open-drain would drive the bus
// high against the chip for a moment). The host's register blocks are plain
// memory and keep no order, so the image's own HAL_GPIO_Init runs here on
// the emulated Cortex-M0+ with every write to the GPIO ports logged; the
// writes are replayed on the port's registers, and no pin may change mode
// while one of its other fields still differs from what it ends with.
//
// The port's registers before and after each call are the fact sheet's
// layout written out as numbers: MODER 0x00 and OSPEEDR 0x08 and PUPDR 0x0C
// two bits a pin, OTYPER 0x04 one bit, AFRL 0x20 / AFRH 0x24 four bits a pin;
// port A's reset values MODER 0xEBFF_FFFF, OSPEEDR 0x0C00_0000, PUPDR
// 0x2400_0000; PA11/PA12 as I2C2 pins: MODER 23:22 and 25:24 = 10, OTYPER
// 11 and 12 set, AFRH 0x0006_6000.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "image_on_engine.h"
#include "stm32g0xx_hal.h"

#ifndef TAVREL_FIRMWARE_ELF
#error "TAVREL_FIRMWARE_ELF must name the firmware image"
#endif

namespace {

using namespace tavrel::test;

constexpr uint32_t kPortsBase = 0x50000000u;  // GPIOA; B, C, D and F follow
constexpr uint32_t kPortsSize = 8u * 1024u;
constexpr uint32_t kPortSize = 0x400u;
constexpr uint32_t kReturn = kSramBase + 0x100u;  // where the call comes back to
constexpr uint32_t kInitRecord = kSramBase;       // the GPIO_InitTypeDef

// The registers of one port HAL_GPIO_Init sets.
struct Port {
  uint32_t moder, otyper, ospeedr, pupdr, afrl, afrh;
};
enum Offset : uint32_t {
  kModer = 0x00,
  kOtyper = 0x04,
  kOspeedr = 0x08,
  kPupdr = 0x0C,
  kAfrl = 0x20,
  kAfrh = 0x24
};

std::map<uint32_t, uint32_t> asMap(const Port &p) {
  return {{kModer, p.moder}, {kOtyper, p.otyper}, {kOspeedr, p.ospeedr},
          {kPupdr, p.pupdr}, {kAfrl, p.afrl},     {kAfrh, p.afrh}};
}

uint32_t field(uint32_t reg, uint32_t pin, uint32_t width) {
  return (reg >> (pin * width)) & ((1u << width) - 1u);
}

struct Case {
  const char *name;
  uint32_t port;  // base address
  GPIO_InitTypeDef init;
  Port before;
  Port after;  // from the fact sheet's layout
};
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

struct Write {
  uint32_t offset;
  uint32_t value;
};

// Runs the image's HAL_GPIO_Init(port, &init) with the port's registers at
// `before`; the writes to the ports in order, and the port's registers after.
struct InitRun {
  std::vector<Write> writes;
  std::map<uint32_t, uint32_t> after;
  std::string error;
};

void onWrite(uc_engine *, uc_mem_type, uint64_t address, int size, int64_t value, void *user) {
  auto &run = *static_cast<InitRun *>(user);
  if (size != 4) {
    run.error += "a " + std::to_string(size) + "-byte write to a port; ";
  }
  run.writes.push_back(
      {static_cast<uint32_t>(address - kPortsBase) % kPortSize, static_cast<uint32_t>(value)});
}

InitRun runGpioInit(const Case &c) {
  InitRun run;
  static const tavrel::emu::ElfImage image = tavrel::emu::ElfImage::load(TAVREL_FIRMWARE_ELF);
  tavrel::emu::Engine engine = tavrel::emu::openCortexM0();
  uc_engine *uc = engine.get();
  EXPECT_EQ(mapImage(uc, image), "");
  EXPECT_EQ(uc_mem_map(uc, kPortsBase, kPortsSize, UC_PROT_READ | UC_PROT_WRITE), UC_ERR_OK);
  for (const auto &[offset, value] : asMap(c.before)) {
    EXPECT_EQ(uc_mem_write(uc, c.port + offset, &value, 4), UC_ERR_OK);
  }
  static_assert(sizeof(GPIO_InitTypeDef) == 5 * sizeof(uint32_t), "five words, as on the target");
  EXPECT_EQ(uc_mem_write(uc, kInitRecord, &c.init, sizeof c.init), UC_ERR_OK);
  uc_hook hook{};
  EXPECT_EQ(uc_hook_add(uc, &hook, UC_HOOK_MEM_WRITE, reinterpret_cast<void *>(&onWrite), &run,
                        kPortsBase, kPortsBase + kPortsSize - 1u),
            UC_ERR_OK);
  uint32_t r0 = c.port, r1 = kInitRecord, sp = kSramTop, lr = kReturn | kThumbBit;
  uc_reg_write(uc, UC_ARM_REG_R0, &r0);
  uc_reg_write(uc, UC_ARM_REG_R1, &r1);
  uc_reg_write(uc, UC_ARM_REG_SP, &sp);
  uc_reg_write(uc, UC_ARM_REG_LR, &lr);
  const uint32_t entry = image.require("HAL_GPIO_Init").value | kThumbBit;
  if (uc_emu_start(uc, entry, kReturn, 0, 4000) != UC_ERR_OK) {
    run.error += "the call faulted; ";
  }
  uint32_t pc = 0u;
  uc_reg_read(uc, UC_ARM_REG_PC, &pc);
  if (pc != kReturn) {
    run.error += "did not return within 4000 instructions; ";
  }
  for (const auto &[offset, unused] : asMap(c.before)) {
    (void)unused;
    uint32_t v = 0u;
    uc_mem_read(uc, c.port + offset, &v, 4);
    run.after[offset] = v;
  }
  return run;
}

class GpioInitOrder : public ::testing::TestWithParam<Case> {};

TEST_P(GpioInitOrder, NoPinChangesModeBeforeItsOtherSettingsAreInPlace) {
  const Case &c = GetParam();
  const InitRun run = runGpioInit(c);
  ASSERT_EQ(run.error, "");
  ASSERT_EQ(run.after, asMap(c.after)) << "the port's registers after the call";
  std::map<uint32_t, uint32_t> regs = asMap(c.before);
  const auto &done = run.after;
  std::ostringstream early;
  unsigned modeChanges = 0;
  for (const Write &w : run.writes) {
    ASSERT_EQ(regs.count(w.offset), 1u) << "a write to port offset 0x" << std::hex << w.offset;
    if (w.offset == kModer) {
      for (uint32_t pin = 0; pin < 16u; ++pin) {
        if (field(w.value, pin, 2) == field(regs[kModer], pin, 2)) {
          continue;
        }
        ++modeChanges;
        const uint32_t afr = pin < 8u ? kAfrl : kAfrh;
        const struct {
          const char *name;
          bool inPlace;
        } settings[] = {
            {"OTYPER", field(regs[kOtyper], pin, 1) == field(done.at(kOtyper), pin, 1)},
            {"OSPEEDR", field(regs[kOspeedr], pin, 2) == field(done.at(kOspeedr), pin, 2)},
            {"PUPDR", field(regs[kPupdr], pin, 2) == field(done.at(kPupdr), pin, 2)},
            {"AFR", field(regs[afr], pin % 8u, 4) == field(done.at(afr), pin % 8u, 4)},
        };
        for (const auto &s : settings) {
          if (!s.inPlace) early << "pin " << pin << " changed mode before its " << s.name << "; ";
        }
      }
    }
    regs[w.offset] = w.value;
  }
  EXPECT_EQ(early.str(), "");
  EXPECT_EQ(modeChanges, static_cast<unsigned>(__builtin_popcount(c.init.Pin)))
      << "each pin changes mode once";
}

constexpr Port kPortAReset{0xEBFFFFFFu, 0u, 0x0C000000u, 0x24000000u, 0u, 0u};
constexpr uint32_t kAf1 = 1u;
constexpr uint16_t kPin2 = 1u << 2;
constexpr uint16_t kPin5 = 1u << 5;

const Case kCases[] = {
    // The firmware's I2C2 pins from reset: their type and function change.
    {"i2c_pins_af6_open_drain_from_reset",
     kPortsBase,
     {GPIO_PIN_11 | GPIO_PIN_12, GPIO_MODE_AF_OD, GPIO_NOPULL, GPIO_SPEED_FREQ_LOW, GPIO_AF6_I2C2},
     kPortAReset,
     {0xEABFFFFFu, 0x00001800u, 0x0C000000u, 0x24000000u, 0u, 0x00066000u}},
    // PA5 from an open-drain AF7 pin with pull-up to a fast push-pull output
    // with pull-down: its type, speed and pull all change (AFRL stays).
    {"af_open_drain_pin_to_fast_output_pulled_down",
     kPortsBase,
     {kPin5, GPIO_MODE_OUTPUT_PP, GPIO_PULLDOWN, GPIO_SPEED_FREQ_VERY_HIGH, 0u},
     {0xEBFFFBFFu, 0x00000020u, 0x0C000000u, 0x24000400u, 0x00700000u, 0u},
     {0xEBFFF7FFu, 0u, 0x0C000C00u, 0x24000800u, 0x00700000u, 0u}},
    // PA2 from analog (open-drain type and AF15 left over) to AF1 push-pull
    // with pull-up: a function in AFRL.
    {"analog_pin_to_af1_push_pull_pulled_up",
     kPortsBase,
     {kPin2, GPIO_MODE_AF_PP, GPIO_PULLUP, GPIO_SPEED_FREQ_MEDIUM, kAf1},
     {0xEBFFFFFFu, 0x00000004u, 0x0C000000u, 0x24000000u, 0x00000F00u, 0u},
     {0xEBFFFFEFu, 0u, 0x0C000010u, 0x24000010u, 0x00000100u, 0u}},
    // The firmware's button: PC14 from reset (analog) to input, pulled down.
    {"button_input_pulled_down_from_reset",
     kPortsBase + 2u * kPortSize,
     {GPIO_PIN_14, GPIO_MODE_INPUT, GPIO_PULLDOWN, GPIO_SPEED_FREQ_LOW, 0u},
     {0xFFFFFFFFu, 0u, 0u, 0u, 0u, 0u},
     {0xCFFFFFFFu, 0u, 0u, 0x20000000u, 0u, 0u}},
};

INSTANTIATE_TEST_SUITE_P(Platform, GpioInitOrder, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

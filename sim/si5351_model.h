// Register-level model of the Si5351 clock generator as an I2C bus device.
// The same model serves as the host tests' bus device and as the device on
// the emulated I2C2 bus. It keeps the 256-byte register file, logs every bus
// transaction, can inject bus faults and decodes PLL and output settings back
// into frequencies.
//
// Power-on state: an unprogrammed part that holds its outputs off --
// register 3 (output enable, active low) = 0xFF, the CLK0..CLK7 control
// registers 16..23 = 0x80 (powered down), every other register 0.
#ifndef TAVREL_SIM_SI5351_MODEL_H
#define TAVREL_SIM_SI5351_MODEL_H

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "i2c_device.h"

namespace tavrel::sim {

// Fault injection.
struct Si5351Fault {
  enum class Kind { None, Absent, NackAt, NackFrom, NackReg } kind = Kind::None;
  uint32_t n = 0;   // NackAt / NackFrom: 1-based number of the data transfer
  uint8_t reg = 0;  // NackReg
};
// A *data transfer* is a transaction (START..STOP) in which the master sent
// at least one byte after the address (register writes and register reads; a
// read's write phase + repeated START + read phase is ONE transfer).
// Address-only transactions are *probes* (logged, never counted).
// Absent: every address byte is NACKed.
// NackAt(n): the n-th data transfer is NACKed at its first byte (the register
// number), all else normal.
// NackFrom(n): the n-th data transfer is NACKed at its first byte and from
// then on every address byte (probes included) is NACKed (a chip that went
// silent).
// NackReg(r): every data transfer whose register number is r is NACKed at
// that byte.
// A NACKed byte changes no register.

// One logged bus transaction.
struct Si5351Transfer {
  enum class Kind { Probe, Write, Read } kind;
  uint64_t timeNs;            // time source value at START
  uint32_t number;            // data-transfer number (1-based); 0 for probes
  bool acked;                 // every byte of the transaction was ACKed
  uint8_t reg;                // register number (first byte), 0 for probes
  std::vector<uint8_t> data;  // bytes written after the register number, or bytes read
};

// What CLKn puts out, decoded from the registers.
struct ClockOutput {
  bool running;      // enabled in reg 3, not powered down, source = own Multisynth
                     // (or crystal), feeding PLL ratio in range and VCO 600-900 MHz,
                     // Multisynth ratio valid
  double hz;         // output frequency (computed also when not running if
                     // decodable, else 0)
  bool inverted;     // control bit 4
  bool enabled;      // reg 3 bit n clear
  bool poweredDown;  // control bit 7
  int pll;           // 0 = A, 1 = B (control bit 5)
  double msRatio;    // Multisynth ratio (4 in divide-by-4 mode)
  unsigned rDiv;     // 1..128
};

// A PLL decoded from its parameter block (26 for A, 34 for B).
// ratio = (P1 + 512 + P2/P3) / 128; hz = crystal * ratio; both 0 when P3 = 0.
// inRange: 15 <= ratio <= 90 and 600 MHz <= hz <= 900 MHz.
// resets: PLL resets requested through register 177 since power-on.
struct PllState {
  double ratio;
  double hz;
  bool inRange;
  uint32_t p1, p2, p3;
  uint32_t resets;
};

class Si5351Model : public I2cDevice {
 public:
  explicit Si5351Model(uint32_t crystalHz = 24000000, uint8_t address7 = 0x60);

  // I2cDevice.
  uint8_t address() const override;
  bool start(bool read) override;
  bool write(uint8_t byte) override;
  uint8_t read(bool ack) override;
  void stop() override;

  // Registers to power-on values, log cleared, counters 0 (fault kept).
  void powerOn();
  void setFault(const Si5351Fault &fault);
  // Time stamps for the log, in ns; the default source returns 0.
  void setTimeSource(std::function<uint64_t()> source);
  // Called at each STOP with the transaction just ended.
  void setTransferListener(std::function<void(const Si5351Transfer &)> listener);

  uint8_t reg(uint8_t r) const;
  const std::array<uint8_t, 256> &registers() const;
  // Test back door: sets a register without a bus transaction, not logged.
  void setReg(uint8_t r, uint8_t v);

  const std::vector<Si5351Transfer> &log() const;
  void clearLog();
  uint32_t dataTransfers() const;
  uint32_t probes() const;

  PllState pll(int index) const;    // 0 = A, 1 = B
  ClockOutput clock(int n) const;   // n = 0..7 (6, 7 may report not running)

  uint32_t crystalHz() const { return crystalHz_; }

 private:
  uint32_t crystalHz_;
  uint8_t address7_;
  std::array<uint8_t, 256> regs_{};
  Si5351Fault fault_{};
  std::function<uint64_t()> time_;
  std::function<void(const Si5351Transfer &)> listener_;
  std::vector<Si5351Transfer> log_;
  uint32_t dataTransfers_ = 0;
  uint32_t probes_ = 0;
  uint32_t resets_[2] = {0, 0};
  bool silent_ = false;  // NackFrom has struck: every address is NACKed

  // Current transaction.
  bool inTransaction_ = false;
  bool haveCurrent_ = false;
  Si5351Transfer current_{};
  bool nextIsRegister_ = false;  // next written byte is the register number
  bool nackRest_ = false;        // a byte was NACKed; NACK everything until STOP
  uint8_t pointer_ = 0;          // register address pointer (auto-increment)
};

// Parse a fault from text, for the emulator's command line: "absent",
// "nack-at=N", "nack-from=N", "nack-reg=R" (R decimal or 0x hex).
// Returns false on bad text.
bool parseSi5351Fault(const std::string &text, Si5351Fault &out);

}  // namespace tavrel::sim

#endif  // TAVREL_SIM_SI5351_MODEL_H

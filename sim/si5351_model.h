// Register-level model of the Si5351 clock generator as an I2C bus device.
// The same model serves as the host tests' bus device and as the device on
// the emulated I2C2 bus. It keeps the 256-byte register file, logs every bus
// transaction, injects the bus faults of si5351_faults.h and decodes its
// registers with si5351_decode.h.
//
// Power-on state: an unprogrammed part that holds its outputs off --
// register 3 (output enable, active low) = 0xFF, the CLK0..CLK7 control
// registers 16..23 = 0x80 (powered down), every other register 0.
#ifndef TAVREL_SIM_SI5351_MODEL_H
#define TAVREL_SIM_SI5351_MODEL_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "i2c_device.h"
#include "si5351_decode.h"
#include "si5351_faults.h"
#include "si5351_registers.h"

namespace tavrel::sim {

// One logged bus transaction.
struct Si5351Transfer {
  enum class Kind { Probe, Write, Read } kind;
  uint64_t timeNs;            // time source value at START
  uint32_t transaction;       // transaction number (1-based), probes included
  uint32_t number;            // data-transfer number (1-based); 0 for probes
  bool acked;                 // every byte of the transaction was ACKed
  uint8_t reg;                // register number (first byte), 0 for probes
  std::vector<uint8_t> data;  // bytes written after the register number, or bytes read
                              // (as the master received them)
};

class Si5351Model : public I2cDevice {
 public:
  explicit Si5351Model(uint32_t crystalHz = 24000000, uint8_t address7 = 0x60);

  // I2cDevice. A repeated START continues the transfer only as the read
  // phase after a bare register number; any other repeated START logs the
  // transfer so far and begins a new one.
  uint8_t address() const override;
  bool start(bool read) override;
  bool write(uint8_t byte) override;
  uint8_t read(bool ack) override;
  void stop() override;

  // Registers to power-on values, log cleared, counters 0 (reset counts and
  // transaction numbers too), pointer 0. The faults and the presence stay
  // set, but a chip silenced by NackFrom answers again (the count restarts,
  // so it goes silent again at transfer n).
  void powerOn();
  // Both powerOn() and powerLoss() start the chip's initialisation at the
  // time source's present: SYS_INIT is high for kSysInitNs and sets
  // SYS_INIT_STKY (and, with the PLLs unprogrammed, LOL_A_STKY, LOL_B_STKY).
  // The chip loses power and comes back: registers to power-on values and
  // pointer 0, as powerOn(), but the log, the counters (PLL reset counts
  // too), the transaction numbering, the faults and a NackFrom silence are
  // kept. A transaction in progress gets no further ACK and reads 0xFF until
  // its STOP (the chip waits for a new START).
  void powerLoss();
  // Absent (false): every address byte is NACKed and, in a transaction in
  // progress, every further byte; the registers are kept (a loose wire).
  // Transactions are still logged and numbered. Present again (true): the
  // chip answers from the next START.
  void setPresent(bool present);
  bool present() const { return present_; }

  // Replaces every fault by this one (None clears them); a chip silenced by
  // NackFrom answers again.
  void setFault(const Si5351Fault &fault);
  // Replaces every fault by these (None entries are dropped); a chip silenced
  // by NackFrom answers again.
  void setFaults(std::vector<Si5351Fault> faults);
  // Adds a fault to those already set; a silence stays as it is.
  void addFault(const Si5351Fault &fault);
  const std::vector<Si5351Fault> &faults() const { return faults_; }
  // Time stamps for the log, in ns; the default source returns 0.
  void setTimeSource(std::function<uint64_t()> source);
  // Called at each STOP with the transaction just ended (also when a
  // repeated START ends one transfer and begins another, see start()).
  void setTransferListener(std::function<void(const Si5351Transfer &)> listener);

  // Register 0 is the status of this moment.
  uint8_t reg(uint8_t r) const;
  // Register 0 as the chip reports it now (see kStatusSysInit).
  uint8_t status() const;
  const std::array<uint8_t, 256> &registers() const;
  // Test back door: stores a register as is (no reset counted, read-only
  // register 0 too), without a bus transaction, not logged.
  void setReg(uint8_t r, uint8_t v);

  const std::vector<Si5351Transfer> &log() const;
  void clearLog();
  uint32_t dataTransfers() const;
  uint32_t probes() const;
  // Transactions begun so far (the number of the latest one).
  uint32_t transactions() const { return transactions_; }

  // The registers decoded (si5351_decode.h) with this chip's crystal; the
  // PLL's reset count is the model's own.
  PllState pll(int index) const;            // 0 = A, 1 = B
  MultisynthState multisynth(int n) const;  // n = 0..5
  ClockOutput clock(int n) const;           // n = 0..7

  // Keep transfers in log() (default on). The emulator, which runs for ever,
  // can turn it off and watch the listener; counters count regardless.
  void setLogEnabled(bool on) { logEnabled_ = on; }
  // Keep only the latest `limit` transfers in log() (older ones dropped, now
  // and as new ones come); kNoLogLimit (the default) keeps all of them.
  // Each transfer logged past the limit costs O(limit): meant for a bounded
  // recent history, not a big one.
  static constexpr std::size_t kNoLogLimit = static_cast<std::size_t>(-1);
  void setLogLimit(std::size_t limit);
  std::size_t logLimit() const { return logLimit_; }

  uint32_t crystalHz() const { return crystalHz_; }

 private:
  uint32_t crystalHz_;
  uint8_t address7_;
  std::array<uint8_t, 256> regs_{};
  std::vector<Si5351Fault> faults_;
  std::function<uint64_t()> time_;
  std::function<void(const Si5351Transfer &)> listener_;
  std::vector<Si5351Transfer> log_;
  uint32_t dataTransfers_ = 0;
  uint32_t probes_ = 0;
  uint32_t transactions_ = 0;
  uint32_t resets_[2] = {0, 0};
  bool silent_ = false;  // NackFrom has struck: every address is NACKed
  bool present_ = true;
  bool logEnabled_ = true;
  std::size_t logLimit_ = kNoLogLimit;

  // Current transaction.
  bool inTransaction_ = false;
  bool addressAcked_ = false;  // the last address byte was ACKed
  bool counted_ = false;       // numbered as a data transfer
  bool nackRest_ = false;      // a byte was NACKed; NACK everything until STOP
  Si5351Transfer current_{};
  uint8_t pointer_ = 0;     // register address pointer (auto-increment)
  uint64_t powerUpNs_ = 0;  // when the chip last began to initialise
  uint8_t lastStatus_ = 0;  // register 0 when last looked at, for the sticky bits

  // Register 0 brought up to date; sticky bits set for every status bit
  // that went high since the last look.
  void updateStatus();

  void begin();
  void finish();
  void powerOnRegisters();
  // Stops answering until STOP (NACK every byte, read 0xFF).
  void dropTransaction();
  // The fault's number names the current transaction, counted as its kind
  // counts (numberingOf): the data transfer number, or the transaction
  // number (with `onward`, that one and every later one).
  bool numbered(const Si5351Fault &f) const;
  // A fault of this kind strikes the current transaction (by its number).
  bool strikes(Si5351Fault::Kind kind) const;
  bool hasFault(Si5351Fault::Kind kind) const;
  // Numbers the transfer; true when a fault NACKs its first byte (the
  // register byte when `registerByte`, else the address of a bare read).
  bool countDataTransfer(uint8_t reg, bool registerByte);
  void storeRegister(uint8_t r, uint8_t v);
};

}  // namespace tavrel::sim

#endif  // TAVREL_SIM_SI5351_MODEL_H

// A device on the simulated I2C bus, seen byte by byte as a bus master
// drives it. Both the host platform (tests) and the emulated I2C2
// peripheral talk to devices through this interface.
#ifndef TAVREL_SIM_I2C_DEVICE_H
#define TAVREL_SIM_I2C_DEVICE_H

#include <cstdint>
#include <vector>

namespace tavrel::sim {

class I2cDevice {
 public:
  virtual ~I2cDevice() = default;
  // 7-bit bus address.
  virtual uint8_t address() const = 0;
  // START (or repeated START) with this device's address and the direction
  // bit; the result is the device's ACK of the address byte.
  virtual bool start(bool read) = 0;
  // A byte written by the master; the result is the device's ACK.
  virtual bool write(uint8_t byte) = 0;
  // A byte the master clocks in; `ack` is the master's ACK (false on the
  // last byte of a read).
  virtual uint8_t read(bool ack) = 0;
  // STOP ends the transaction the device took part in.
  virtual void stop() = 0;
};

// Routes the master's bus phases to the device that answered its address.
class I2cBus {
 public:
  void attach(I2cDevice &device) { devices_.push_back(&device); }

  bool start(uint8_t address7, bool read) {
    current_ = nullptr;
    for (I2cDevice *d : devices_) {
      if (d->address() == address7) {
        current_ = d;
      }
    }
    return current_ != nullptr && current_->start(read);
  }
  bool write(uint8_t byte) { return current_ != nullptr && current_->write(byte); }
  // An idle bus reads as all ones (pull-ups).
  uint8_t read(bool ack) { return current_ != nullptr ? current_->read(ack) : 0xFFu; }
  void stop() {
    if (current_ != nullptr) {
      current_->stop();
    }
    current_ = nullptr;
  }

 private:
  std::vector<I2cDevice *> devices_;
  I2cDevice *current_ = nullptr;
};

}  // namespace tavrel::sim

#endif  // TAVREL_SIM_I2C_DEVICE_H

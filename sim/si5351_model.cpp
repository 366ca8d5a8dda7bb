// Placeholder bodies; the full model follows.
#include "si5351_model.h"

namespace tavrel::sim {

Si5351Model::Si5351Model(uint32_t crystalHz, uint8_t address7)
    : crystalHz_(crystalHz), address7_(address7) { powerOn(); }
uint8_t Si5351Model::address() const { return address7_; }
bool Si5351Model::start(bool) { return true; }
bool Si5351Model::write(uint8_t) { return true; }
uint8_t Si5351Model::read(bool) { return 0; }
void Si5351Model::stop() {}
void Si5351Model::powerOn() { regs_.fill(0); }
void Si5351Model::setFault(const Si5351Fault &f) { fault_ = f; }
void Si5351Model::setTimeSource(std::function<uint64_t()> s) { time_ = std::move(s); }
void Si5351Model::setTransferListener(std::function<void(const Si5351Transfer &)> l) { listener_ = std::move(l); }
uint8_t Si5351Model::reg(uint8_t r) const { return regs_[r]; }
const std::array<uint8_t, 256> &Si5351Model::registers() const { return regs_; }
void Si5351Model::setReg(uint8_t r, uint8_t v) { regs_[r] = v; }
const std::vector<Si5351Transfer> &Si5351Model::log() const { return log_; }
void Si5351Model::clearLog() { log_.clear(); }
uint32_t Si5351Model::dataTransfers() const { return dataTransfers_; }
uint32_t Si5351Model::probes() const { return probes_; }
PllState Si5351Model::pll(int) const { return PllState{}; }
ClockOutput Si5351Model::clock(int) const { return ClockOutput{}; }
bool parseSi5351Fault(const std::string &, Si5351Fault &) { return false; }

}  // namespace tavrel::sim

#include "cortex_m0.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "bytes.h"
#include "device_extra.h"
#include "elf_image.h"
#include "stm32g031xx.h"
#include "thumb_access.h"

namespace tavrel::emu {
namespace {

constexpr uint32_t kFlashAlias = extra::kFlashAliasBase;
constexpr uint32_t kFlashSize = FLASH_SIZE_G031X8;
constexpr uint64_t kSramEnd = static_cast<uint64_t>(SRAM_BASE) + SRAM_SIZE;
constexpr uint32_t kTopPageSize = 0x1000u;

// The engine gives each host block of guest memory a range of its RAM
// offsets, in the order they are mapped; a store into a block that shares
// the first 1 MiB of offsets with translated code takes a slower path. A
// spacer mapped before SRAM (and unmapped once SRAM is in place) moves SRAM
// past it (docs/emulator.md).
constexpr uint32_t kSpacerBase = 0x60000000u;
constexpr uint32_t kSpacerSize = 0x100000u;

// SRAM content at power-on: a linear congruential sequence from a fixed seed.
constexpr uint32_t kPowerOnSeed = 0x2545F491u;
constexpr uint32_t kPowerOnMul = 1664525u;
constexpr uint32_t kPowerOnAdd = 1013904223u;

// Engine exception numbers reported to the interrupt hook.
constexpr uint32_t kExcpUdef = 1;
constexpr uint32_t kExcpSwi = 2;
constexpr uint32_t kExcpPrefetchAbort = 3;
constexpr uint32_t kExcpDataAbort = 4;
constexpr uint32_t kExcpBkpt = 7;
constexpr uint32_t kExcpInvState = 18;
constexpr uint32_t kExcpUnaligned = 22;
// Raised by the engine for a branch to EXC_RETURN in handler mode.
constexpr uint32_t kExcpExceptionExit = 8;

// The engine's `until` address, which it drops translations at on every
// start: odd and unmapped, so that no instruction is ever there. (At the top
// of the address space it made the exception-return block be translated
// anew after every start, and a fault loop, one start per fault, filled the
// translation buffer at ~150 MB per emulated second.)
constexpr uint32_t kNeverExecuted = 0x1FFFFFFFu;

// The hint encodings the engine stops at.
constexpr uint16_t kYield = 0xBF10u;
constexpr uint16_t kWfe = 0xBF20u;
constexpr uint32_t kXpsrThumb = 1u << 24;

const char *cpuExceptionName(uint32_t intno) {
  switch (intno) {
    case kExcpUdef:
      return "undefined instruction";
    case kExcpPrefetchAbort:
      return "instruction fetch fault";
    case kExcpDataAbort:
      return "data access fault (unaligned access)";
    case kExcpBkpt:
      return "breakpoint instruction without a debugger";
    case kExcpInvState:
      return "invalid state (no Thumb bit)";
    case kExcpUnaligned:
      return "unaligned access";
    default:
      return "CPU exception";
  }
}

const char *badAccessName(int type) {
  switch (type) {
    case UC_MEM_READ_UNMAPPED:
      return "read of unmapped address";
    case UC_MEM_WRITE_UNMAPPED:
      return "write to unmapped address";
    case UC_MEM_FETCH_UNMAPPED:
      return "instruction fetch from unmapped address";
    case UC_MEM_WRITE_PROT:
      return "write to read-only flash at";
    case UC_MEM_FETCH_PROT:
      return "instruction fetch from non-executable memory at";
    case UC_MEM_READ_PROT:
      return "read of protected memory at";
    default:
      return "access";
  }
}

// The registers a renewed engine takes over.
const int kRenewRegs[] = {UC_ARM_REG_R0,   UC_ARM_REG_R1,      UC_ARM_REG_R2,      UC_ARM_REG_R3,
                          UC_ARM_REG_R4,   UC_ARM_REG_R5,      UC_ARM_REG_R6,      UC_ARM_REG_R7,
                          UC_ARM_REG_R8,   UC_ARM_REG_R9,      UC_ARM_REG_R10,     UC_ARM_REG_R11,
                          UC_ARM_REG_R12,  UC_ARM_REG_SP,      UC_ARM_REG_LR,      UC_ARM_REG_PC,
                          UC_ARM_REG_APSR, UC_ARM_REG_PRIMASK, UC_ARM_REG_CONTROL, UC_ARM_REG_IPSR};
constexpr int kRenewCount = static_cast<int>(sizeof kRenewRegs / sizeof kRenewRegs[0]);
constexpr int kRenewPcSlot = 15;

}  // namespace

void EngineCloser::operator()(uc_struct *uc) const { uc_close(uc); }

void checkEngine(int err, const char *what) {
  if (err != UC_ERR_OK) {
    throw std::runtime_error(std::string("CPU engine: ") + what + ": " +
                             uc_strerror(static_cast<uc_err>(err)));
  }
}

void mapSram(uc_engine *uc, uint8_t *sram) {
  checkEngine(uc_mem_map(uc, kSpacerBase, kSpacerSize, UC_PROT_READ), "map spacer");
  checkEngine(uc_mem_map_ptr(uc, SRAM_BASE, SRAM_SIZE, UC_PROT_ALL, sram), "map SRAM");
  checkEngine(uc_mem_unmap(uc, kSpacerBase, kSpacerSize), "unmap spacer");
}

Engine openCortexM0() {
  uc_engine *uc = nullptr;
  checkEngine(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc), "open");
  Engine e(uc);
  checkEngine(uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M0), "Cortex-M0 model");
  return e;
}

// The engine's C callbacks. No C++ exception may unwind through the
// engine's C frames: every callback runs inside guarded().
struct CpuHooks {
  template <typename F>
  static auto guarded(Cpu *cpu, F &&f) -> decltype(f()) {
    try {
      return f();
    } catch (...) {
      cpu->fail(std::current_exception());
      return decltype(f())();
    }
  }
  static void block(uc_engine *, uint64_t address, uint32_t size, void *user) {
    auto *cpu = static_cast<Cpu *>(user);
    cpu->block_ = static_cast<uint32_t>(address);
    cpu->blockSize_ = size;
    guarded(cpu, [&] { cpu->client_.onBlock(static_cast<uint32_t>(address), size); });
  }
  static void interrupt(uc_engine *, uint32_t intno, void *user) {
    auto *cpu = static_cast<Cpu *>(user);
    guarded(cpu, [&] {
      const uint32_t pc = cpu->pc();
      if (intno == kExcpSwi) {
        cpu->client_.onSupervisorCall(pc);
      } else if (intno == kExcpExceptionExit) {
        cpu->client_.onExceptionReturn(pc | kThumbBit);
      } else {
        cpu->client_.onCpuFault(cpuExceptionName(intno), pc);
      }
    });
  }
  static bool badAccess(uc_engine *, uc_mem_type type, uint64_t address, int size, int64_t,
                        void *user) {
    auto *cpu = static_cast<Cpu *>(user);
    cpu->refused_ = {true, type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT,
                     type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT,
                     static_cast<uint32_t>(address)};
    guarded(cpu, [&] {
      cpu->client_.onBadAccess(badAccessName(type), static_cast<uint32_t>(address), size);
    });
    return false;
  }
  static uint64_t mmioRead(uc_engine *, uint64_t offset, unsigned size, void *user) {
    auto *c = static_cast<Cpu::MmioCtx *>(user);
    return guarded(c->cpu, [&]() -> uint64_t {
      return c->cpu->client_.onRegisterRead(c->base + static_cast<uint32_t>(offset), size);
    });
  }
  static void mmioWrite(uc_engine *, uint64_t offset, unsigned size, uint64_t value, void *user) {
    auto *c = static_cast<Cpu::MmioCtx *>(user);
    guarded(c->cpu, [&] {
      c->cpu->client_.onRegisterWrite(c->base + static_cast<uint32_t>(offset), size,
                                      static_cast<uint32_t>(value));
    });
  }
  static void code(uc_engine *, uint64_t address, uint32_t, void *user) {
    auto *cpu = static_cast<Cpu *>(user);
    guarded(cpu, [&] { cpu->client_.onCode(static_cast<uint32_t>(address)); });
  }
  // Before each instruction of a counted run: the one past the bound does
  // not run.
  static void count(uc_engine *uc, uint64_t, uint32_t, void *user) {
    auto *cpu = static_cast<Cpu *>(user);
    if (cpu->stepsLeft_ == 0) {
      uc_emu_stop(uc);
    } else {
      --cpu->stepsLeft_;
    }
  }
  static void memory(uc_engine *, uc_mem_type type, uint64_t address, int size, int64_t value,
                     void *user) {
    auto *cpu = static_cast<Cpu *>(user);
    guarded(cpu, [&] {
      cpu->client_.onMemoryAccess(type == UC_MEM_WRITE, static_cast<uint32_t>(address),
                                  static_cast<unsigned>(size), static_cast<uint64_t>(value));
    });
  }
};

Cpu::Cpu(CpuClient &client, std::vector<BusWindow> windows)
    : client_(client),
      windows_(std::move(windows)),
      flashMem_(kFlashSize, 0xFFu),
      sram_(SRAM_SIZE, 0u),
      topPage_(kTopPageSize, 0u),
      mmio_(windows_.size()),
      uc_(openCortexM0()) {
  setUp();
}

Cpu::~Cpu() = default;

void Cpu::fail(std::exception_ptr e) {
  client_.onCallbackError(e);
  stop();
}

void Cpu::setUp() {
  mapMemory();
  uc_engine *uc = uc_.get();
  uc_hook h;
  checkEngine(
      uc_hook_add(uc, &h, UC_HOOK_BLOCK, reinterpret_cast<void *>(CpuHooks::block), this, 1, 0),
      "block hook");
  checkEngine(
      uc_hook_add(uc, &h, UC_HOOK_INTR, reinterpret_cast<void *>(CpuHooks::interrupt), this, 1, 0),
      "intr hook");
  checkEngine(uc_hook_add(uc, &h, UC_HOOK_MEM_UNMAPPED | UC_HOOK_MEM_PROT,
                          reinterpret_cast<void *>(CpuHooks::badAccess), this, 1, 0),
              "bad access hook");
  addDebugHooks();
}

void Cpu::mapMemory() {
  uc_engine *uc = uc_.get();
  // One host buffer for flash, mapped at its own address and at the boot
  // alias; read-only, so a store to it faults.
  checkEngine(
      uc_mem_map_ptr(uc, FLASH_BASE, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flashMem_.data()),
      "map flash");
  checkEngine(
      uc_mem_map_ptr(uc, kFlashAlias, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flashMem_.data()),
      "map flash alias");
  mapSram(uc, sram_.data());
  checkEngine(
      uc_mem_map_ptr(uc, kTopPage, kTopPageSize, UC_PROT_READ | UC_PROT_EXEC, topPage_.data()),
      "map exception return page");
  for (std::size_t i = 0; i < windows_.size(); ++i) {
    mmio_[i] = {this, windows_[i].base};
    checkEngine(uc_mmio_map(uc, windows_[i].base, windows_[i].size, CpuHooks::mmioRead, &mmio_[i],
                            CpuHooks::mmioWrite, &mmio_[i]),
                "map registers");
  }
}

void Cpu::addCodeHooks() {
  codeHooks_.clear();
  for (const auto &r : codeRanges_) {
    uc_hook h;
    checkEngine(uc_hook_add(uc_.get(), &h, UC_HOOK_CODE, reinterpret_cast<void *>(CpuHooks::code),
                            this, r.first, r.second),
                "code hook");
    codeHooks_.push_back(h);
  }
}

void Cpu::addDebugHooks() {
  uc_engine *uc = uc_.get();
  addCodeHooks();
  if (memoryHookOn_) {
    uc_hook h;
    checkEngine(uc_hook_add(uc, &h, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
                            reinterpret_cast<void *>(CpuHooks::memory), this, 1, 0),
                "memory hook");
    memoryHook_ = h;
  }
}

// Every instruction: one range over everything (the engine's "begin after
// end" form).
void Cpu::setCodeHook(bool on) {
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  if (on) ranges.emplace_back(1, 0);
  if (ranges == codeRanges_) return;
  for (std::size_t h : codeHooks_) checkEngine(uc_hook_del(uc_.get(), h), "remove code hook");
  codeRanges_ = ranges;
  addCodeHooks();
  forgetTranslations();
}

void Cpu::setCodeHooks(const std::vector<uint32_t> &addresses) {
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  for (uint32_t a : addresses) ranges.emplace_back(a & ~kThumbBit, a & ~kThumbBit);
  if (ranges == codeRanges_) return;
  for (std::size_t h : codeHooks_) checkEngine(uc_hook_del(uc_.get(), h), "remove code hook");
  codeRanges_ = ranges;
  addCodeHooks();
  forgetTranslations();
}

void Cpu::setMemoryHook(bool on) {
  if (on == memoryHookOn_) return;
  if (on) {
    memoryHookOn_ = true;
    uc_hook h;
    checkEngine(uc_hook_add(uc_.get(), &h, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
                            reinterpret_cast<void *>(CpuHooks::memory), this, 1, 0),
                "memory hook");
    memoryHook_ = h;
  } else {
    memoryHookOn_ = false;
    checkEngine(uc_hook_del(uc_.get(), memoryHook_), "remove memory hook");
  }
  forgetTranslations();
}

// Code translated before a hook came or went carries no (or a stale) call
// to it. Dropping the translations of every executable region is cheap;
// flushing the engine's whole buffer is not.
void Cpu::forgetTranslations() {
  uc_engine *uc = uc_.get();
  uc_ctl_remove_cache(uc, FLASH_BASE, FLASH_BASE + kFlashSize);
  uc_ctl_remove_cache(uc, kFlashAlias, kFlashAlias + kFlashSize);
  uc_ctl_remove_cache(uc, SRAM_BASE, kSramEnd);
  uc_ctl_remove_cache(uc, kTopPage, static_cast<uint64_t>(kTopPage) + kTopPageSize);
}

// The engine's buffer of translated code only fills: stores to SRAM retire
// translations and new ones take fresh space, and it is never given back
// (starting the cache afresh through the engine touches the whole buffer).
// So from time to time, between two engine runs, the board opens a new
// engine on the same memory and the same core state; memory then stays
// flat over any run length.
void Cpu::renew() {
  uint32_t values[kRenewCount];
  readRegs(kRenewRegs, values, kRenewCount);
  values[kRenewPcSlot] |= kThumbBit;
  Engine fresh = openCortexM0();
  uc_.swap(fresh);
  fresh.reset();
  setUp();
  writeRegs(kRenewRegs, values, kRenewCount);
}

uint32_t Cpu::sramBase() { return SRAM_BASE; }

void Cpu::forgetCode(uint32_t begin, uint32_t end) {
  uc_ctl_remove_cache(uc_.get(), begin, end);
  if (begin >= FLASH_BASE && begin < FLASH_BASE + kFlashSize) {
    // The same bytes through the boot alias.
    uc_ctl_remove_cache(uc_.get(), begin - FLASH_BASE + kFlashAlias,
                        end - FLASH_BASE + kFlashAlias);
  }
}

void Cpu::loadImage(const ElfImage &image) {
  std::fill(flashMem_.begin(), flashMem_.end(), 0xFFu);
  for (const ElfSegment &seg : image.segments()) {
    uint64_t at = seg.paddr;
    if (at < kFlashAlias + kFlashSize) {
      at += FLASH_BASE - kFlashAlias;
    }
    if (at < FLASH_BASE || at - FLASH_BASE + seg.data.size() > kFlashSize) {
      throw std::runtime_error("image segment at " + hex32(seg.paddr) + " does not lie in flash");
    }
    std::memcpy(flashMem_.data() + (at - FLASH_BASE), seg.data.data(), seg.data.size());
  }
  // The engine may hold translations of a previous image.
  forgetTranslations();
}

void Cpu::powerOnSram() {
  // A fixed pseudo-random pattern (not zeros) makes the start-up code's
  // zeroing of .bss count.
  uint32_t x = kPowerOnSeed;
  for (std::size_t i = 0; i + 4 <= sram_.size(); i += 4) {
    x = x * kPowerOnMul + kPowerOnAdd;
    putLe32(sram_.data() + i, x);
  }
}

bool Cpu::inSram(uint32_t address, uint32_t bytes) {
  return address >= SRAM_BASE && static_cast<uint64_t>(address) + bytes <= kSramEnd;
}

std::optional<uint32_t> Cpu::tryRead32(uint32_t address) const {
  if (inSram(address, 4)) {
    return le32(sram_.data() + (address - SRAM_BASE));
  }
  if (address >= FLASH_BASE && static_cast<uint64_t>(address) - FLASH_BASE + 4 <= kFlashSize) {
    return le32(flashMem_.data() + (address - FLASH_BASE));
  }
  if (static_cast<uint64_t>(address) - kFlashAlias + 4 <= kFlashSize) {
    return le32(flashMem_.data() + (address - kFlashAlias));
  }
  return std::nullopt;
}

bool Cpu::writeSram32(uint32_t address, uint32_t value) {
  if (!inSram(address, 4)) return false;
  putLe32(sram_.data() + (address - SRAM_BASE), value);
  return true;
}

uint32_t Cpu::reg(int ucReg) const {
  uint32_t v = 0;
  uc_reg_read(uc_.get(), ucReg, &v);
  return v;
}

uint32_t Cpu::pc() const { return reg(UC_ARM_REG_PC); }
bool Cpu::primask() const { return (reg(UC_ARM_REG_PRIMASK) & 1u) != 0; }

void Cpu::readRegs(const int *regs, uint32_t *values, int count) const {
  void *ptrs[32];
  for (int i = 0; i < count; ++i) ptrs[i] = &values[i];
  uc_reg_read_batch(uc_.get(), const_cast<int *>(regs), ptrs, count);
}

void Cpu::writeRegs(const int *regs, uint32_t *values, int count) {
  void *ptrs[32];
  for (int i = 0; i < count; ++i) ptrs[i] = &values[i];
  uc_reg_write_batch(uc_.get(), const_cast<int *>(regs), ptrs, count);
}

uint32_t Cpu::resetCore() {
  uc_engine *uc = uc_.get();
  uint32_t zero = 0;
  for (int r = UC_ARM_REG_R0; r <= UC_ARM_REG_R12; ++r) {
    uc_reg_write(uc, r, &zero);
  }
  uc_reg_write(uc, UC_ARM_REG_PRIMASK, &zero);
  uc_reg_write(uc, UC_ARM_REG_CONTROL, &zero);
  // The core loads SP and PC from the vector table at the boot alias.
  uint32_t sp = le32(flashMem_.data());
  uint32_t pc = le32(flashMem_.data() + 4);
  uint32_t lr = 0xFFFFFFFFu;
  uc_reg_write(uc, UC_ARM_REG_SP, &sp);
  uc_reg_write(uc, UC_ARM_REG_LR, &lr);
  uint32_t thumbPc = pc | kThumbBit;
  uc_reg_write(uc, UC_ARM_REG_PC, &thumbPc);
  return pc;
}

std::optional<uint16_t> Cpu::halfword(uint32_t address) const {
  const std::optional<uint32_t> w = tryRead32(address & ~3u);
  if (!w) return std::nullopt;
  return static_cast<uint16_t>((address & 2u) != 0 ? *w >> 16 : *w);
}

std::optional<uint32_t> Cpu::accessingInstruction(uint32_t address, bool write) const {
  static const int kRegs[15] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                                UC_ARM_REG_R4,  UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                                UC_ARM_REG_R8,  UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                                UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR};
  if (blockSize_ == 0) return std::nullopt;
  CoreRegisters r{};
  readRegs(kRegs, r.data(), 15);
  return faultingInstruction([this](uint32_t a) { return halfword(a); }, block_, blockSize_, r,
                             address, write);
}

// The engine stopped on a refused data access with its PC at the start of
// the block: the PC becomes that of the instruction that made the access.
void Cpu::pinFaultingInstruction() {
  const std::optional<uint32_t> at = accessingInstruction(refused_.address, refused_.write);
  if (!at) return;
  uint32_t pc = *at | kThumbBit;
  uc_reg_write(uc_.get(), UC_ARM_REG_PC, &pc);
}

Cpu::RunExit Cpu::run(uint32_t pc, uint64_t maxInstructions) {
  refused_ = {};
  blockSize_ = 0;
  uc_hook counter = 0;
  if (maxInstructions != 0) {
    stepsLeft_ = maxInstructions;
    checkEngine(uc_hook_add(uc_.get(), &counter, UC_HOOK_CODE,
                            reinterpret_cast<void *>(CpuHooks::count), this, 1, 0),
                "instruction count hook");
    forgetTranslations();
  }
  const uc_err e = uc_emu_start(uc_.get(), pc | kThumbBit, kNeverExecuted, 0, 0);
  if (maxInstructions != 0) {
    checkEngine(uc_hook_del(uc_.get(), counter), "remove instruction count hook");
    forgetTranslations();
  }
  if (e == UC_ERR_OK) return {Exit::Ok, {}};
  if (e == UC_ERR_INSN_INVALID) {
    const uint32_t at = this->pc() & ~kThumbBit;
    // A hint ends its block, and the engine stops past it.
    if (blockSize_ != 0 && at == block_ + blockSize_) {
      const std::optional<uint16_t> hw = halfword(at - 2u);
      if (hw && (*hw == kYield || *hw == kWfe)) return {Exit::Hint, {}};
    }
    if ((reg(UC_ARM_REG_XPSR) & kXpsrThumb) == 0) return {Exit::InvalidState, {}};
    return {Exit::InvalidInstruction, {}};
  }
  if (refused_.set && !refused_.fetch && blockSize_ != 0) pinFaultingInstruction();
  return {Exit::Error, uc_strerror(e)};
}

void Cpu::stop() { uc_emu_stop(uc_.get()); }

}  // namespace tavrel::emu

// The CPU engine as a Cortex-M0+ (Armv6-M) core, the one way every part of
// the project opens it: the engine's plain Thumb mode with its Cortex-M0
// model. (Opened with its M-class mode flag it would execute as a
// Cortex-M33, taking instructions the M0+ lacks.) The emulated board and the
// run-time routine check both run their code on it.
//
// Cpu is the board's CPU part: the engine with the G031's memory map (flash
// and its boot alias, SRAM, the exception-return page, the register windows
// that reach the board's models), the engine's callbacks (private here; the
// board sees them as CpuClient calls with the engine's codes already turned
// into words) and the engine's renewal. Nothing outside cortex_m0.cpp
// includes the engine's header for running the board.
#ifndef TAVREL_EMU_CORTEX_M0_H
#define TAVREL_EMU_CORTEX_M0_H

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct uc_struct;

namespace tavrel::emu {

class ElfImage;

struct EngineCloser {
  void operator()(uc_struct *uc) const;
};
// An open engine, closed when the handle goes.
using Engine = std::unique_ptr<uc_struct, EngineCloser>;

// Throws std::runtime_error with the engine's reason when it cannot open.
Engine openCortexM0();

// Throws std::runtime_error "CPU engine: <what>: <reason>" unless `err` is
// the engine's success code.
void checkEngine(int err, const char *what);

// Maps `sram` (the G031's SRAM size, host memory the caller keeps) at the
// SRAM base, readable, writable and executable, where the engine's store
// path is cheapest: past the first MiB of its RAM offsets, away from the
// code in flash (docs/emulator.md, "The engine's memory layout"). The board
// and the bench's bare engine both map SRAM this way, after flash.
void mapSram(uc_struct *uc, uint8_t *sram);

constexpr uint32_t kThumbBit = 1u;

// An address window of the engine that reaches the board's models.
struct BusWindow {
  uint32_t base;
  uint32_t size;
};

// What the engine reports while it runs, called from inside Cpu::run. A C++
// exception thrown here never unwinds through the engine: the Cpu catches
// it, stops the run and hands it to onCallbackError.
class CpuClient {
 public:
  // A basic block of `size` bytes at `address` is about to run.
  virtual void onBlock(uint32_t address, uint32_t size) = 0;
  // The SVC instruction at `pc`.
  virtual void onSupervisorCall(uint32_t pc) = 0;
  // A CPU exception the engine raised (undefined instruction, BKPT, ...)
  // at `pc`; `why` says which.
  virtual void onCpuFault(const char *why, uint32_t pc) = 0;
  // A branch to EXC_RETURN `excReturn` that the engine, in handler mode,
  // took as an exception return itself (the exception-return page reports
  // the others as blocks).
  virtual void onExceptionReturn(uint32_t excReturn) = 0;
  // An access the memory map refuses; the run stops with an error after it.
  // `what` reads "write to unmapped address" and the like.
  virtual void onBadAccess(const char *what, uint32_t address, int size) = 0;
  // A register access inside one of the register windows.
  virtual uint32_t onRegisterRead(uint32_t address, unsigned size) = 0;
  virtual void onRegisterWrite(uint32_t address, unsigned size, uint32_t value) = 0;
  // The debugger's hooks (only while Cpu::setCodeHook / setMemoryHook hold
  // them): the instruction at `address` is about to run; a core access to
  // memory (flash, SRAM) of `size` bytes.
  virtual void onCode(uint32_t address) { (void)address; }
  virtual void onMemoryAccess(bool write, uint32_t address, unsigned size, uint64_t value) {
    (void)write, (void)address, (void)size, (void)value;
  }
  // Something a callback threw; the run is already being stopped.
  virtual void onCallbackError(std::exception_ptr e) = 0;

 protected:
  ~CpuClient() = default;
};

class Cpu {
 public:
  // The exception-return page: EXC_RETURN values are branches into the top
  // of the address space; the Cpu maps one page there so that every block
  // that starts in it is reported.
  static constexpr uint32_t kTopPage = 0xFFFFF000u;

  // Opens the engine and maps memory and the register windows. Flash reads
  // erased, SRAM zero until the board powers it on.
  Cpu(CpuClient &client, std::vector<BusWindow> windows);
  ~Cpu();
  Cpu(const Cpu &) = delete;
  Cpu &operator=(const Cpu &) = delete;

  uc_struct *engine() const { return uc_.get(); }

  // Memory.
  std::vector<uint8_t> &sram() { return sram_; }
  const std::vector<uint8_t> &sram() const { return sram_; }
  static uint32_t sramBase();
  // Places the image's loadable segments in flash (the rest erased);
  // throws std::runtime_error for a segment outside flash.
  void loadImage(const ElfImage &image);
  // SRAM holds no defined value at power-on: a fixed pseudo-random pattern.
  void powerOnSram();
  // A word as the core reads it: SRAM, flash and its boot alias; nullopt
  // elsewhere.
  std::optional<uint32_t> tryRead32(uint32_t address) const;
  // SRAM only; false elsewhere.
  bool writeSram32(uint32_t address, uint32_t value);
  static bool inSram(uint32_t address, uint32_t bytes);
  // Flash as the board stores it (the debugger's `load`), and dropping what
  // the engine translated from [begin, end) after its bytes changed.
  std::vector<uint8_t> &flash() { return flashMem_; }
  const std::vector<uint8_t> &flash() const { return flashMem_; }
  void forgetCode(uint32_t begin, uint32_t end);

  // Registers (the engine's register numbers).
  uint32_t reg(int ucReg) const;
  uint32_t pc() const;
  bool primask() const;
  void readRegs(const int *regs, uint32_t *values, int count) const;
  void writeRegs(const int *regs, uint32_t *values, int count);
  // The core out of reset: r0-r12, PRIMASK and CONTROL zero, LR all ones,
  // SP and PC from the vector table at the boot alias. Returns the reset
  // vector as read (its Thumb bit may be missing).
  uint32_t resetCore();

  // Running. Runs from `pc` until stop() or, when `maxInstructions` is not
  // 0, that many instructions. Ok when the engine came back without error;
  // Hint when it stopped after a WFE or YIELD (both hints: the core may go
  // on at once, and the PC is past them); InvalidState when it reached an
  // instruction with the Thumb bit clear (the PC is that instruction's).
  // After an access the memory map refused, the PC is that of the
  // instruction that made it (thumb_access.h), not the block's start.
  enum class Exit { Ok, Hint, InvalidInstruction, InvalidState, Error };
  struct RunExit {
    Exit exit;
    std::string why;  // the engine's reason for Error
  };
  // The instruction bound is counted by a code hook of its own, present
  // only for that run: the engine's own instruction count empties its whole
  // buffer of translated code (touching all of it) whenever a counted run
  // follows an uncounted one, which made each gdb `stepi` cost a second.
  RunExit run(uint32_t pc, uint64_t maxInstructions = 0);
  // Ends the current run at the next block boundary. Safe from another
  // thread while run() is in progress.
  void stop();
  // Inside a run: the instruction of the current block that made an access
  // at `address` (thumb_access.h), from the registers as they are now.
  std::optional<uint32_t> accessingInstruction(uint32_t address, bool write) const;

  // The engine's buffer of translated code only fills; renew() opens a
  // fresh engine on the same memory and the same core state.
  void renew();

  // The debugger's hooks: while on, the engine reports every instruction
  // (onCode) and every core access to memory (onMemoryAccess). Off (the
  // default), nothing of them is in the translated code. setCodeHooks
  // reports only the instructions at the addresses given (breakpoints):
  // the rest of the code is translated as without a hook.
  void setCodeHook(bool on);
  void setCodeHooks(const std::vector<uint32_t> &addresses);
  void setMemoryHook(bool on);

 private:
  struct MmioCtx {
    Cpu *cpu;
    uint32_t base;
  };
  friend struct CpuHooks;

  void setUp();
  void mapMemory();
  void addDebugHooks();
  void addCodeHooks();
  void forgetTranslations();
  void fail(std::exception_ptr e);
  std::optional<uint16_t> halfword(uint32_t address) const;
  void pinFaultingInstruction();

  CpuClient &client_;
  std::vector<BusWindow> windows_;
  std::vector<uint8_t> flashMem_;
  std::vector<uint8_t> sram_;
  std::vector<uint8_t> topPage_;
  std::vector<MmioCtx> mmio_;
  Engine uc_;
  // Code hooks: inclusive address ranges, one engine hook each.
  std::vector<std::pair<uint64_t, uint64_t>> codeRanges_;
  std::vector<std::size_t> codeHooks_;
  // The block the engine reported last, and the refused access in it.
  uint32_t block_ = 0;
  uint32_t blockSize_ = 0;
  struct Refused {
    bool set = false;
    bool write = false;
    bool fetch = false;
    uint32_t address = 0;
  } refused_;
  bool memoryHookOn_ = false;
  uint64_t stepsLeft_ = 0;  // instructions the counted run may still execute
  std::size_t memoryHook_ = 0;
};

}  // namespace tavrel::emu

#endif  // TAVREL_EMU_CORTEX_M0_H

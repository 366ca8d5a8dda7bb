// The CPU engine as a Cortex-M0+ (Armv6-M) core, the one way every part of
// the project opens it: the engine's plain Thumb mode with its Cortex-M0
// model. (Opened with its M-class mode flag it would execute as a
// Cortex-M33, taking instructions the M0+ lacks.) The emulated board and the
// run-time routine check both run their code on it.
#ifndef TAVREL_EMU_CORTEX_M0_H
#define TAVREL_EMU_CORTEX_M0_H

#include <memory>

struct uc_struct;

namespace tavrel::emu {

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

}  // namespace tavrel::emu

#endif  // TAVREL_EMU_CORTEX_M0_H

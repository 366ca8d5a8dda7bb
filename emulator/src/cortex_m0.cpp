#include "cortex_m0.h"

#include <unicorn/unicorn.h>

#include <stdexcept>
#include <string>

namespace tavrel::emu {

void EngineCloser::operator()(uc_struct *uc) const { uc_close(uc); }

void checkEngine(int err, const char *what) {
  if (err != UC_ERR_OK) {
    throw std::runtime_error(std::string("CPU engine: ") + what + ": " +
                             uc_strerror(static_cast<uc_err>(err)));
  }
}

Engine openCortexM0() {
  uc_engine *uc = nullptr;
  checkEngine(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc), "open");
  Engine e(uc);
  checkEngine(uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M0), "Cortex-M0 model");
  return e;
}

}  // namespace tavrel::emu

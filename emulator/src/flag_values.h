// A flag written with a value (--json=1), which the option library refuses
// in words that name neither the flag nor the value: the tools look for it
// first, so that the refusal names both, as every other one does.
#ifndef TAVREL_EMU_FLAG_VALUES_H
#define TAVREL_EMU_FLAG_VALUES_H

#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>

#include "printable.h"

namespace tavrel::emu {

// "--json '1': a flag takes no value" for the first of `flags` given as
// FLAG=VALUE before a "--"; nullopt when none is.
// Compared in place: no copy of an argument or a flag for a line that has none.
inline std::optional<std::string> flagGivenAValue(int argc, const char *const *argv,
                                                  std::initializer_list<const char *> flags) {
  for (int i = 1; i < argc; ++i) {
    const char *a = argv[i];
    if (std::strcmp(a, "--") == 0) break;
    for (const char *flag : flags) {
      const std::size_t n = std::strlen(flag);
      if (std::strncmp(a, flag, n) == 0 && a[n] == '=') {
        return std::string(flag) + " " + inQuotes(a + n + 1) + ": a flag takes no value";
      }
    }
  }
  return std::nullopt;
}

}  // namespace tavrel::emu

#endif  // TAVREL_EMU_FLAG_VALUES_H

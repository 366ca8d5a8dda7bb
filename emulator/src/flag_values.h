// A flag written with a value (--json=1), which the option library refuses
// in words that name neither the flag nor the value: the tools look for it
// first, so that the refusal names both, as every other one does.
#ifndef TAVREL_EMU_FLAG_VALUES_H
#define TAVREL_EMU_FLAG_VALUES_H

#include <initializer_list>
#include <optional>
#include <string>

#include "printable.h"

namespace tavrel::emu {

// "--json '1': a flag takes no value" for the first of `flags` given as
// FLAG=VALUE before a "--"; nullopt when none is.
inline std::optional<std::string> flagGivenAValue(int argc, const char *const *argv,
                                                  std::initializer_list<const char *> flags) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") break;
    for (const char *flag : flags) {
      const std::string f = flag;
      if (a.size() > f.size() && a.compare(0, f.size() + 1, f + "=") == 0) {
        return f + " " + inQuotes(a.substr(f.size() + 1)) + ": a flag takes no value";
      }
    }
  }
  return std::nullopt;
}

}  // namespace tavrel::emu

#endif  // TAVREL_EMU_FLAG_VALUES_H

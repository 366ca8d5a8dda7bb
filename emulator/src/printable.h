// A value echoed in a message (a path, an option's value) as text that
// cannot garble the terminal: printable ASCII stays, every control or
// non-ASCII byte, the backslash and the single quote become \xNN.
#ifndef TAVREL_EMU_PRINTABLE_H
#define TAVREL_EMU_PRINTABLE_H

#include <cstdio>
#include <string>
#include <string_view>

namespace tavrel::emu {

inline std::string printable(std::string_view v) {
  std::string o;
  o.reserve(v.size());
  for (const char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7F && c != '\'' && c != '\\') {
      o += ch;
    } else {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02X", c);
      o += b;
    }
  }
  return o;
}

// Quoted, as the option messages show a value: 'value'.
inline std::string inQuotes(std::string_view v) { return "'" + printable(v) + "'"; }

}  // namespace tavrel::emu

#endif  // TAVREL_EMU_PRINTABLE_H

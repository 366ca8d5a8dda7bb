// Warning de-duplication: the board reports a warning once per place (the
// block that made it and the address it touched), and keeps at most
// kMaxSites places; beyond that warnings are counted, not reported.
#ifndef TAVREL_EMU_WARNINGS_H
#define TAVREL_EMU_WARNINGS_H

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace tavrel::emu {

class WarningSites {
 public:
  static constexpr std::size_t kMaxSites = 200;

  struct Verdict {
    bool count;   // a new place: counts as a warning
    bool report;  // and is to be reported (under the cap)
  };
  Verdict admit(uint32_t pc, uint32_t address) {
    for (const auto &w : sites_) {
      if (w.first == pc && w.second == address) return {false, false};
    }
    if (sites_.size() >= kMaxSites) return {true, false};
    sites_.emplace_back(pc, address);
    return {true, true};
  }
  void clear() { sites_.clear(); }

 private:
  std::vector<std::pair<uint32_t, uint32_t>> sites_;
};

}  // namespace tavrel::emu

#endif  // TAVREL_EMU_WARNINGS_H

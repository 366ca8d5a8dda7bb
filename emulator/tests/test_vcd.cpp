// The bus capture of the real image, read back by a decoder nobody here
// wrote: sigrok-cli's I2C decoder must find, token by token, the START,
// address, direction, bytes, ACK/NACK and STOP that the emulated master put
// on the wire, and the chip's transfers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "firmware.h"
#include "vcd.h"

namespace tavrel::emu::test {
namespace {

std::string hex2(unsigned v) {
  char b[8];
  std::snprintf(b, sizeof b, "%02X", v & 0xFFu);
  return b;
}

// The wire as the emulated master reports it, in the decoder's terms.
struct PhaseLog : BoardObserver {
  std::vector<std::string> tokens;
  std::vector<Si5351Transfer> transfers;
  void onBusPhase(const Board &, const I2cBusEvent &e) override {
    switch (e.kind) {
      case I2cBusEvent::Kind::Start:
        tokens.push_back(e.repeated ? "Sr" : "S");
        tokens.push_back(std::string(e.read ? "AR" : "AW") + hex2(e.address7));
        tokens.push_back(e.ack ? "ACK" : "NACK");
        break;
      case I2cBusEvent::Kind::Write:
        tokens.push_back("W" + hex2(e.byte));
        tokens.push_back(e.ack ? "ACK" : "NACK");
        break;
      case I2cBusEvent::Kind::Read:
        tokens.push_back("R" + hex2(e.byte));
        tokens.push_back(e.ack ? "ACK" : "NACK");
        break;
      case I2cBusEvent::Kind::Stop:
        tokens.push_back("P");
        break;
      case I2cBusEvent::Kind::Abort:
        tokens.push_back("abort");
        break;
      case I2cBusEvent::Kind::LineLow:
      case I2cBusEvent::Kind::LineReleased:
        break;
    }
  }
  void onTransfer(const Board &, const Si5351Transfer &t) override { transfers.push_back(t); }
};

// sigrok-cli's annotations of the capture, in the same terms.
std::vector<std::string> decode(const std::string &vcd) {
  const std::string cmd =
      "PYTHONDONTWRITEBYTECODE=1 sigrok-cli -I vcd:downsample=16:compress=64 -i '" + vcd +
      "' -P i2c:scl=SCL:sda=SDA -A i2c=addr-data 2>&1";
  FILE *p = popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr) << cmd;
  std::vector<std::string> out;
  if (p == nullptr) return out;
  char line[256];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    std::string l(line);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    const std::string prefix = "i2c-1: ";
    if (l.compare(0, prefix.size(), prefix) != 0) {
      ADD_FAILURE() << "sigrok-cli: " << l;
      continue;
    }
    const std::string a = l.substr(prefix.size());
    auto after = [&](const std::string &head) { return a.substr(head.size()); };
    if (a == "Start") {
      out.push_back("S");
    } else if (a == "Start repeat" || a == "Repeat start") {
      out.push_back("Sr");
    } else if (a == "Stop") {
      out.push_back("P");
    } else if (a == "ACK" || a == "NACK") {
      out.push_back(a);
    } else if (a.rfind("Address write: ", 0) == 0) {
      out.push_back("AW" + after("Address write: "));
    } else if (a.rfind("Address read: ", 0) == 0) {
      out.push_back("AR" + after("Address read: "));
    } else if (a.rfind("Data write: ", 0) == 0) {
      out.push_back("W" + after("Data write: "));
    } else if (a.rfind("Data read: ", 0) == 0) {
      out.push_back("R" + after("Data read: "));
    } else if (a == "Write" || a == "Read") {
      // the direction is in the address annotation
    } else {
      ADD_FAILURE() << "unexpected annotation: " << a;
    }
  }
  EXPECT_EQ(pclose(p), 0) << cmd;
  return out;
}

struct Capture {
  explicit Capture(BoardOptions opt, uint64_t until, const std::string &name, uint64_t from = 0,
                   uint64_t to = kNoEvent)
      : path(::testing::TempDir() + name) {
    Board board(firmware(), opt);
    std::ofstream file(path);
    VcdWriter vcd(file, board, from, to);
    board.addObserver(&log);
    board.addObserver(&vcd);
    board.runUntil(until);
    vcd.finish(board.now());
    file.close();
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    bytes = static_cast<uint64_t>(in.tellg());
  }
  std::string path;
  PhaseLog log;
  uint64_t bytes = 0;
};

// Start-up and one retune (the button held across one sample).
TEST(BusCapture, DecoderFindsEveryPhaseOfStartUpAndARetune) {
  BoardOptions opt;
  opt.holds.push_back({cyclesFromSeconds(0.8), cyclesFromSeconds(0.9)});
  Capture c(opt, cyclesFromSeconds(1.2), "startup_retune.vcd");
  const std::vector<std::string> decoded = decode(c.path);
  ASSERT_GT(c.log.tokens.size(), 1000u);
  EXPECT_EQ(decoded, c.log.tokens);
  // One START per chip transaction, a repeated one inside each read.
  std::size_t starts = 0, restarts = 0, reads = 0;
  for (const std::string &t : decoded) {
    starts += t == "S";
    restarts += t == "Sr";
  }
  for (const Si5351Transfer &t : c.log.transfers) reads += t.kind == Si5351Transfer::Kind::Read;
  EXPECT_EQ(starts, c.log.transfers.size());
  EXPECT_EQ(restarts, reads);
  EXPECT_GT(reads, 0u);
  // Small enough to mail: well under a megabyte for this second of traffic.
  EXPECT_LT(c.bytes, 1000000u);
}

// A window holds just its stretch: the retune alone, opening on idle lines.
TEST(BusCapture, WindowKeepsOnlyItsStretch) {
  BoardOptions opt;
  opt.holds.push_back({cyclesFromSeconds(0.8), cyclesFromSeconds(0.9)});
  Capture whole(opt, cyclesFromSeconds(1.2), "whole.vcd");
  Capture part(opt, cyclesFromSeconds(1.2), "window.vcd", cyclesFromSeconds(0.8),
               cyclesFromSeconds(1.0));
  const std::vector<std::string> decoded = decode(part.path);
  EXPECT_LT(part.bytes, whole.bytes / 2);
  // The retune's PLL block write is in the window, the start-up's
  // initialisation (register 183) is not.
  std::ostringstream all;
  for (const std::string &t : decoded) all << t << ' ';
  EXPECT_NE(all.str().find("W1A ACK"), std::string::npos) << all.str();
  EXPECT_EQ(all.str().find("WB7 ACK"), std::string::npos) << all.str();
}

// An injected fault shows on the pins as a real bus shows it: the NACKed
// register byte has SDA high at its ninth clock, which the decoder reads as
// a NACK, and the master's STOP follows it.
TEST(BusCapture, ANackIsSdaHighAtTheNinthClock) {
  BoardOptions opt;
  tavrel::sim::Si5351Fault f{};
  f.kind = tavrel::sim::Si5351Fault::Kind::NackRegister;
  f.n = 4;  // the initialisation's second write (its probe is transaction 3)
  opt.chipFaults.push_back(f);
  Capture c(opt, cyclesFromMs(400), "nack.vcd");
  const std::vector<std::string> decoded = decode(c.path);
  EXPECT_EQ(decoded, c.log.tokens);
  // START, the address ACKed, the register byte NACKed, STOP.
  const std::vector<std::string> struck = {"S", "AW60", "ACK", "W10", "NACK", "P"};
  EXPECT_NE(std::search(decoded.begin(), decoded.end(), struck.begin(), struck.end()),
            decoded.end());
}

// A line held low from outside stays low in the capture for as long as it
// is held, whatever the master does.
TEST(BusCapture, AStuckLineStaysLow) {
  BoardOptions opt;
  const uint64_t from = cyclesFromMs(300), until = cyclesFromMs(450);
  opt.sdaLow.push_back({from, until});
  Capture c(opt, cyclesFromMs(600), "stuck.vcd");
  std::ifstream in(c.path);
  std::string line;
  uint64_t t = 0;
  bool sda = true;
  std::vector<std::pair<uint64_t, bool>> changes;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '#') t = std::stoull(line.substr(1));
    if (line == "0\"" || line == "1\"") {
      sda = line[0] == '1';
      changes.emplace_back(t, sda);
    }
  }
  // The hold takes effect at the first block boundary after its time.
  const uint64_t fromNs = from * 125 / 2, untilNs = until * 125 / 2, slackNs = 1000;
  std::size_t i = 0;
  while (i < changes.size() && changes[i].first < fromNs) ++i;
  ASSERT_LT(i + 1, changes.size());
  EXPECT_FALSE(changes[i].second);
  EXPECT_LE(changes[i].first, fromNs + slackNs);
  EXPECT_TRUE(changes[i + 1].second) << "the next change is the release";
  EXPECT_GE(changes[i + 1].first, untilNs);
  EXPECT_LE(changes[i + 1].first, untilNs + slackNs);
  EXPECT_TRUE(sda) << "released at the end";
}

}  // namespace
}  // namespace tavrel::emu::test

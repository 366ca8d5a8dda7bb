// The packet layer against the protocol's own worked examples (checksums of
// short packets, the run-length example "0* " for "0000") and its bounds.
// The framing is also read back by gdb-multiarch itself in the debugger
// sessions (tests/gdb_session.cmake).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rsp_packet.h"

namespace tavrel::emu::gdb {
namespace {

std::vector<RspEvent> feedAll(RspReader &r, const std::string &bytes) {
  std::vector<RspEvent> out;
  for (char c : bytes) {
    RspEvent ev = r.feed(static_cast<uint8_t>(c));
    if (ev.kind != RspEvent::Kind::None) out.push_back(std::move(ev));
  }
  return out;
}

using K = RspEvent::Kind;

struct ReadCase {
  const char *what;
  std::string bytes;
  K kind;
  std::string payload;
};

TEST(RspReader, ReadsWhatDebuggersSend) {
  const std::vector<ReadCase> cases = {
      {"acknowledgement", "+", K::Ack, ""},
      {"request to send again", "-", K::Nak, ""},
      {"interrupt", "\x03", K::Interrupt, ""},
      {"register read", "$g#67", K::Packet, "g"},
      {"stop query", "$?#3f", K::Packet, "?"},
      {"upper-case checksum digits", "$OK#9A", K::Packet, "OK"},
      {"checksum off by one", "$g#68", K::BadChecksum, ""},
      {"checksum digit not hex", "$g#6z", K::Malformed, ""},
      // '}' then ']' (0x5d ^ 0x20 = 0x7d): a '}' in binary data.
      {"escaped byte", "$X}]#32", K::Packet, "X}"},
      {"escape at the end", "$X}#d5", K::Malformed, ""},
      // The protocol's example: "0* " is "0000" (' ' is 32 = 29 + 3 more).
      {"run-length", "$0* #7a", K::Packet, "0000"},
      {"run-length with nothing to repeat", "$* #4a", K::Malformed, ""},
      {"noise between packets ignored", "xyz$g#67", K::Packet, "g"},
      {"a new packet abandons a half one", "$m0,4$g#67", K::Packet, "g"},
  };
  for (const ReadCase &c : cases) {
    RspReader r;
    const std::vector<RspEvent> ev = feedAll(r, c.bytes);
    ASSERT_EQ(ev.size(), 1u) << c.what;
    EXPECT_EQ(ev[0].kind, c.kind) << c.what;
    EXPECT_EQ(ev[0].payload, c.payload) << c.what;
    EXPECT_FALSE(r.midPacket()) << c.what;
  }
}

TEST(RspReader, BoundsWhatItHolds) {
  // A body one byte over the bound, with its right checksum: dropped whole,
  // and the reader is ready for the next packet.
  const std::string big(kMaxPacketBytes + 1, 'a');
  RspReader r;
  char sum[3];
  std::snprintf(sum, sizeof sum, "%02x", checksum(big));
  std::vector<RspEvent> ev = feedAll(r, "$" + big + "#" + sum + "$g#67");
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].kind, K::Oversized);
  EXPECT_EQ(ev[1].kind, K::Packet);
  // Repeats cannot grow a short body past the bound: 50 runs of 97 more.
  std::string runs;
  for (int i = 0; i < 50; ++i) runs += "a*~";
  std::snprintf(sum, sizeof sum, "%02x", checksum(runs));
  ev = feedAll(r, "$" + runs + "#" + sum);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].kind, K::Oversized);
  // Exactly at the bound is fine.
  const std::string full(kMaxPacketBytes, 'b');
  std::snprintf(sum, sizeof sum, "%02x", checksum(full));
  ev = feedAll(r, "$" + full + "#" + sum);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].kind, K::Packet);
  EXPECT_EQ(ev[0].payload.size(), kMaxPacketBytes);
}

TEST(RspReader, HalfAPacketIsSeen) {
  RspReader r;
  EXPECT_TRUE(feedAll(r, "$m2000").empty());
  EXPECT_TRUE(r.midPacket());
  r.reset();
  EXPECT_FALSE(r.midPacket());
}

TEST(RspFrame, WorkedFrames) {
  EXPECT_EQ(frame("OK"), "$OK#9a");
  EXPECT_EQ(frame(""), "$#00");
  // Four zeros are sent as the protocol's example.
  EXPECT_EQ(frame("0000"), "$0* #7a");
  // Seven: six more would be '#' as the count; five more and one plain.
  EXPECT_EQ(frame("0000000").substr(0, 5), "$0*\"0");
  // Text replies cannot carry the framing characters.
  EXPECT_EQ(frame("a#b$c*}"), frame("a?b?c??"));
  // Binary ones escape them (0x23 ^ 0x20 = 0x03).
  EXPECT_EQ(frame("#", true), "$}\x03#80");
}

TEST(RspFrame, EveryRunAndEveryByteReadsBack) {
  // Framing must never put '$' or '#' inside a body, for any run length or
  // byte value, and must read back as what was framed.
  std::vector<std::string> payloads;
  for (int n = 1; n <= 300; ++n) payloads.push_back(std::string(static_cast<std::size_t>(n), '0'));
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  payloads.push_back(all);
  payloads.push_back(std::string(40, '*') + std::string(40, '}'));
  for (const std::string &p : payloads) {
    const std::string f = frame(p, true);
    ASSERT_EQ(f.find_first_of("$#", 1), f.size() - 3) << p.size();
    RspReader r;
    const std::vector<RspEvent> ev = feedAll(r, f);
    ASSERT_EQ(ev.size(), 1u);
    ASSERT_EQ(ev[0].kind, K::Packet);
    EXPECT_EQ(ev[0].payload, p);
  }
}

TEST(RspHex, NumbersAndRegisters) {
  uint32_t v = 0;
  EXPECT_TRUE(parseHex32("8000f0", v));
  EXPECT_EQ(v, 0x8000f0u);
  EXPECT_FALSE(parseHex32("", v));
  EXPECT_FALSE(parseHex32("123456789", v));
  EXPECT_FALSE(parseHex32("12g", v));
  // Registers travel little-endian: 0x08000101 is "01010008".
  EXPECT_EQ(hexLe32(0x08000101u), "01010008");
  EXPECT_TRUE(parseHexLe32("01010008", v));
  EXPECT_EQ(v, 0x08000101u);
  EXPECT_FALSE(parseHexLe32("0101000", v));
  std::string bytes;
  EXPECT_FALSE(fromHex("abc", bytes));
  EXPECT_TRUE(fromHex("4f4b", bytes));
  EXPECT_EQ(bytes, "OK");
}

}  // namespace
}  // namespace tavrel::emu::gdb

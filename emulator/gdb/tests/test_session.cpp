// The session's bounds and the shapes gdb relies on, on a fake target. That
// gdb-multiarch understands the answers is shown by the debugger sessions
// on the real image (tests/gdb_session.cmake).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "descriptions.h"
#include "fake_target.h"
#include "session.h"

namespace tavrel::emu::gdb {
namespace {

TEST(GdbSession, BreakAndWatchPointsAreTheCoresComparators) {
  FakeTarget t;
  Session s(t);
  struct Case {
    const char *packet;
    const char *reply;
  };
  const std::vector<Case> cases = {
      // Software and hardware breakpoints share the four comparators.
      {"Z0,8000100,2", "OK"},
      {"Z1,8000104,2", "OK"},
      {"Z1,8000104,2", "OK"},  // again: idempotent, no slot taken
      {"Z1,8000108,2", "OK"},
      {"Z0,800010c,2", "OK"},
      {"Z1,8000110,2", "E03"},  // a fifth
      {"z0,8000100,2", "OK"},
      {"Z1,8000110,2", "OK"},  // a slot is free again
      // Two watchpoints, each a naturally aligned power-of-two range.
      {"Z2,20000000,4", "OK"},
      {"Z3,20000002,2", "OK"},
      {"Z4,20000008,4", "E03"},
      {"Z2,20000012,4", "E01"},      // not aligned to its length
      {"Z2,20000010,3", "E01"},      // not a power of two
      {"Z2,20000000,10000", "E01"},  // wider than the comparator's mask
      {"Z5,20000000,4", ""},         // unknown type: not supported
      {"Z1,zz,2", "E01"},
  };
  for (const Case &c : cases) EXPECT_EQ(s.handle(c.packet).payload, c.reply) << c.packet;
  EXPECT_EQ(t.breaks, (std::vector<uint32_t>{0x8000104u, 0x8000108u, 0x800010cu, 0x8000110u}));
  EXPECT_EQ(t.watches.size(), 2u);
  s.clearPoints();
  EXPECT_TRUE(t.breaks.empty());
  EXPECT_TRUE(t.watches.empty());
}

TEST(GdbSession, MemoryReadsStopAtTheFirstUnreadableByte) {
  FakeTarget t;
  for (std::size_t i = 0; i < t.mem.size(); ++i) t.mem[i] = static_cast<uint8_t>(i);
  Session s(t);
  EXPECT_EQ(s.handle("m2000003c,8").payload, "3c3d3e3f");  // four of eight exist
  EXPECT_EQ(s.handle("m10000000,4").payload, "E02");
  EXPECT_EQ(s.handle("mfffffffe,8").payload, "E02");  // no wrap past the top
  EXPECT_EQ(s.handle("M20000000,2:abcd").payload, "OK");
  EXPECT_EQ(t.mem[0], 0xabu);
  EXPECT_EQ(s.handle("M20000000,2:abc").payload, "E01");       // odd hex
  EXPECT_EQ(s.handle("M20000000,3:abcd").payload, "E01");      // length and data differ
  EXPECT_EQ(s.handle("M2000003e,4:01020304").payload, "E02");  // runs off the end
  // A long read is answered in part, within one packet.
  EXPECT_LE(s.handle("m20000000,100000").payload.size(), 2 * kMaxReadBytes);
}

TEST(GdbSession, RegistersInTheDescriptionsOrder) {
  FakeTarget t;
  for (int n = 0; n < kRegisterCount; ++n)
    t.regs[static_cast<std::size_t>(n)] = 0x100u + static_cast<uint32_t>(n);
  Session s(t);
  const std::string g = s.handle("g").payload;
  ASSERT_EQ(g.size(), 21u * 8u);
  EXPECT_EQ(g.substr(15 * 8, 8), "0f010000");  // pc
  EXPECT_EQ(g.substr(20 * 8, 8), "14010000");  // control
  EXPECT_EQ(s.handle("P f=01010008").payload, "E01");
  EXPECT_EQ(s.handle("Pf=01010008").payload, "OK");
  EXPECT_EQ(t.regs[kPc], 0x08000101u);
  EXPECT_EQ(s.handle("p15").payload, "xxxxxxxx");  // beyond the description
  // The description names them in that order.
  const std::string &xml = targetXml();
  std::size_t at = 0;
  for (int n = 0; n < kRegisterCount; ++n) {
    const std::size_t found = xml.find(std::string("name=\"") + registerName(n) + "\"", at);
    ASSERT_NE(found, std::string::npos) << registerName(n);
    at = found;
  }
}

TEST(GdbSession, DocumentsComeInPiecesThatMakeTheWhole) {
  FakeTarget t;
  Session s(t);
  for (const char *object : {"features:read:target.xml", "memory-map:read:"}) {
    std::string whole;
    for (std::size_t off = 0;; off += 100) {
      char p[96];
      std::snprintf(p, sizeof p, "qXfer:%s:%zx,64", object, off);
      const Session::Reply r = s.handle(p);
      ASSERT_TRUE(r.binary);
      ASSERT_FALSE(r.payload.empty());
      whole += r.payload.substr(1);
      if (r.payload[0] == 'l') break;
      ASSERT_EQ(r.payload[0], 'm');
      ASSERT_LT(off, 10000u);
    }
    EXPECT_NE(whole.find("</"), std::string::npos) << object;
    if (std::string(object).rfind("memory", 0) == 0) {
      EXPECT_NE(whole.find("<memory type=\"flash\" start=\"0x8000000\" length=\"0x10000\">"
                           "<property name=\"blocksize\">0x800</property>"),
                std::string::npos);
    }
  }
}

TEST(GdbSession, ResumeAndEndActions) {
  FakeTarget t;
  Session s(t);
  EXPECT_EQ(s.handle("vCont;c").action, Session::Action::Continue);
  EXPECT_EQ(s.handle("vCont;s:1;c").action, Session::Action::Step);
  EXPECT_FALSE(s.handle("c").send);
  EXPECT_EQ(s.handle("c8000200").action, Session::Action::Continue);
  EXPECT_EQ(t.regs[kPc], 0x8000200u);
  EXPECT_EQ(s.handle("k").action, Session::Action::Kill);
  EXPECT_EQ(s.handle("D").action, Session::Action::Detach);
  // Stop replies name what stopped it.
  StopReason w{StopReason::Kind::Watchpoint};
  w.address = 0x20000010u;
  EXPECT_EQ(s.stopReply(w), "T05watch:20000010;");
  EXPECT_EQ(s.handle("?").payload, "T05watch:20000010;");
  EXPECT_EQ(s.stopReply(StopReason{StopReason::Kind::Interrupted}), "T02");
  StopReason e{StopReason::Kind::Exited};
  EXPECT_EQ(s.stopReply(e), "W00");
  // The monitor's output comes back as hex.
  EXPECT_EQ(s.handle("qRcmd,68656c70").payload, "68656c7020746578740a");
  EXPECT_EQ(s.handle("qRcmd,6e6f").payload, "E01");
}

}  // namespace
}  // namespace tavrel::emu::gdb

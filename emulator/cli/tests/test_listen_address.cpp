// The one listen-address grammar of the tool's servers (--serve, --gdb):
// the forms a port alone may take, how an address is written back, and
// which addresses are loopback.
#include <gtest/gtest.h>

#include <string>

#include "listen_address.h"

namespace tavrel::emu {
namespace {

// For a refused text only `ok` counts; the fields after it are fillers that the loop never reads.
struct Case {
  const char *text;
  const char *portAloneHost;  // nullptr: ADDR:PORT only
  bool ok;
  const char *host;
  int port;
  const char *written;  // text() of the result
  bool loopback;
};

TEST(ListenAddress, ReadAndWrittenBack) {
  const Case table[] = {
      {"3333", "127.0.0.1", true, "127.0.0.1", 3333, "127.0.0.1:3333", true},
      {"0", "127.0.0.1", true, "127.0.0.1", 0, "127.0.0.1:0", true},
      {"3333", nullptr, false, "", 0, "", false},
      {"65536", "127.0.0.1", false, "", 0, "", false},
      {"33x", "127.0.0.1", false, "", 0, "", false},
      {"", "127.0.0.1", false, "", 0, "", false},
      {"localhost:1234", "127.0.0.1", true, "localhost", 1234, "localhost:1234", true},
      {"[::1]:3333", "127.0.0.1", true, "::1", 3333, "[::1]:3333", true},
      {"[::]:3333", nullptr, true, "::", 3333, "[::]:3333", false},
      {"10.0.0.7:80", nullptr, true, "10.0.0.7", 80, "10.0.0.7:80", false},
      {"127.200.0.1:80", nullptr, true, "127.200.0.1", 80, "127.200.0.1:80", true},
      {"[10.0.0.7]:80", nullptr, false, "", 0, "", false},
      {"host.example:80", "127.0.0.1", false, "", 0, "", false},
  };
  for (const Case &c : table) {
    SCOPED_TRACE(c.text);
    std::string why;
    const std::optional<ListenAddress> a = parseListenAddress(c.text, why, c.portAloneHost);
    // Has to be an ASSERT: the lines below read through the optional, which must hold a value by
    // then.
    ASSERT_EQ(a.has_value(), c.ok) << why;
    if (!c.ok) {
      EXPECT_FALSE(why.empty());
      continue;
    }
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->port, c.port);
    EXPECT_EQ(a->text(), c.written);
    EXPECT_EQ(a->loopback(), c.loopback);
  }
}

TEST(ListenAddress, LocalhostBindsToTheLoopbackLiteral) {
  std::string why;
  const std::optional<ListenAddress> a = parseListenAddress("localhost:8351", why);
  ASSERT_TRUE(a) << why;
  // The name is kept for display and swapped for the literal only when binding.
  EXPECT_EQ(a->bindHost(), "127.0.0.1");
  // The argument replaces the port in the written form: 8351 becomes 9, the host stays.
  EXPECT_EQ(a->text(9), "localhost:9");
}

}  // namespace
}  // namespace tavrel::emu

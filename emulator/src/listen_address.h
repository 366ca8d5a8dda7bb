// Where a server of tavrel-emu listens (the front panel's --serve, the GDB
// server's --gdb): one type and one parser for every such option.
//
// The text form is ADDR:PORT, ADDR an IPv4 address in dotted-quad form
// (no leading zeros), `localhost`, or an IPv6 address in brackets; PORT a
// decimal number from 0 (any free port) to 65535. No names are looked up.
#ifndef TAVREL_EMU_LISTEN_ADDRESS_H
#define TAVREL_EMU_LISTEN_ADDRESS_H

#include <cstdint>
#include <optional>
#include <string>

namespace tavrel::emu {

struct ListenAddress {
  std::string host = "127.0.0.1";  // as written: IPv4, "localhost", or IPv6 without brackets
  uint16_t port = 0;               // 0: any free port

  bool ipv6() const { return host.find(':') != std::string::npos; }
  // The literal to bind to: localhost is 127.0.0.1.
  std::string bindHost() const { return host == "localhost" ? "127.0.0.1" : host; }
  // 127.0.0.0/8, localhost or ::1.
  bool loopback() const;
  // "HOST:PORT", IPv6 in brackets; with another port (the one bound).
  std::string text() const { return text(port); }
  std::string text(uint16_t boundPort) const;
};

// Parses `text`. With `portAloneHost` set, a text of digits alone is a
// port on that host ([ADDR:]PORT). nullopt and `why` otherwise: "not an
// IPv6 address in [ ]" for bad brackets' content, else "not ADDR:PORT".
std::optional<ListenAddress> parseListenAddress(const std::string &text, std::string &why,
                                                const char *portAloneHost = nullptr);

}  // namespace tavrel::emu

#endif  // TAVREL_EMU_LISTEN_ADDRESS_H

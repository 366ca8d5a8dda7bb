/*
 * Reads a listening address from text and writes it back, judging the host by its form alone,
 * without a name lookup. Parsing strips the brackets from an IPv6 host, `ipv6()` then recognises
 * it by its colons, and `text` puts the brackets back. A failed parse returns nullopt and sets
 * `why`; a successful one leaves `why` untouched.
 */
#include "listen_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace tavrel::emu {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::optional<uint16_t> parsePort(const std::string &t) {
  // Five digits give at most 99999, so the sum below cannot overflow before the range check.
  // Leading zeros pass: "00080" is port 80.
  if (t.empty() || t.size() > 5) return std::nullopt;
  uint32_t v = 0;
  for (char c : t) {
    if (!isDigit(c)) return std::nullopt;
    v = v * 10u + static_cast<uint32_t>(c - '0');
  }
  if (v > 65535u) return std::nullopt;
  return static_cast<uint16_t>(v);
}

// Four decimal parts 0..255 without leading zeros.
bool isIpv4(const std::string &h) {
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t j = i;
    while (j < h.size() && isDigit(h[j])) ++j;
    const std::string part = h.substr(i, j - i);
    // Rejecting empty and long parts first also keeps `std::stoi` from throwing on the next line.
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    if (std::stoi(part) > 255) return false;
    ++parts;
    if (j == h.size()) return parts == 4;
    // A dot after the fourth part fails here, so "1.2.3.4." is refused; "1.2.3." fails above on
    // its empty last part.
    if (h[j] != '.' || parts == 4) return false;
    i = j + 1;
  }
}

constexpr const char *kForm = "not ADDR:PORT";
constexpr const char *kBadIpv6 = "not an IPv6 address in [ ]";

}  // namespace

bool ListenAddress::loopback() const {
  if (ipv6()) {
    in6_addr a{};
    // Comparing the binary form accepts any spelling of the address, such as 0:0:0:0:0:0:0:1 for
    // ::1.
    return inet_pton(AF_INET6, host.c_str(), &a) == 1 && IN6_IS_ADDR_LOOPBACK(&a);
  }
  return host == "localhost" || host.rfind("127.", 0) == 0;
}

std::string ListenAddress::text(uint16_t boundPort) const {
  return (ipv6() ? "[" + host + "]" : host) + ":" + std::to_string(boundPort);
}

std::optional<ListenAddress> parseListenAddress(const std::string &text, std::string &why,
                                                const char *portAloneHost) {
  // The last colon is the separator because an IPv6 host has colons of its own: "[::1]:80" splits
  // into "[::1]" and "80".
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) {
    const std::optional<uint16_t> port = portAloneHost ? parsePort(text) : std::nullopt;
    if (!port) {
      why = kForm;
      return std::nullopt;
    }
    return ListenAddress{portAloneHost, *port};
  }
  std::string host = text.substr(0, colon);
  const std::optional<uint16_t> port = parsePort(text.substr(colon + 1));
  if (!port) {
    why = kForm;
    return std::nullopt;
  }
  // "[]" is too short for this branch and ends as a form error, as does an IPv6 host without
  // brackets.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    unsigned char buf[16];
    if (inet_pton(AF_INET6, host.c_str(), buf) != 1) {
      why = kBadIpv6;
      return std::nullopt;
    }
  } else if (host != "localhost" && !isIpv4(host)) {
    why = kForm;
    return std::nullopt;
  }
  return ListenAddress{host, *port};
}

}  // namespace tavrel::emu

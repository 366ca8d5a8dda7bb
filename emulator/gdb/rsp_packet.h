// The framing of gdb's remote serial protocol, with no socket and no board:
//
//   $<body>#<two hex digits: the sum of the body's bytes modulo 256>
//
// In a body, '}' escapes the next byte (sent XORed with 0x20) and '*'
// repeats the byte before it (the next character minus 29 more times).
// Between packets the debugger sends '+' (received well), '-' (send again)
// and the byte 0x03 (interrupt the running target).
//
// The reader takes bytes as they come, in pieces of any size, and never
// holds more than its bound: a body longer than that is read to its end and
// reported as oversized, without keeping it.
#ifndef TAVREL_EMU_GDB_RSP_PACKET_H
#define TAVREL_EMU_GDB_RSP_PACKET_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavrel::emu::gdb {

// Longest body the reader accepts, before and after decoding (the server
// announces it as PacketSize; gdb sends no longer packets).
constexpr std::size_t kMaxPacketBytes = 4096;

// The checksum of a body as sent (escapes and repeats included).
uint8_t checksum(std::string_view raw);

struct RspEvent {
  enum class Kind {
    None,         // nothing complete yet
    Packet,       // `payload` holds the decoded body; acknowledge with '+'
    BadChecksum,  // a complete packet whose checksum did not match: answer '-'
    Oversized,    // a complete packet longer than kMaxPacketBytes, dropped
    Malformed,    // a complete packet with a bad escape, repeat or checksum digit
    Interrupt,    // 0x03 outside a packet
    Ack,          // '+'
    Nak,          // '-'
  } kind = Kind::None;
  std::string payload;
};

class RspReader {
 public:
  // Takes one byte; returns what it completes (Kind::None: nothing yet).
  // Bytes outside a packet other than '+', '-', 0x03 and '$' are ignored.
  RspEvent feed(uint8_t byte);
  // True while inside a packet (a debugger that vanishes here left half of one).
  bool midPacket() const { return state_ != State::Idle; }
  void reset();

 private:
  enum class State { Idle, Body, Escape, Sum1, Sum2 } state_ = State::Idle;
  void append(char c);
  std::string body_;  // decoded so far
  std::size_t raw_ = 0;
  uint8_t sum_ = 0;
  uint8_t sent_ = 0;
  bool repeatNext_ = false;
  bool oversized_ = false;
  bool malformed_ = false;
};

// Frames a reply: escapes '$', '#', '}' and '*' when `binary` (qXfer data);
// text replies must not hold them (they are replaced by '?'). Runs of more
// than three equal characters are sent as repeats.
std::string frame(const std::string &payload, bool binary = false);

// Hex helpers of the protocol (lower-case digits).
std::string toHex(const std::string &bytes);
bool fromHex(const std::string &hex, std::string &bytes);  // false on odd length or a bad digit
// A number in hex of 1 to 8 digits; false on anything else.
bool parseHex32(const std::string &text, uint32_t &out);
// Little-endian register value as 8 hex digits.
std::string hexLe32(uint32_t v);
bool parseHexLe32(const std::string &text, uint32_t &out);

}  // namespace tavrel::emu::gdb

#endif  // TAVREL_EMU_GDB_RSP_PACKET_H

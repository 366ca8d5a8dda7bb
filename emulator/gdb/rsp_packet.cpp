/*
 * Turns the debugger's byte stream into events and reply payloads into framed bytes. The incoming
 * side is a state machine fed one byte at a time: it undoes escapes and repeats while summing the
 * bytes as sent, then judges the packet at the second checksum digit and starts afresh. The
 * outgoing side keeps no state: it escapes or cleans the payload, shortens runs and sums the
 * result. The hex helpers serve packet arguments and replies.
 */
#include "rsp_packet.h"

#include <algorithm>

namespace tavrel::emu::gdb {
namespace {

constexpr char kEscape = '}';
constexpr char kRepeat = '*';
constexpr uint8_t kEscapeXor = 0x20;
constexpr int kRepeatBias = 29;  // repeat count character = extra copies + 29
constexpr int kMinExtra = 3;     // shorter runs cost more as repeats than as they are
constexpr int kMaxExtra = 126 - kRepeatBias;
constexpr uint8_t kInterrupt = 0x03;

// -1 marks a bad digit, so callers must test the sign before they shift or combine the value.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char kDigits[] = "0123456789abcdef";

bool special(char c) {
  switch (c) {
    case '$':
    case '#':
    case kEscape:
    case kRepeat:
      return true;
    default:
      return false;
  }
}

}  // namespace

uint8_t checksum(std::string_view raw) {
  unsigned sum = 0;
  for (char c : raw) sum += static_cast<uint8_t>(c);
  return static_cast<uint8_t>(sum & 0xFFu);
}

void RspReader::reset() {
  state_ = State::Idle;
  body_.clear();
  raw_ = 0;
  sum_ = 0;
  sent_ = 0;
  repeatNext_ = false;
  oversized_ = false;
  malformed_ = false;
}

// The bound is enforced here because a repeat can grow a short body past it. Once over, the body
// is dropped and later characters are ignored, while feed() goes on summing until the packet ends.
void RspReader::append(char c) {
  if (oversized_) return;
  if (body_.size() >= kMaxPacketBytes) {
    oversized_ = true;
    body_.clear();
    return;
  }
  body_.push_back(c);
}

RspEvent RspReader::feed(uint8_t byte) {
  const char c = static_cast<char>(byte);
  RspEvent ev;
  switch (state_) {
    // The bytes are told apart with switches: one dispatch per byte rather
    // than a chain of comparisons (each of them traced when fuzzing).
    case State::Idle:
      switch (c) {
        case '$':
          reset();
          state_ = State::Body;
          break;
        case '+':
          ev.kind = RspEvent::Kind::Ack;
          break;
        case '-':
          ev.kind = RspEvent::Kind::Nak;
          break;
        case static_cast<char>(kInterrupt):
          ev.kind = RspEvent::Kind::Interrupt;
          break;
        default:
          break;
      }
      return ev;
    case State::Body:
    case State::Escape:
      switch (c) {
        case '#':
          // An escape or repeat still waiting for its second byte cannot be completed by '#'.
          if (state_ == State::Escape || repeatNext_) malformed_ = true;
          state_ = State::Sum1;
          return ev;
        case '$':
          // A new packet before this one ended: the debugger gave up on it.
          reset();
          state_ = State::Body;
          return ev;
        default:
          break;
      }
      // Neither '#' nor '$' gets this far, so the sum covers the body as sent, before decoding.
      sum_ = static_cast<uint8_t>(sum_ + byte);
      if (++raw_ > kMaxPacketBytes) oversized_ = true;
      // Tested before escapes and plain characters because a count can look like a control
      // character: '}' is 125, which here means 96 more copies.
      if (repeatNext_) {
        repeatNext_ = false;
        const int extra = static_cast<int>(byte) - kRepeatBias;
        // A repeat needs a character before it, but an oversized body may be empty because it was
        // dropped, which is not the sender's mistake.
        if (extra < 0 || extra > kMaxExtra || (body_.empty() && !oversized_)) {
          malformed_ = true;
        } else if (!oversized_) {
          // Copied first, as append() may clear body_ in the middle of the loop.
          const char prev = body_.back();
          for (int i = 0; i < extra; ++i) append(prev);
        }
      } else if (state_ == State::Escape) {
        append(static_cast<char>(byte ^ kEscapeXor));
        state_ = State::Body;
      } else {
        switch (c) {
          case kEscape:
            state_ = State::Escape;
            break;
          case kRepeat:
            repeatNext_ = true;
            break;
          default:
            append(c);
            break;
        }
      }
      return ev;
    case State::Sum1: {
      const int d = hexDigit(c);
      if (d < 0) malformed_ = true;
      // A bad digit counts as 0, since malformed_ already decides the outcome. For "4f" this
      // stores 0x40 and the next digit adds 0x0f.
      sent_ = static_cast<uint8_t>((d < 0 ? 0 : d) << 4);
      state_ = State::Sum2;
      return ev;
    }
    case State::Sum2: {
      const int d = hexDigit(c);
      if (d < 0) malformed_ = true;
      sent_ = static_cast<uint8_t>(sent_ | (d < 0 ? 0 : d));
      // The order matters: a malformed packet has no checksum worth comparing, and the size is
      // judged only once the body is known to have arrived intact.
      if (malformed_) {
        ev.kind = RspEvent::Kind::Malformed;
      } else if (sent_ != sum_) {
        ev.kind = RspEvent::Kind::BadChecksum;
      } else if (oversized_) {
        ev.kind = RspEvent::Kind::Oversized;
      } else {
        ev.kind = RspEvent::Kind::Packet;
        ev.payload.swap(body_);
      }
      reset();
      return ev;
    }
  }
  return ev;
}

std::string frame(const std::string &payload, bool binary) {
  // One pass over the payload: each character escaped (binary) or cleaned
  // (text), and a run of one plain character as sent (a text reply's
  // framing characters, cleaned to '?', run with the '?'s beside them; an
  // escaped pair never runs) written with repeats.
  std::string out;
  out.reserve(payload.size() + 8);
  out.push_back('$');
  const std::size_t n = payload.size();
  for (std::size_t i = 0; i < n;) {
    char c = payload[i];
    if (special(c)) {
      if (binary) {
        out.push_back(kEscape);
        out.push_back(static_cast<char>(static_cast<uint8_t>(c) ^ kEscapeXor));
        ++i;
        continue;
      }
      c = '?';
    }
    std::size_t run = 1;
    while (i + run < n) {
      const char next = payload[i + run];
      // In a binary reply a framing character is escaped and c is none.
      if ((!binary && special(next) ? '?' : next) != c) break;
      ++run;
    }
    out.push_back(c);
    std::size_t done = 1;
    // `done` counts the characters already covered. In a run of 8 'a', 7 are left after the first;
    // their count would be '$', so 5 go out as a*", then a fresh 'a' and one more appended below.
    while (run - done > static_cast<std::size_t>(kMinExtra) - 1) {
      int extra = static_cast<int>(std::min<std::size_t>(run - done, kMaxExtra));
      // '#' and '$' cannot stand as the count.
      if (extra + kRepeatBias == '#' || extra + kRepeatBias == '$') extra = '#' - kRepeatBias - 1;
      if (extra < kMinExtra) break;
      out.push_back(kRepeat);
      out.push_back(static_cast<char>(extra + kRepeatBias));
      done += static_cast<std::size_t>(extra);
      if (run - done > 0) {
        // Left over: start again from a plain copy of the character.
        out.push_back(c);
        ++done;
      }
    }
    out.append(run - done, c);
    i += run;
  }
  // Taken before '#' is added and over the escaped, shortened text, because that is what the
  // receiver sums.
  const uint8_t sum = checksum(std::string_view(out).substr(1));  // after the '$'
  out.push_back('#');
  out.push_back(kDigits[sum >> 4]);
  out.push_back(kDigits[sum & 0xFu]);
  return out;
}

std::string toHex(const std::string &bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto b = static_cast<uint8_t>(c);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xFu]);
  }
  return out;
}

// `bytes` is cleared before `hex` is read, so they must be different strings. After a bad digit it
// holds what was decoded so far.
bool fromHex(const std::string &hex, std::string &bytes) {
  if (hex.size() % 2 != 0) return false;
  bytes.clear();
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hexDigit(hex[i]);
    const int lo = hexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes.push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

// Eight digits at most, so the shift cannot push one out. `out` is left alone on failure.
bool parseHex32(const std::string &text, uint32_t &out) {
  if (text.empty() || text.size() > 8) return false;
  uint32_t v = 0;
  for (char c : text) {
    const int d = hexDigit(c);
    if (d < 0) return false;
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  out = v;
  return true;
}

// The lowest byte goes first, with its high digit leading: 0x08000100 becomes "00010008".
std::string hexLe32(uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) {
    const uint32_t b = (v >> (8 * i)) & 0xFFu;
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xFu]);
  }
  return out;
}

bool parseHexLe32(const std::string &text, uint32_t &out) {
  std::string bytes;
  if (text.size() != 8 || !fromHex(text, bytes)) return false;
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i)
    v = (v << 8) | static_cast<uint8_t>(bytes[static_cast<std::size_t>(i)]);
  out = v;
  return true;
}

}  // namespace tavrel::emu::gdb

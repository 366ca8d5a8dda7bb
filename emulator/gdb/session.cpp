/*
 * Answers decoded gdb packets by reading or changing the target and returning a payload with an
 * action. handle() dispatches on the first character, passing queries and 'v' packets to their own
 * parsers. Running is left to the caller: a resume just returns Continue or Step, and the caller
 * later passes the stop reason to stopReply(). The session's own tables of break and watch points
 * mirror what is set on the target, so both must change together.
 */
#include "session.h"

#include <algorithm>

#include "descriptions.h"
#include "rsp_packet.h"

namespace tavrel::emu::gdb {
namespace {

// Signal numbers of gdb's remote protocol.
constexpr int kSigInt = 2;
constexpr int kSigIll = 4;
constexpr int kSigTrap = 5;
constexpr int kSigAbrt = 6;
constexpr int kSigSegv = 11;

const char *const kErrBadArgs = "E01";
const char *const kErrMemory = "E02";
const char *const kErrNoSlot = "E03";
const char *const kErrFlash = "E04";

std::string sig(char kind, int s) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out(1, kind);
  out.push_back(kDigits[(s >> 4) & 0xF]);
  out.push_back(kDigits[s & 0xF]);
  return out;
}

bool startsWith(const std::string &s, const char *prefix) {
  return s.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// "ADDR,LEN" into two numbers.
bool addrLen(const std::string &text, uint32_t &addr, uint32_t &len) {
  const std::size_t comma = text.find(',');
  if (comma == std::string::npos) return false;
  return parseHex32(text.substr(0, comma), addr) && parseHex32(text.substr(comma + 1), len);
}

bool powerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

Session::Reply ok() { return {"OK"}; }
Session::Reply err(const char *e) { return {e}; }
// An empty payload is the protocol's answer for an unsupported packet, as distinct from an error.
Session::Reply empty() { return {""}; }

}  // namespace

// "hi" becomes "O6869"; the hex keeps framing characters out of the payload.
std::string Session::consoleOutput(const std::string &text) { return "O" + toHex(text); }

std::string Session::consoleBefore(const StopReason &why) const {
  switch (why.kind) {
    case StopReason::Kind::Fault:
      return consoleOutput("tavrel-emu: fault: " + why.text + "\n");
    case StopReason::Kind::Lockup:
      return consoleOutput("tavrel-emu: lockup: " + why.text + "\n");
    case StopReason::Kind::Stopped:
      return consoleOutput("tavrel-emu: the board stopped: " + why.text + "\n");
    case StopReason::Kind::Exited:
      return why.text.empty() ? std::string() : consoleOutput("tavrel-emu: " + why.text + "\n");
    default:
      return {};
  }
}

// Builds the reply from the kind of stop and keeps it in lastStop_, which '?' and vCont;t repeat.
std::string Session::stopReply(const StopReason &why) {
  std::string r;
  switch (why.kind) {
    case StopReason::Kind::Halted:
    case StopReason::Kind::Stepped:
    case StopReason::Kind::Stopped:
      r = sig('T', kSigTrap);
      break;
    case StopReason::Kind::Interrupted:
      r = sig('T', kSigInt);
      break;
    case StopReason::Kind::Breakpoint:
      r = sig('T', kSigTrap) + "hwbreak:;";
      break;
    case StopReason::Kind::Watchpoint: {
      // The address is a plain number, not little-endian like register values: a write to
      // 0x20000010 gives "T05watch:20000010;".
      const char *k = why.watch == WatchKind::Write  ? "watch"
                      : why.watch == WatchKind::Read ? "rwatch"
                                                     : "awatch";
      char addr[16];
      std::snprintf(addr, sizeof addr, "%x", static_cast<unsigned>(why.address));
      r = sig('T', kSigTrap) + k + ":" + addr + ";";
      break;
    }
    case StopReason::Kind::Fault:
      // An undefined instruction is told from other faults by its text alone, so this wording must
      // agree with what the target puts in StopReason::text.
      r = sig('T',
              why.text.find("undefined instruction") != std::string::npos ? kSigIll : kSigSegv);
      break;
    case StopReason::Kind::Lockup:
      r = sig('T', kSigAbrt);
      break;
    case StopReason::Kind::Exited:
      r = sig('W', why.exitCode & 0xFF);
      break;
  }
  // An exit is not remembered, so '?' still gives the last stop before it.
  if (why.kind != StopReason::Kind::Exited) lastStop_ = r;
  return r;
}

// The target is told first, since the lists name the points to remove.
void Session::clearPoints() {
  for (const Breakpoint &b : breaks_) target_.setBreakpoint(b.address, false);
  for (const Watchpoint &w : watches_) target_.setWatchpoint(w.address, w.length, w.kind, false);
  breaks_.clear();
  watches_.clear();
}

Session::Reply Session::handle(const std::string &p) {
  if (p.empty()) return empty();
  const std::string rest = p.substr(1);
  switch (p[0]) {
    case '?':
      return {lastStop_};
    case '!':
      return ok();
    case 'g':
      return readRegisters();
    case 'G':
      return writeRegisters(rest);
    case 'p':
      return readRegister(rest);
    case 'P':
      return writeRegister(rest);
    case 'm':
      return readMemory(rest);
    case 'M':
      return writeMemory(rest, false);
    case 'X':
      return writeMemory(rest, true);
    case 'c':
    case 's':
      return resume(p[0], rest);
    case 'C':
    case 'S': {
      // The signal is dropped (the core has none to deliver); an address may follow.
      const std::size_t semi = rest.find(';');
      // 'C' becomes 'c' and 'S' becomes 's': "C05;8000100" resumes as 'c' at 0x8000100.
      return resume(static_cast<char>(p[0] - 'A' + 'a'),
                    semi == std::string::npos ? std::string() : rest.substr(semi + 1));
    }
    case 'Z':
      return point(rest, true);
    case 'z':
      return point(rest, false);
    case 'H':
      return ok();  // one thread
    case 'T':
      return ok();
    case 'k': {
      // Unlike vKill, which is answered with OK, 'k' gets no reply.
      Reply r;
      r.send = false;
      r.action = Action::Kill;
      return r;
    }
    case 'D': {
      Reply r = ok();
      r.action = Action::Detach;
      return r;
    }
    case 'R': {
      target_.resetHalted();
      // Set by hand because 'R' sends no reply; a later '?' must find the halt at reset, not the
      // stop before it.
      lastStop_ = sig('S', kSigTrap);
      Reply r;
      r.send = false;
      return r;
    }
    case 'q':
    case 'Q':
      return query(p);
    case 'v':
      return vPacket(p);
    default:
      return empty();
  }
}

Session::Reply Session::readRegisters() {
  std::string out;
  out.reserve(kRegisterCount * 8);
  for (int n = 0; n < kRegisterCount; ++n) out += hexLe32(target_.readRegister(n));
  return {out};
}

Session::Reply Session::writeRegisters(const std::string &hex) {
  if (hex.size() != static_cast<std::size_t>(kRegisterCount) * 8) return err(kErrBadArgs);
  uint32_t values[kRegisterCount];
  // All values are decoded before the first is written, so a bad digit changes no register.
  for (int n = 0; n < kRegisterCount; ++n) {
    if (!parseHexLe32(hex.substr(static_cast<std::size_t>(n) * 8, 8), values[n]))
      return err(kErrBadArgs);
  }
  for (int n = 0; n < kRegisterCount; ++n) target_.writeRegister(n, values[n]);
  return ok();
}

Session::Reply Session::readRegister(const std::string &args) {
  uint32_t n = 0;
  if (!parseHex32(args, n)) return err(kErrBadArgs);
  // gdb asks for registers it does not know of this way; they read as unavailable.
  if (n >= static_cast<uint32_t>(kRegisterCount)) return {"xxxxxxxx"};
  return {hexLe32(target_.readRegister(static_cast<int>(n)))};
}

Session::Reply Session::writeRegister(const std::string &args) {
  const std::size_t eq = args.find('=');
  uint32_t n = 0, v = 0;
  // The register number is ordinary hex but the value is little-endian: "f=00010008" sets the pc
  // to 0x08000100.
  if (eq == std::string::npos || !parseHex32(args.substr(0, eq), n) ||
      n >= static_cast<uint32_t>(kRegisterCount) || !parseHexLe32(args.substr(eq + 1), v))
    return err(kErrBadArgs);
  target_.writeRegister(static_cast<int>(n), v);
  return ok();
}

Session::Reply Session::readMemory(const std::string &args) {
  uint32_t addr = 0, len = 0;
  if (!addrLen(args, addr, len)) return err(kErrBadArgs);
  len = std::min<uint32_t>(len, kMaxReadBytes);
  // Answered before the read, where zero bytes read would count as a memory error.
  if (len == 0) return empty();
  // Not past the top of the address space.
  len = static_cast<uint32_t>(std::min<uint64_t>(len, 0x100000000ull - addr));
  // For 0xfffffff0 and a length of 0x20, 16 bytes are left here. If the target stops early, the
  // reply is cut to what it read.
  std::string bytes(len, '\0');
  const std::size_t got = target_.readMemory(addr, reinterpret_cast<uint8_t *>(&bytes[0]), len);
  if (got == 0) return err(kErrMemory);
  bytes.resize(got);
  return {toHex(bytes)};
}

Session::Reply Session::writeMemory(const std::string &args, bool binary) {
  const std::size_t colon = args.find(':');
  uint32_t addr = 0, len = 0;
  if (colon == std::string::npos || !addrLen(args.substr(0, colon), addr, len))
    return err(kErrBadArgs);
  // The first colon ends the address and length, so a colon in 'X' data stays data. That data was
  // already unescaped by RspReader.
  std::string data = args.substr(colon + 1);
  if (!binary) {
    std::string bytes;
    if (!fromHex(data, bytes)) return err(kErrBadArgs);
    data.swap(bytes);
  }
  if (data.size() != len) return err(kErrBadArgs);
  if (len == 0) return ok();  // gdb probes for 'X' with an empty write
  // A 64-bit subtraction, because addr + len could wrap: 0xfffffffc with length 8 leaves 4, so it
  // is refused before anything is written.
  if (0x100000000ull - addr < len) return err(kErrMemory);
  const std::size_t put =
      target_.writeMemory(addr, reinterpret_cast<const uint8_t *>(data.data()), data.size());
  return put == data.size() ? ok() : err(kErrMemory);
}

// Sets the pc if an address is given, then asks the caller to run. gdb gets no reply until the
// target stops, except for a bad address, whose error keeps Action::None so that nothing runs.
Session::Reply Session::resume(char kind, const std::string &addr) {
  if (!addr.empty()) {
    uint32_t a = 0;
    if (!parseHex32(addr, a)) return err(kErrBadArgs);
    target_.writeRegister(kPc, a);
  }
  Reply r;
  r.send = false;
  r.action = kind == 's' ? Action::Step : Action::Continue;
  return r;
}

// Z/z TYPE,ADDR,KIND[;conditions]
Session::Reply Session::point(const std::string &args, bool insert) {
  const std::string head = args.substr(0, args.find(';'));
  if (head.size() < 2 || head[1] != ',') return err(kErrBadArgs);
  const char type = head[0];
  uint32_t addr = 0, kind = 0;
  if (!addrLen(head.substr(2), addr, kind)) return err(kErrBadArgs);
  if (type == '0' || type == '1') {
    // Instructions lie at even addresses, so the Thumb bit is cleared and both forms of an address
    // find the same entry.
    const uint32_t at = addr & ~1u;
    auto it = std::find_if(breaks_.begin(), breaks_.end(),
                           [&](const Breakpoint &b) { return b.address == at; });
    if (insert) {
      // Inserting a known point or removing an absent one is answered OK, so gdb may repeat a
      // packet. This comes before the limit so that a duplicate passes when the slots are full.
      if (it != breaks_.end()) return ok();
      if (breaks_.size() >= kMaxBreakpoints) return err(kErrNoSlot);
      breaks_.push_back({at});
      target_.setBreakpoint(at, true);
    } else if (it != breaks_.end()) {
      breaks_.erase(it);
      target_.setBreakpoint(at, false);
    }
    return ok();
  }
  if (type == '2' || type == '3' || type == '4') {
    // For watchpoints `kind` is the length in bytes, and kind - 1 is the alignment mask: length 4
    // at 0x20000002 leaves 2 and is refused, at 0x20000004 it leaves 0.
    const WatchKind k = type == '2'   ? WatchKind::Write
                        : type == '3' ? WatchKind::Read
                                      : WatchKind::Access;
    // The comparator matches a naturally aligned power-of-two range.
    if (!powerOfTwo(kind) || kind > kMaxWatchLength || (addr & (kind - 1)) != 0)
      return err(kErrBadArgs);
    // Address, length and kind must all match, so a read and a write watch on one address take two
    // slots.
    auto it = std::find_if(watches_.begin(), watches_.end(), [&](const Watchpoint &w) {
      return w.address == addr && w.length == kind && w.kind == k;
    });
    if (insert) {
      if (it != watches_.end()) return ok();
      if (watches_.size() >= kMaxWatchpoints) return err(kErrNoSlot);
      watches_.push_back({addr, kind, k});
      target_.setWatchpoint(addr, kind, k, true);
    } else if (it != watches_.end()) {
      watches_.erase(it);
      target_.setWatchpoint(addr, kind, k, false);
    }
    return ok();
  }
  return empty();
}

Session::Reply Session::query(const std::string &p) {
  // Matched by prefix, as gdb appends its own features. PacketSize is in hex: 4096 goes out as
  // 1000.
  if (startsWith(p, "qSupported")) {
    return {"PacketSize=" + [] {
      char b[16];
      std::snprintf(b, sizeof b, "%zx", kMaxPacketBytes);
      return std::string(b);
    }() + ";qXfer:features:read+;qXfer:memory-map:read+;QStartNoAckMode+;vContSupported+;hwbreak+"};
  }
  if (p == "QStartNoAckMode") {
    // The session just records this; the caller learns from noAckMode() that acknowledgements are
    // off.
    noAck_ = true;
    return ok();
  }
  if (startsWith(p, "qXfer:")) {
    // qXfer:OBJECT:read:ANNEX:OFFSET,LENGTH
    const std::string rest = p.substr(6);
    const std::size_t c1 = rest.find(':');
    if (c1 == std::string::npos) return err(kErrBadArgs);
    const std::string object = rest.substr(0, c1);
    const std::size_t c2 = rest.find(':', c1 + 1);
    if (c2 == std::string::npos || rest.substr(c1 + 1, c2 - c1 - 1) != "read") return empty();
    const std::size_t c3 = rest.find(':', c2 + 1);
    if (c3 == std::string::npos) return err(kErrBadArgs);
    return xfer(rest.substr(c2 + 1, c3 - c2 - 1), object, rest.substr(c3 + 1));
  }
  if (startsWith(p, "qRcmd,")) {
    std::string command;
    if (!fromHex(p.substr(6), command)) return err(kErrBadArgs);
    bool good = true;
    const std::string out = target_.monitor(command, good);
    // An empty payload would mean an unknown packet, so a silent command needs OK or an error.
    // Output is sent even for a refused command.
    if (out.empty()) return good ? ok() : err(kErrBadArgs);
    return {toHex(out)};
  }
  if (p == "qAttached") return {"1"};
  if (p == "qC") return {"QC1"};
  if (p == "qfThreadInfo") return {"m1"};
  if (p == "qsThreadInfo") return {"l"};
  if (startsWith(p, "qSymbol")) return ok();
  return empty();
}

Session::Reply Session::xfer(const std::string &annex, const std::string &object,
                             const std::string &range) {
  uint32_t off = 0, len = 0;
  if (!addrLen(range, off, len)) return err(kErrBadArgs);
  const std::string *doc = nullptr;
  if (object == "features") {
    if (annex != "target.xml") return err(kErrBadArgs);
    doc = &targetXml();
  } else if (object == "memory-map") {
    // Kept between requests, as gdb fetches the document in pieces that must fit together.
    if (memoryMap_.empty()) memoryMap_ = memoryMapXml(target_.memoryMap());
    doc = &memoryMap_;
  } else {
    return empty();
  }
  // Escaping can double the data: half a packet per piece.
  len = std::min<uint32_t>(len, kMaxPacketBytes / 2 - 8);
  // At most 2040 bytes are taken, 4080 if all are escaped, plus the leading letter: within 4096.
  Reply r;
  r.binary = true;
  // Also keeps substr() from throwing on an offset past the end.
  if (off >= doc->size()) {
    r.payload = "l";
    return r;
  }
  const std::string piece = doc->substr(off, len);
  // 'm' promises more and 'l' ends the transfer: 3000 bytes can go out as 'm' with 2040, then 'l'
  // with 960.
  r.payload = (off + piece.size() >= doc->size() ? "l" : "m") + piece;
  return r;
}

Session::Reply Session::vPacket(const std::string &p) {
  if (p == "vCont?") return {"vCont;c;C;s;S;t"};
  // "vCont;s:1;c" gives "s": the action ends at its thread id or at the next action. With neither,
  // the count is so large that substr() takes the rest.
  if (startsWith(p, "vCont;")) {
    // One thread: the first action decides (a thread-less action, or for thread 1).
    const std::string action = p.substr(6, p.find_first_of(";:", 6) - 6);
    if (action.empty()) return err(kErrBadArgs);
    switch (action[0]) {
      case 'c':
      case 'C':
        return resume('c', {});
      case 's':
      case 'S':
        return resume('s', {});
      case 't': {
        // Stop: it is stopped already when it can read this.
        Reply r{lastStop_};
        return r;
      }
      default:
        return err(kErrBadArgs);
    }
  }
  if (startsWith(p, "vKill")) {
    Reply r = ok();
    r.action = Action::Kill;
    return r;
  }
  if (startsWith(p, "vRun")) {
    target_.resetHalted();
    // A default StopReason is a halt at reset, so this answers "T05" and stores it for '?'.
    return {stopReply(StopReason{})};
  }
  if (startsWith(p, "vFlashErase:")) {
    uint32_t addr = 0, len = 0;
    if (!addrLen(p.substr(12), addr, len)) return err(kErrBadArgs);
    // The reason is not passed on; gdb sees just the error code.
    std::string why;
    return target_.flashErase(addr, len, why) ? ok() : err(kErrFlash);
  }
  if (startsWith(p, "vFlashWrite:")) {
    // Searched from index 12, past the prefix's own colon; the data after the address may hold
    // more of them.
    const std::size_t colon = p.find(':', 12);
    uint32_t addr = 0;
    if (colon == std::string::npos || !parseHex32(p.substr(12, colon - 12), addr))
      return err(kErrBadArgs);
    std::string why;
    return target_.flashWrite(addr, p.substr(colon + 1), why) ? ok() : err(kErrFlash);
  }
  if (p == "vFlashDone") {
    target_.flashDone();
    // flashDone() resets the MCU, so the stop remembered from before no longer holds.
    lastStop_ = sig('T', kSigTrap);
    return ok();
  }
  if (p == "vMustReplyEmpty") return empty();
  return empty();
}

}  // namespace tavrel::emu::gdb

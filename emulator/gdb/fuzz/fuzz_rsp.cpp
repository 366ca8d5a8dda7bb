// Fuzz target of the GDB server's packet reader and session. The input is
// what a debugger (or anything else) might send on the socket. Whatever it
// is, the reader must never hold a body above its bound, every packet it
// completes must come back unchanged through the reply framing, and the
// session must answer it without crashing and within the packet bound.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fake_target.h"
#include "rsp_packet.h"
#include "session.h"

namespace {

using namespace tavrel::emu::gdb;

[[noreturn]] void broken(const char *what, const std::string &text) {
  std::fprintf(stderr, "packet layer broke a rule: %s\n%s\n", what, text.c_str());
  std::abort();
}

std::string decodeOne(const std::string &framed) {
  RspReader r;
  for (char c : framed) {
    const RspEvent ev = r.feed(static_cast<uint8_t>(c));
    if (ev.kind == RspEvent::Kind::Packet) return ev.payload;
    if (ev.kind != RspEvent::Kind::None) broken("own frame not read back as a packet", framed);
  }
  broken("own frame incomplete", framed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  RspReader reader;
  FakeTarget target;
  Session session(target);
  for (size_t i = 0; i < size; ++i) {
    const RspEvent ev = reader.feed(data[i]);
    if (ev.kind != RspEvent::Kind::Packet) continue;
    if (ev.payload.size() > kMaxPacketBytes) broken("body above the bound", ev.payload);
    if (decodeOne(frame(ev.payload, true)) != ev.payload)
      broken("binary frame changed", ev.payload);
    const Session::Reply r = session.handle(ev.payload);
    if (r.payload.size() > kMaxPacketBytes) broken("reply above the bound", ev.payload);
    const std::string framed = frame(r.payload, r.binary);
    if (r.binary && decodeOne(framed) != r.payload) broken("reply changed by framing", r.payload);
    if (session.breakpoints().size() > kMaxBreakpoints) broken("too many breakpoints", ev.payload);
    if (session.watchpoints().size() > kMaxWatchpoints) broken("too many watchpoints", ev.payload);
  }
  return 0;
}

/*
 * Serves one debugger over TCP from a single loop that alternates between the socket and the
 * target. Received bytes are assembled into packets, the session answers each packet, and the
 * action it returns sets mode_, which decides what the loop does next. When a slice or step ends
 * in a stop, the stop is reported and the mode goes back to Halted, or to Over if the run has
 * ended. Losing the debugger, which can happen inside a send or flush, discards the session and
 * lets the target run freely. listen() must succeed before serve() is called.
 */
#include "gdb_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace tavrel::emu::gdb {
namespace {

constexpr int kHaltedPollMs = 200;
constexpr int kFinalFlushMs = 1000;
constexpr std::size_t kReadChunk = 4096;

void nonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK); }

}  // namespace

GdbServer::GdbServer(Target &target, ListenAddress address, ServerLimits limits)
    : target_(target), address_(std::move(address)), limits_(limits) {}

GdbServer::~GdbServer() {
  if (clientFd_ >= 0) close(clientFd_);
  if (listenFd_ >= 0) close(listenFd_);
}

// On a throw the socket stays in listenFd_, and the destructor closes it.
void GdbServer::listen() {
  const bool v6 = address_.ipv6();
  const std::string host = address_.bindHost();
  const int family = v6 ? AF_INET6 : AF_INET;
  listenFd_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0)
    throw std::runtime_error("cannot open a socket for " + address_.text() + ": " +
                             std::strerror(errno));
  const int one = 1;
  // Allows a restarted server to bind while connections of the previous one are still in
  // TIME_WAIT.
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (v6) {
    auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(address_.port);
    if (inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1)
      throw std::runtime_error("'" + host + "' is not an IPv6 address");
    len = sizeof *a;
  } else {
    auto *a = reinterpret_cast<sockaddr_in *>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(address_.port);
    if (inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1)
      throw std::runtime_error("'" + host + "' is not an IPv4 address");
    len = sizeof *a;
  }
  // The :: is needed because the member function listen() hides the system call.
  if (bind(listenFd_, reinterpret_cast<sockaddr *>(&ss), len) != 0 || ::listen(listenFd_, 1) != 0)
    throw std::runtime_error("cannot listen on " + address_.text() + ": " + std::strerror(errno));
  // A connection may vanish between poll() and accept4(), and a blocking accept would then stall
  // the loop.
  nonBlocking(listenFd_);
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  // Asks which port was really bound, since port 0 lets the system choose one.
  getsockname(listenFd_, reinterpret_cast<sockaddr *>(&bound), &blen);
  port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port
                   : reinterpret_cast<sockaddr_in *>(&bound)->sin_port);
}

void GdbServer::log(const std::string &line) {
  if (log_ && *log_) (*log_)(line);
}

void GdbServer::acceptOne() {
  const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  if (clientFd_ >= 0) {
    // One debugger at a time: the second is told so and closed.
    const std::string busy =
        frame(Session::consoleOutput("tavrel-emu: another debugger is attached\n")) + frame("E10");
    // Tried once without waiting, so a slow second client cannot hold up the first.
    const ssize_t w = ::send(fd, busy.data(), busy.size(), MSG_NOSIGNAL);
    (void)w;
    close(fd);
    return;
  }
  const int one = 1;
  // Replies are small and the debugger waits for each, so Nagle's delay would slow every exchange.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  clientFd_ = fd;
  // Half-read packets, queued requests and unsent bytes of an earlier debugger must not reach the
  // new one.
  reader_.reset();
  queued_.clear();
  out_.clear();
  lastSent_.clear();
  session_ = std::make_unique<Session>(target_);
  interruptRequested_ = false;
  target_.attach(true);
  if (mode_ == Mode::Free) {
    // A debugger attaching to the running board halts it where it is.
    mode_ = Mode::Halted;
    halted_ = true;
    session_->stopReply(StopReason{StopReason::Kind::Interrupted});
  }
  log("debugger attached");
}

void GdbServer::dropClient(const char *why) {
  if (clientFd_ < 0) return;
  // After the run's end the server waits only for the debugger to leave, so its going ends
  // serve().
  if (mode_ == Mode::Over) {
    ended_ = true;
    why = "left";
  }
  close(clientFd_);
  clientFd_ = -1;
  // The points are cleared while the session that knows them still exists.
  if (session_) session_->clearPoints();
  session_.reset();
  target_.attach(false);
  out_.clear();
  queued_.clear();
  reader_.reset();
  mode_ = Mode::Free;
  halted_ = false;
  log(std::string("debugger ") + why + (ended_ ? "" : "; the board runs on"));
}

void GdbServer::sendRaw(const std::string &bytes) {
  if (clientFd_ < 0) return;
  out_ += bytes;
  // Checked before anything is written, so the new bytes count even if the socket could take them
  // now. With 200 KiB pending and the default limit of 256 KiB, another 60 KiB drops the debugger.
  if (out_.size() > limits_.maxPendingOutput) {
    dropClient("does not read what it is sent");
    return;
  }
  flush(false);
}

void GdbServer::send(const std::string &payload, bool binary) {
  const std::string f = frame(payload, binary);
  // Keeps the framed bytes, so that a '-' gets exactly the same packet again.
  if (session_ && !session_->noAckMode()) lastSent_ = f;
  sendRaw(f);
}

bool GdbServer::flush(bool wait) {
  while (clientFd_ >= 0 && !out_.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could end
    // the process.
    const ssize_t w = ::send(clientFd_, out_.data(), out_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w > 0) {
      out_.erase(0, static_cast<std::size_t>(w));
      continue;
    }
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait) return false;
      // The limit applies to each wait, not to the whole flush: it starts again after every
      // partial write.
      pollfd p{clientFd_, POLLOUT, 0};
      if (poll(&p, 1, kFinalFlushMs) <= 0) return false;
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    dropClient("went away");
    return false;
  }
  return true;
}

// Reads what the debugger sent; with `wait`, waits up to `timeoutMs` for it.
// False when the debugger is gone.
bool GdbServer::readClient(bool wait, int timeoutMs) {
  if (clientFd_ < 0) return false;
  pollfd p[2] = {{clientFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}};
  const int n = poll(p, 2, wait ? timeoutMs : 0);
  // A timeout still counts as connected; only a drop returns false.
  if (n <= 0) return true;
  // A debugger is already connected here, so the newcomer gets the busy answer.
  if (p[1].revents & POLLIN) acceptOne();
  if (clientFd_ < 0 || !(p[0].revents & (POLLIN | POLLHUP | POLLERR))) return true;
  char buf[kReadChunk];
  for (;;) {
    const ssize_t r = recv(clientFd_, buf, sizeof buf, MSG_DONTWAIT);
    if (r > 0) {
      onBytes(buf, static_cast<std::size_t>(r));
      if (clientFd_ < 0) return false;
      // A short read means the socket was drained for now; later bytes show up in the next poll().
      if (static_cast<std::size_t>(r) < sizeof buf) return true;
      continue;
    }
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (r < 0 && errno == EINTR) continue;
    dropClient(reader_.midPacket() ? "went away in the middle of a packet" : "went away");
    return false;
  }
}

void GdbServer::onBytes(const char *data, std::size_t n) {
  // Checked for each byte, because handling a packet can drop the debugger or end the run.
  for (std::size_t i = 0; i < n && clientFd_ >= 0 && !ended_; ++i) {
    const RspEvent ev = reader_.feed(static_cast<uint8_t>(data[i]));
    // Read before the packet is handled, so the request that turns acknowledgements off is still
    // acknowledged itself.
    const bool ack = session_ && !session_->noAckMode();
    switch (ev.kind) {
      case RspEvent::Kind::None:
      case RspEvent::Kind::Ack:
        break;
      case RspEvent::Kind::Nak:
        if (ack && !lastSent_.empty()) sendRaw(lastSent_);
        break;
      case RspEvent::Kind::Interrupt:
        if (mode_ == Mode::Running) interruptRequested_ = true;
        break;
      case RspEvent::Kind::BadChecksum:
      case RspEvent::Kind::Malformed:
        // '-' asks for the packet again. Without acknowledgements there is no resending, so an
        // error reply is sent.
        if (ack) {
          sendRaw("-");
        } else {
          send("E05");
        }
        break;
      case RspEvent::Kind::Oversized:
        // Acknowledged although refused, because a resend would be just as long.
        if (ack) sendRaw("+");
        send("E05");
        break;
      case RspEvent::Kind::Packet:
        if (ack) sendRaw("+");
        if (mode_ == Mode::Over) {
          afterTheEnd(ev.payload);
        } else if (mode_ == Mode::Halted) {
          // Packets that arrive while the target runs wait for stopped(); beyond the limit they
          // are discarded.
          handlePacket(ev.payload);
        } else if (queued_.size() < limits_.maxQueuedPackets) {
          queued_.push_back(ev.payload);
        }
        break;
    }
  }
}

// After the run's end only the end can be asked about.
void GdbServer::afterTheEnd(const std::string &payload) {
  if (payload == "?") {
    send(session_->stopReply(outcome_.last));
  } else if (payload == "k" || payload.rfind("vKill", 0) == 0 || payload[0] == 'D') {
    // 'k' has no reply in the protocol, while vKill and D expect OK. The flush gets it out before
    // the socket closes.
    if (payload[0] != 'k') send("OK");
    flush(true);
    dropClient("left");
  } else {
    send("");
  }
}

void GdbServer::handlePacket(const std::string &payload) {
  const Session::Reply r = session_->handle(payload);
  if (r.send) send(r.payload, r.binary);
  switch (r.action) {
    case Session::Action::None:
      break;
    case Session::Action::Continue:
      mode_ = Mode::Running;
      halted_ = false;
      interruptRequested_ = false;
      break;
    case Session::Action::Step:
      // Only the mode changes here; serve() does the step on its next pass.
      mode_ = Mode::Stepping;
      halted_ = false;
      break;
    case Session::Action::Kill:
      flush(true);
      ended_ = true;
      outcome_ = {End::Killed, StopReason{StopReason::Kind::Exited}};
      log("killed by the debugger");
      break;
    case Session::Action::Detach:
      flush(true);
      dropClient("detached");
      break;
  }
}

void GdbServer::stopped(const StopReason &why) {
  if (clientFd_ < 0) return;
  // Console text has to go first, since gdb stops expecting it once it has the stop reply.
  const std::string before = session_->consoleBefore(why);
  if (!before.empty()) send(before);
  send(session_->stopReply(why));
  mode_ = Mode::Halted;
  halted_ = true;
  if (why.kind == StopReason::Kind::Exited) {
    flush(true);
    mode_ = Mode::Over;
    outcome_ = {End::Exited, why};
    return;
  }
  // What came while it ran, in order.
  while (!queued_.empty() && mode_ == Mode::Halted && clientFd_ >= 0 && !ended_) {
    const std::string p = queued_.front();
    queued_.pop_front();
    handlePacket(p);
  }
}

GdbServer::Outcome GdbServer::serve(const std::function<void(const std::string &)> &log,
                                    const std::function<bool()> &stopAsked) {
  log_ = &log;
  while (!ended_) {
    if (stopAsked && stopAsked()) {
      outcome_ = {End::Stopped, StopReason(StopReason::Kind::Exited)};
      break;
    }
    if (clientFd_ < 0) {
      if (mode_ == Mode::Free) {
        const std::optional<StopReason> s = target_.runSlice();
        // A zero timeout, so looking for a debugger never delays the free-running board.
        pollfd p{listenFd_, POLLIN, 0};
        if (poll(&p, 1, 0) > 0) acceptOne();
        if (s && clientFd_ < 0) {
          // Unattended, the run ends where the command line's would.
          ended_ = true;
          outcome_ = {End::Exited, *s};
        } else if (s && clientFd_ >= 0) {
          stopped(*s);
        }
      } else {
        // Halted at the reset vector: wait for the first debugger.
        pollfd p{listenFd_, POLLIN, 0};
        if (poll(&p, 1, kHaltedPollMs) > 0) acceptOne();
      }
      continue;
    }
    switch (mode_) {
      case Mode::Over:
      case Mode::Halted:
        flush(true);
        // The bounded wait brings the loop back regularly to look at stopAsked.
        readClient(true, kHaltedPollMs);
        break;
      case Mode::Stepping:
        stopped(target_.step());
        break;
      case Mode::Running: {
        std::optional<StopReason> s = target_.runSlice();
        readClient(false, 0);
        if (clientFd_ < 0) break;  // gone: the board runs on (Free)
        // If the slice stopped for a reason of its own, that reason is reported and the interrupt
        // is dropped.
        if (!s && interruptRequested_) s = StopReason{StopReason::Kind::Interrupted};
        interruptRequested_ = false;
        if (s) stopped(*s);
        flush(false);
        break;
      }
      case Mode::Free:
        break;
    }
  }
  if (session_) session_->clearPoints();
  // The pointer refers to the caller's argument, which is only valid during this call.
  log_ = nullptr;
  return outcome_;
}

}  // namespace tavrel::emu::gdb

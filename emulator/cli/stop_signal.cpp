#include "stop_signal.h"

#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

namespace tavrel::emu {
namespace {

volatile std::sig_atomic_t g_stop = 0;
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void noteStopSignal(int sig) {
  if (g_stop == 0) g_stop = sig;
}

}  // namespace

void installStopSignals() {
  struct sigaction sa {};
  sa.sa_handler = noteStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocked write returns EINTR and looks
  for (const int sig : kStopSignals) ::sigaction(sig, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

void restoreStopSignals() {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  for (const int sig : kStopSignals) ::sigaction(sig, &sa, nullptr);
}

int pendingStopSignal() { return static_cast<int>(g_stop); }

const char *stopSignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    case SIGQUIT:
      return "SIGQUIT";
    default:
      return "a signal";
  }
}

void endWithSignal(int sig) {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(sig, &sa, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  // SIGQUIT's default action may be a core dump; either way the process
  // ends above. Should it not, the conventional status says the same.
  std::_Exit(128 + sig);
}

}  // namespace tavrel::emu

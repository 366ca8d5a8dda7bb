// The signals that end a run early (SIGINT, SIGTERM, SIGHUP, SIGQUIT): the
// handler only notes which one came; the run loop and every blocked write
// look at it, end the run cleanly (temporary files removed, earlier outputs
// kept, a line saying why) and then end the process with that signal, so
// that the caller sees the signal's status. SIGPIPE is ignored: a closed
// pipe shows as a failed write, reported like any other.
#ifndef TAVREL_EMU_STOP_SIGNAL_H
#define TAVREL_EMU_STOP_SIGNAL_H

namespace tavrel::emu {

void installStopSignals();
// Back to the default actions (for a mode that handles signals itself).
void restoreStopSignals();
// The signal that asked the run to stop, 0 while none has.
int pendingStopSignal();
// "SIGINT", ...
const char *stopSignalName(int sig);
// Ends the process with `sig` as its status (default action, raised again).
[[noreturn]] void endWithSignal(int sig);

}  // namespace tavrel::emu

#endif  // TAVREL_EMU_STOP_SIGNAL_H

#ifndef STOPSIGNALS_HEADER
#define STOPSIGNALS_HEADER

// The stop signals of every run mode (dedicated, hosted or joined game,
// bots): SIGINT, SIGTERM and SIGHUP are blocked before any thread exists,
// so every thread inherits the mask and none is cut short in a system call;
// the mode's loop takes them when it looks (takeStopSignal) and ends in
// order. SIGPIPE is ignored: a console that went away ends nothing.

// Before any thread is started.
void blockStopSignals();
// Waits at most wait_ns for a stop signal; the signal, or 0. Without
// blockStopSignals it is only a wait.
int takeStopSignal(long wait_ns);
// The same, but the wait also ends as soon as fd is readable (fd < 0:
// none), with readable set then. Needs blockStopSignals (the signals are
// read from a signalfd while the loop waits on both).
int takeStopSignalOrInput(long wait_ns, int fd, bool &readable);

#endif

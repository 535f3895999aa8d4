// Process signals handled by one thread: main blocks the terminating signals before it starts any
// other thread, and subscribers are called on the signal thread as signals arrive.
#pragma once

#include <functional>

namespace zc {

// Blocks SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGPWR in the calling thread (and so in every thread
// it starts later). Call first in main. It also ignores SIGXFSZ, so that a write past the file
// size limit (a data file, a log) fails with EFBIG ("file too large") like one to a full disk,
// where the signal ended the whole process; children start with the default again.
void BlockTerminationSignals();

// Blocks every process signal in the calling thread (a worker or event-loop thread, so that process
// signals go to the thread that waits for them) but those a fault of the thread itself raises
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS): blocked, such a fault ends the process at
// once, past the handlers that would report it (the sanitizers', a crash report).
void BlockProcessSignalsButFaults();

// Calls fn(signal) on the signal thread for each of those signals; starts the thread on first use.
void OnSignal(std::function<void(int)> fn);

}  // namespace zc

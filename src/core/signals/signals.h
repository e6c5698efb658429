// Stop signals from the operating system (SIGINT "interrupt", SIGTERM "terminated"), delivered to
// a handler on an ordinary task rather than inside an asynchronous signal handler: the handler
// may log, send requests and wait.
#pragma once

#include <csignal>
#include <functional>
#include <string>

namespace qs::core::signals {

// "interrupt", "terminated", or "signal N".
std::string SignalText(int sig);

// Registers for the stop signals (a queue of capacity 1; a signal that finds it full is
// dropped) and calls handler(sig) for each one received, one at a time, on the calling task,
// for ever. A second registration in one process is a programming error (a panic,
// "HandleStandardSignals called twice").
// With a hangup function, SIGHUP no longer ends the process: each one calls hangup() on the
// task that relays signals (it must be quick), never queued behind a stop signal.
[[noreturn]] void HandleStandardSignals(const std::function<void(int)>& handler,
                                        std::function<void()> hangup = {});

// Puts SIGINT into the queue without waiting, as if the operating system had sent it. False
// when the queue is full or no handler is registered.
bool SelfInterrupt();

namespace internal {
// True once a handler is registered (tests wait for it before sending signals).
bool Registered();
}  // namespace internal

}  // namespace qs::core::signals

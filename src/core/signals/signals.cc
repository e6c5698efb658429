#include "core/signals/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "core/panic.h"
#include "core/queue.h"
#include "core/task.h"

namespace qs::core::signals {

namespace {

std::mutex g_mu;
bool g_registered = false;  // guarded by g_mu
Queue<int> g_queue;         // guarded by g_mu until registered, then only read
int g_pipe[2] = {-1, -1};

// Async-signal-safe: one byte per signal into the self-pipe; a full pipe drops it, as the
// queue behind it would.
void OnSignal(int sig) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  (void)!::write(g_pipe[1], &b, 1);
  errno = saved;
}

// Moves signals from the self-pipe into the queue without ever waiting on the queue.
void Relay(Queue<int> q, int fd, const std::function<void()>& hangup) {
  for (;;) {
    unsigned char b = 0;
    const ssize_t n = ::read(fd, &b, 1);
    if (n == 1 && b == SIGHUP) {
      if (hangup) hangup();
    } else if (n == 1) {
      (void)q.TryPut(static_cast<int>(b));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;
    }
  }
}

}  // namespace

std::string SignalText(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    default: return "signal " + std::to_string(sig);
  }
}

void HandleStandardSignals(const std::function<void(int)>& handler, std::function<void()> hangup) {
  Queue<int> q;
  {
    std::lock_guard lk(g_mu);
    if (g_registered) throw Panic("HandleStandardSignals called twice");
    if (::pipe2(g_pipe, O_CLOEXEC) != 0) throw Panic("HandleStandardSignals: cannot create the signal pipe");
    ::fcntl(g_pipe[1], F_SETFL, ::fcntl(g_pipe[1], F_GETFL) | O_NONBLOCK);
    g_queue = Queue<int>(1);
    q = g_queue;
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    if (hangup) ::sigaction(SIGHUP, &sa, nullptr);
    g_registered = true;
  }
  Go("signal-relay", [q, fd = g_pipe[0], hangup = std::move(hangup)] { Relay(q, fd, hangup); });
  for (;;) {
    auto sig = q.Get();
    if (!sig) continue;  // never closed
    handler(*sig);
  }
}

bool SelfInterrupt() {
  std::lock_guard lk(g_mu);
  if (!g_registered) return false;
  return g_queue.TryPut(SIGINT) == QueueStatus::kOk;
}

namespace internal {
bool Registered() {
  std::lock_guard lk(g_mu);
  return g_registered;
}
}  // namespace internal

}  // namespace qs::core::signals

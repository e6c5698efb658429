#include "signals/signals.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "checkin/checkin.h"
#include "common/exitstatus.h"
#include "core/lastwrite.h"
#include "core/select.h"
#include "core/signal.h"
#include "core/signals/signals.h"
#include "core/task.h"
#include "core/timer.h"
#include "format/format.h"
#include "log/log.h"

namespace qs::signals {

void ExitOnSignal(int sig, const std::shared_ptr<apiclient::Client>& client, uint64_t host_id,
                  const std::string& name, const std::string& version, const Cleanup& cleanup,
                  std::chrono::milliseconds wait) {
  const std::string sig_text = core::signals::SignalText(sig);
  auto timer = core::After(wait);

  core::Signal event_done;
  core::Go("shutdown-event", [=] {
    if (client) {
      checkin::SendShutdownEvent(*client, host_id, format::Sprintf("%s %s stopped: signal received (%s)", name, version, sig_text));
    }
    event_done.Close();
  });

  // Shared with the cleanup task, which may outlive this function's wait.
  struct CleanupResult {
    ExtraInfo extra;
    std::atomic<bool> panicked{false};
    std::atomic<bool> clean{false};
    core::Signal done;
  };
  auto result = std::make_shared<CleanupResult>();
  core::Queue<core::Unit> cleanup_done;  // nil: never ready when there is no cleanup
  if (cleanup) {
    cleanup_done = result->done.AsQueue();
    core::Go("exit-cleanup", [result, cleanup, sig] {
      try {
        result->clean = cleanup(sig, result->extra);
      } catch (...) {
        const core::Failure f = core::CurrentFailure("exit-cleanup");
        result->panicked = true;
        log::Printf("EXIT CLEANUP PANIC: %v\n%s", f.what, f.stack);
      }
      result->done.Close();
    });
  }

  std::string event_token = "[event:timeout]";
  std::string extra_token;
  bool event_pending = true;
  bool cleanup_pending = static_cast<bool>(cleanup);
  while (event_pending || cleanup_pending) {
    bool timed_out = false;
    core::Select(core::Recv(event_pending ? event_done.AsQueue() : core::Queue<core::Unit>(),
                            [&](std::optional<core::Unit>) {
                              event_pending = false;
                              event_token = "[event:sent]";
                            }),
                 core::Recv(cleanup_pending ? cleanup_done : core::Queue<core::Unit>(),
                            [&](std::optional<core::Unit>) {
                              cleanup_pending = false;
                              if (result->panicked) {
                                extra_token = "[extra:panic]";
                              } else {
                                extra_token = result->clean ? "[extra:clean]" : "[extra:dirty]";
                              }
                            }),
                 core::Recv(timer, [&](std::optional<core::WallTime>) { timed_out = true; }));
    if (timed_out) {
      if (cleanup_pending) extra_token = "[extra:timeout:" + result->extra.String() + "]";
      break;
    }
  }

  // From here on nothing may hold the exit: outputs get a bounded last write, and should the
  // exit line or the flushes below block (standard error or output into a pipe nobody reads),
  // the process ends anyway.
  core::ExitAfter(common::kExitOK, kLastWriteWait + kExitLineWait);
  if (const auto left = core::RunLastWrites(kLastWriteWait); !left.empty()) {
    log::Warnf("not written on the way out (output blocked): %v", left);
  }
  log::Println(name, "version", version, "exiting on", sig_text, event_token, extra_token);
  // Other tasks (a stalled request among them) are still running: leave without running exit
  // handlers under them.
  // Only the standard streams: fflush(nullptr) would also wait for the lock of a capture
  // stream another task is blocked reading.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(common::kExitOK);
}

void HandleStandardSignals(std::shared_ptr<apiclient::Client> client, uint64_t host_id, std::string name,
                           std::string version, Cleanup cleanup) {
  core::signals::HandleStandardSignals([&](int sig) { ExitOnSignal(sig, client, host_id, name, version, cleanup); },
                                       [] {
                                         log::ReopenLogfile();
                                         log::Printf("hangup: log file reopened");
                                       });
}

}  // namespace qs::signals

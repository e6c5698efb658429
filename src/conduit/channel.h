// A channel between this agent and a companion agent over the local stream: it dials, runs its
// communication activities on each connection, and reconnects for as long as it runs.
//
//   auto [stop, done] = ConnectAgents({.address = path, .checkin_name = "connectToMetrics"}, true, {},
//                                     {ForwardThings, ReadThings});
//   ... stop.Close();   // at shutdown
//   done.Wait();        // every activity has returned and the body has ended
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "conduit/conduit.h"
#include "core/clock.h"
#include "core/signal.h"
#include "core/task.h"

namespace qs::conduit {

// A signal that several parties may raise; it takes effect once.
class MultiClose {
 public:
  explicit MultiClose(std::string name = {});
  // Raises the signal; true only for the first caller.
  bool Close() const;
  bool Raised() const { return s_->exiting.load() != 0; }
  const core::Signal& Ch() const { return s_->ch; }
  const std::string& Name() const { return s_->name; }

 private:
  struct State {
    core::Signal ch;
    std::atomic<std::uint32_t> exiting{0};
    std::string name;
  };
  std::shared_ptr<State> s_;
};

enum class CommFuncExitcode : std::uint8_t {
  kReconnect = 0,  // the connection is no longer usable
  kFinished = 1,   // this activity is done for good; the others keep the connection
  kStop = 2,       // stop the whole channel
};

// One activity on an open connection; it returns when restart is raised (or sooner).
using CommFunc = std::function<CommFuncExitcode(const std::shared_ptr<Conn>& conn, const MultiClose& restart)>;

struct ChannelSettings {
  std::string address;
  std::string checkin_name;
  core::Duration dial_timeout = std::chrono::milliseconds(100);
  // The pause after a failed dial.
  core::Duration retry_pause = std::chrono::milliseconds(250);
  // The pause after a connection that carried no byte either way (a peer that accepts and
  // closes at once): starts at retry_pause, doubles up to this, and is forgotten after a
  // connection that carried data.
  core::Duration max_backoff = std::chrono::seconds(8);
  // A dial-failure warning on every this many failures.
  std::uint64_t warn_every = 240;
};

// Counts of one channel, readable while it runs.
struct ChannelStats {
  std::atomic<std::uint64_t> dial_failures{0};
  std::atomic<std::uint64_t> refused_peers{0};
  std::atomic<std::uint64_t> connections{0};
  std::atomic<std::uint64_t> backoffs{0};  // pauses after a connection that carried nothing
};

struct ChannelHandles {
  MultiClose stop;  // raise to end the channel
  core::Signal done;
  std::shared_ptr<ChannelStats> stats;
};

// How the channel's body task is started: (name, body) -> task. Absent: under the process's
// restart policy (a failure inside the body is contained and the body runs again).
using TaskStarter = std::function<core::Task(std::string, std::function<void()>)>;

// Starts the channel. Only the active (dialling) mode exists; active must be true. With no
// activities done is raised at once. An address that cannot be resolved ends the process
// ("error resolving address:").
ChannelHandles ConnectAgents(ChannelSettings settings, bool active, TaskStarter starter, std::vector<CommFunc> fns);

}  // namespace qs::conduit

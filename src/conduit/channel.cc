#include "conduit/channel.h"

#include <mutex>
#include <utility>

#include "checkin/checkin.h"
#include "core/select.h"
#include "log/log.h"
#include "steadyrun/steadyrun.h"

namespace qs::conduit {

MultiClose::MultiClose(std::string name) : s_(std::make_shared<State>()) { s_->name = std::move(name); }

bool MultiClose::Close() const {
  if (s_->exiting.fetch_add(1) != 0) return false;
  s_->ch.Close();
  return true;
}

namespace {

struct Activity {
  CommFunc fn;
  bool finished = false;
};

// What the body, the watcher and the activities' tasks share. mu guards conn, restart, the
// activities' finished marks and the running tasks.
struct Channel {
  ChannelSettings settings;
  MultiClose ext_stop;
  MultiClose int_stop{"intActive"};
  core::Signal done;
  std::shared_ptr<ChannelStats> stats = std::make_shared<ChannelStats>();
  std::mutex mu;
  std::shared_ptr<Conn> conn;
  MultiClose restart{"restartActive"};
  std::vector<Activity> activities;
  std::vector<core::Task> running;
};

void CloseCurrentLocked(Channel& ch) {
  if (ch.conn) ch.conn->Close();
  ch.restart.Close();
}

// Waits d unless the channel stops first; false when it stopped.
bool Pause(const Channel& ch, core::Duration d) {
  return core::Select(core::Recv(ch.int_stop.Ch()), core::Timeout(d)) == 1;
}

void JoinAll(std::vector<core::Task> tasks) {
  for (const core::Task& t : tasks) t.Join();
}

void StartActivities(const std::shared_ptr<Channel>& ch, const std::shared_ptr<Conn>& conn, const MultiClose& restart) {
  for (std::size_t i = 0; i < ch->activities.size(); ++i) {
    Activity& a = ch->activities[i];
    if (a.finished) continue;
    ch->running.push_back(core::Go(
        ch->settings.checkin_name + ".activity", [](const core::Failure& f) {
          log::Warnf("%s", "channel activity failed: " + f.what);
          return core::Recovery::kEnd;
        },
        [ch, conn, restart, i, fn = a.fn] {
          // The completion step runs however the activity ends, a failure included (then as a
          // connection that is no longer usable).
          struct Completion {
            Channel& c;
            std::size_t index;
            CommFuncExitcode code = CommFuncExitcode::kReconnect;
            ~Completion() {
              std::lock_guard lk(c.mu);
              switch (code) {
                case CommFuncExitcode::kReconnect:
                  CloseCurrentLocked(c);
                  break;
                case CommFuncExitcode::kFinished:
                  c.activities[index].finished = true;
                  break;
                case CommFuncExitcode::kStop:
                  CloseCurrentLocked(c);
                  c.int_stop.Close();
                  break;
              }
            }
          } done{*ch, i};
          done.code = fn(conn, restart);
        }));
  }
}

void Body(const std::shared_ptr<Channel>& ch) {
  const ChannelSettings& s = ch->settings;
  if (auto a = ResolveAddress(s.address); !a) {
    log::Fatalf("%s %s %s", "error resolving address:", s.address, a.error().String());
  }
  checkin::Update(s.checkin_name, checkin::kStarted, "");
  std::shared_ptr<Conn> last;
  core::Duration backoff{0};
  for (;;) {
    std::vector<core::Task> previous;
    {
      std::lock_guard lk(ch->mu);
      previous = std::move(ch->running);
      ch->running.clear();
    }
    JoinAll(std::move(previous));
    {
      std::lock_guard lk(ch->mu);
      std::erase_if(ch->activities, [](const Activity& a) { return a.finished; });
      if (ch->activities.empty()) ch->int_stop.Close();
      CloseCurrentLocked(*ch);
      ch->conn.reset();
    }
    // A peer that took the connection and dropped it without a byte either way must not make
    // this loop spin: wait, longer each time, until a connection carries data again.
    if (last) {
      if (last->BytesIn() + last->BytesOut() > 0) {
        backoff = core::Duration::zero();
      } else {
        backoff = backoff == core::Duration::zero() ? s.retry_pause : std::min(2 * backoff, s.max_backoff);
        ch->stats->backoffs.fetch_add(1);
        (void)Pause(*ch, backoff);
      }
      last.reset();
    }
    if (ch->int_stop.Raised()) break;
    auto c = DialTimeout(s.address, s.dial_timeout);
    if (!c) {
      checkin::Update(s.checkin_name, checkin::kError, "");
      const std::uint64_t n = ch->stats->dial_failures.fetch_add(1) + 1;
      if (c.error().refused_peer) {
        // Someone else's program on our address: worth telling at once, then as rarely as the rest.
        const std::uint64_t r = ch->stats->refused_peers.fetch_add(1) + 1;
        if (r % s.warn_every == 1 || s.warn_every == 1) log::Warnf("%s %s", "refused connection:", c.error().String());
      } else if (n % s.warn_every == 0) {
        log::Warnf("%s %s", "error dialing connection:", c.error().String());
      }
      if (!Pause(*ch, s.retry_pause)) break;
      continue;
    }
    checkin::Update(s.checkin_name, checkin::kOK, "");
    ch->stats->connections.fetch_add(1);
    std::lock_guard lk(ch->mu);
    if (ch->int_stop.Raised()) {
      (*c)->Close();
      break;
    }
    ch->conn = *c;
    last = *c;
    ch->restart = MultiClose("restartActive2");
    StartActivities(ch, ch->conn, ch->restart);
  }
  ch->int_stop.Close();
  checkin::Update(s.checkin_name, checkin::kExited, "");
}

}  // namespace

ChannelHandles ConnectAgents(ChannelSettings settings, bool active, TaskStarter starter, std::vector<CommFunc> fns) {
  auto ch = std::make_shared<Channel>();
  ch->settings = std::move(settings);
  ChannelHandles h{.stop = ch->ext_stop, .done = ch->done, .stats = ch->stats};
  if (fns.empty()) {
    ch->done.Close();
    return h;
  }
  if (!active) log::Fatalf("%s", "the passive mode of the agent channel is not available");
  for (auto& f : fns) ch->activities.push_back({.fn = std::move(f)});
  const std::string name = ch->settings.checkin_name;
  auto run = [ch] { Body(ch); };
  core::Task body = starter ? starter(name, run) : steadyrun::GoRobust(name, run);
  core::Go(name + ".watcher", [ch, body] {
    if (core::Select(core::Recv(ch->ext_stop.Ch()), core::Recv(ch->int_stop.Ch())) == 0) ch->int_stop.Close();
    std::vector<core::Task> running;
    {
      std::lock_guard lk(ch->mu);
      CloseCurrentLocked(*ch);
      running = ch->running;
    }
    // The body starts nothing once the internal signal is up; it ends after its current step.
    body.Join();
    JoinAll(std::move(running));
    {
      std::lock_guard lk(ch->mu);
      running = ch->running;
    }
    JoinAll(std::move(running));
    ch->done.Close();
  });
  return h;
}

}  // namespace qs::conduit

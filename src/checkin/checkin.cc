#include "checkin/checkin.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <stdexcept>

#include "core/panic.h"
#include "core/task.h"
#include "core/uuid/uuid.h"
#include "format/format.h"
#include "log/log.h"

namespace qs::checkin {

namespace {

std::atomic<core::wallclock::Clock*> g_clock{nullptr};

// The program-wide check-in data, under one lock. A state's own lock is taken before this one.
struct Table {
  std::mutex mu;
  apiclient::AgentStatus status;
  std::map<std::string, apiclient::AgentTaskStatus> tasks;
  std::shared_ptr<apiclient::Client> client;
  std::string agent;
};
Table& Global() {
  static Table* t = new Table;  // reports may come from tasks still running at exit
  return *t;
}

core::wallclock::Clock& Clock() {
  core::wallclock::Clock* c = g_clock.load();
  return c != nullptr ? *c : core::wallclock::System();
}

std::string UtcString(core::ts::Ts t) {
  const time_t secs = static_cast<time_t>(t.Seconds());
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000 UTC", &tm);
  return buf;
}

class CheckinState final : public State, public std::enable_shared_from_this<CheckinState> {
 public:
  explicit CheckinState(std::string name) : name_(std::move(name)) {}

  void Ok() override { Report(kOK, ""); }
  void Warn(std::string_view text) override { Report(kWarn, text); }
  void Error(std::string_view text) override { Report(kError, text); }
  void Unfinished(std::string_view text) override { Report(kUnfinished, text); }
  void CondOk(bool ok) override {
    if (ok) Ok();
  }
  void Exit() override {
    if (std::uncaught_exceptions() > 0) {
      // Called from a scope guard while a failure unwinds: the failure is reported first and
      // goes on unwinding afterwards. Nothing may be thrown from here.
      std::lock_guard lk(mu_);
      if (exited_) return;
      ReportLocked(kError, "panic");
      ReportLocked(kExited, "");
      return;
    }
    Report(kExited, "");
  }
  const std::string& Name() const override { return name_; }
  void Subscribe(std::function<void(const std::string&)> cb) override {
    std::lock_guard lk(mu_);
    cb_ = std::move(cb);
  }
  std::string Get() override {
    std::lock_guard lk(mu_);
    return last_;
  }

  void StartWatcher(core::Duration timeout) {
    {
      std::lock_guard lk(mu_);
      last_ts_ = core::Clock::now();
    }
    auto self = shared_from_this();
    core::Go("checkin-timeout-" + name_, [self, timeout] { self->Watch(timeout); });
  }

  void SetStarted(std::string stored) {
    std::lock_guard lk(mu_);
    last_ = std::move(stored);
  }

 private:
  void Report(std::string_view status, std::string_view text) {
    std::lock_guard lk(mu_);
    if (exited_) throw core::Panic("checkin " + std::string(status) + " for exited " + name_);
    ReportLocked(status, text);
  }

  void ReportLocked(std::string_view status, std::string_view text) {
    last_ = Update(name_, status, text);
    if (last_ts_) last_ts_ = core::Clock::now();
    if (status == kExited) {
      exited_ = true;
      exited_signal_.Close();
    }
    if (cb_) cb_(last_);
  }

  void Watch(core::Duration timeout) {
    core::Duration wait = timeout;
    bool late = false;
    std::optional<core::TimePoint> last_warning;
    for (;;) {
      if (exited_signal_.WaitFor(wait)) return;
      std::lock_guard lk(mu_);
      if (exited_) return;
      const core::Duration since = core::Clock::now() - *last_ts_;
      if (since >= timeout) {
        if (!late) {
          late = true;
          last_ = Update(name_, kTimeout, "");
          if (cb_) cb_(last_);
        }
        const auto now = core::Clock::now();
        if (!last_warning || now - *last_warning >= std::chrono::seconds(60)) {
          last_warning = now;
          log::Warnln("checkin timeout for", name_);
        }
        wait = timeout;
      } else {
        late = false;
        wait = timeout - since;
      }
    }
  }

  const std::string name_;
  std::mutex mu_;
  std::optional<core::TimePoint> last_ts_;  // set only while a time-out is watched
  std::function<void(const std::string&)> cb_;
  bool exited_ = false;
  core::Signal exited_signal_;
  std::string last_;
};

}  // namespace

namespace internal {

void SetClock(core::wallclock::Clock* clock) { g_clock.store(clock); }

core::ts::Ts Now() { return core::ts::Ts::FromTime(Clock().Now()); }

apiclient::AgentStatus Snapshot() {
  Table& t = Global();
  std::lock_guard lk(t.mu);
  apiclient::AgentStatus s = t.status;
  s.Tasks.clear();
  for (const auto& [name, task] : t.tasks) s.Tasks.push_back(task);
  return s;
}

void Reset() {
  Table& t = Global();
  std::lock_guard lk(t.mu);
  t.status = {};
  t.tasks.clear();
  t.client.reset();
  t.agent.clear();
}

}  // namespace internal

void Setup(std::string_view agent, std::string_view version, std::string_view build_version,
           std::shared_ptr<apiclient::Client> client) {
  Table& t = Global();
  const uint32_t now = internal::Now().Seconds();
  std::lock_guard lk(t.mu);
  t.status.Pid = static_cast<int>(getpid());
  t.status.Version = std::string(version);
  t.status.Started = now;
  t.status.Ts = now;
  const size_t space = build_version.rfind(' ');
  t.status.Sha = space != std::string_view::npos && space != 0 ? std::string(build_version.substr(space + 1)) : "";
  t.client = std::move(client);
  t.agent = std::string(agent);
}

std::string Update(std::string_view task, std::string_view status, std::string_view event) {
  Table& t = Global();
  const uint32_t now = internal::Now().Seconds();
  std::lock_guard lk(t.mu);
  std::string stored(status);
  if (status == kExited) {
    auto it = t.tasks.find(std::string(task));
    const std::string prev = it == t.tasks.end() ? "" : it->second.Status;
    if (prev.empty() || prev == kOK || prev == kStarted || prev == kExitedOK) {
      stored = kExitedOK;
    } else if (prev == kWarn || prev == kExitedWarn) {
      stored = kExitedWarn;
    } else {
      stored = kExited;
    }
  }
  t.tasks[std::string(task)] = apiclient::AgentTaskStatus{std::string(task), stored, std::string(event), now};
  return stored;
}

void Send(uint64_t host_id) {
  Table& t = Global();
  apiclient::AgentStatus status;
  std::shared_ptr<apiclient::Client> client;
  std::string agent;
  {
    const uint32_t now = internal::Now().Seconds();
    std::lock_guard lk(t.mu);
    t.status.Ts = now;
    status = t.status;
    for (const auto& [name, task] : t.tasks) status.Tasks.push_back(task);
    client = t.client;
    agent = t.agent;
  }
  if (!client) {
    log::Warnln("checkin failed:", "no API client");
    return;
  }
  auto r = client->Agents.CheckIn(host_id, agent, status);
  if (!r) {
    log::Warnln("checkin failed:", r.error());
  } else if (r->StatusCode != 200) {
    log::Warnln("checkin failed with http status", r->StatusCode, r->Status);
  } else {
    log::Println("checkin OK");
  }
}

uint32_t SpreadOffset(std::string_view token, uint64_t host_id) {
  const std::string text = std::string(token) + ":" + std::to_string(host_id);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_md5(), nullptr);
  return (uint32_t(md[4]) << 24) | (uint32_t(md[5]) << 16) | (uint32_t(md[6]) << 8) | uint32_t(md[7]);
}

core::ts::Ts NextCheckin(core::ts::Ts now, uint32_t offset) {
  uint32_t m = now.Seconds();
  if (m % 60 != 0) m += 60 - m % 60;
  return core::ts::Ts(m).RandomlyWithinNext(60, offset);
}

void SendLoop(std::string_view token, uint64_t host_id, const core::Queue<core::WallTime>& ticks) {
  const uint32_t offset = SpreadOffset(token, host_id);
  std::optional<core::ts::Ts> next;
  for (const core::WallTime& tick : ticks) {
    if (next && core::ts::Ts::FromTime(tick) < *next) continue;
    Send(host_id);
    next = NextCheckin(internal::Now(), offset);
    log::Debugln("\tCheckin done! Go again at", UtcString(*next));
  }
}

std::shared_ptr<State> StartWithTimeout(std::string name, core::Duration timeout) {
  log::Debugln("checkin start for", name);
  auto s = std::make_shared<CheckinState>(name);
  s->SetStarted(Update(name, kStarted, ""));
  if (timeout > core::Duration::zero()) s->StartWatcher(timeout);
  return s;
}

namespace {

apiclient::Event AgentEvent(uint64_t host_id) {
  apiclient::Event e;
  e.Start = internal::Now().Seconds();
  e.UUID = core::uuid::Rand();
  e.Host = host_id;
  e.Level = "info";
  return e;
}

}  // namespace

void SendStartupEvent(apiclient::Client& client, uint64_t host_id, std::string_view agent, std::string_view version) {
  apiclient::Event e = AgentEvent(host_id);
  e.Type = "Agent Startup";
  e.Message = format::Sprintf("%s starting version %s", agent, version);
  if (client.Events.Create(std::move(e))) {
    log::Println("sent agent startup event to API");
  } else {
    log::Warnln("could not send agent startup event to API");
  }
}

void SendShutdownEvent(apiclient::Client& client, uint64_t host_id, std::string_view message) {
  log::Println("sending shutdown event");
  apiclient::Event e = AgentEvent(host_id);
  e.Type = "Agent Shutdown";
  e.Message = std::string(message);
  if (auto r = client.Events.Create(std::move(e)); !r) log::Warnln("could not send shutdown event:", r.error());
}

}  // namespace qs::checkin

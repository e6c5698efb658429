#include "features/features.h"

#include <algorithm>
#include <mutex>

#include "core/panic.h"
#include "core/ts/ts.h"
#include "format/format.h"
#include "log/log.h"

namespace qs::features {

namespace {

uint32_t Now() { return checkin::internal::Now().Seconds(); }

struct FeatureState {
  ServiceState state = ServiceState::kUninitialized;
  Severity severity = Severity::kDefault;
  std::string extra;
};

class FeatureImpl;

// The registry and its dirty flag, under one lock.
struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<FeatureImpl>> features;
  bool dirty = false;
};
Registry& Global() {
  static Registry* r = new Registry;  // tasks may still report at exit
  return *r;
}

class FeatureImpl final : public Feature, public std::enable_shared_from_this<FeatureImpl> {
 public:
  FeatureImpl(std::string name, std::string description)
      : name_(std::move(name)), description_(std::move(description)), starting_ts_(Now()), last_ts_(starting_ts_) {}

  void SetState(ServiceState s) override { SetStateExtra(s, Severity::kDefault, ""); }

  void SetStateExtra(ServiceState s, Severity severity, std::string_view extra) override {
    Registry& r = Global();
    std::lock_guard lk(r.mu);
    SetLocked(r, s, severity, extra);
  }

  void MirrorCheckin(checkin::State& state) override {
    // The callback runs under the check-in state's lock and takes the registry lock: the
    // order the locks are always taken in.
    state.Subscribe([weak = weak_from_this()](const std::string& status) {
      auto self = weak.lock();
      if (!self) return;
      static const std::map<std::string, std::pair<ServiceState, std::string>, std::less<>> kMap = {
          {"Started", {ServiceState::kInitializing, ""}},
          {"OK", {ServiceState::kOk, ""}},
          {"Warn", {ServiceState::kTemporaryFailure, ""}},
          {"Error", {ServiceState::kTemporaryFailure, ""}},
          {"Timeout", {ServiceState::kTemporaryFailure, "timeout"}},
          {"Unfinished", {ServiceState::kTemporaryFailure, "incorrect or missing db credentials"}},
          {"Exited", {ServiceState::kFailed, ""}},
          {"ExitedOK", {ServiceState::kCancelled, ""}},
          {"ExitedWarn", {ServiceState::kFailed, ""}},
      };
      auto it = kMap.find(status);
      if (it == kMap.end()) {
        log::Warnln("MirrorCheckin: unknown checkin state", status);
        return;
      }
      self->SetStateExtra(it->second.first, Severity::kDefault, it->second.second);
    });
  }

  void OverrideOkState(ServiceState s, Severity severity, std::string_view extra) override {
    Registry& r = Global();
    std::lock_guard lk(r.mu);
    ok_state_ = FeatureState{s, severity, std::string(extra)};
  }

  void SetAttribute(std::string_view name, std::string_view value) override {
    Registry& r = Global();
    std::lock_guard lk(r.mu);
    auto [it, inserted] = attributes_.try_emplace(std::string(name), value);
    if (!inserted && it->second == value) return;
    it->second = std::string(value);
    r.dirty = true;
  }

  void SetStateIf(ServiceState when, ServiceState to) override {
    Registry& r = Global();
    std::lock_guard lk(r.mu);
    if (current_.state == when) SetLocked(r, to, Severity::kDefault, "");
  }

  void SetStateIfNot(ServiceState when, ServiceState to) override {
    Registry& r = Global();
    std::lock_guard lk(r.mu);
    if (current_.state != when) SetLocked(r, to, Severity::kDefault, "");
  }

  // With the registry lock held.
  apiclient::AgentFeature Record() const {
    return apiclient::AgentFeature{name_, description_, StateText(current_.state), SeverityText(current_.severity),
                                   current_.extra, attributes_, last_ts_};
  }
  internal::Counters Counters() const {
    return internal::Counters{starting_ts_, last_ts_, total_reports_, current_.state, current_.severity, current_.extra};
  }

 private:
  void SetLocked(Registry& r, ServiceState s, Severity severity, std::string_view extra) {
    if (static_cast<uint8_t>(s) < 2 || static_cast<uint8_t>(s) > 9 || static_cast<uint8_t>(severity) > 3) {
      throw core::Panic("invalid state");
    }
    std::string extra_text(extra);
    if (s == ServiceState::kOk && ok_state_.state != ServiceState::kUninitialized) {
      s = ok_state_.state;
      severity = ok_state_.severity;
      extra_text = ok_state_.extra;
    }
    if (severity == Severity::kDefault) severity = DefaultSeverity(s);
    const uint32_t now = Now();
    if (s != current_.state || severity != current_.severity) {
      r.dirty = true;
      current_.state = s;
      current_.severity = severity;
      current_.extra = s == ServiceState::kOk ? "" : std::move(extra_text);
      starting_ts_ = now;
    }
    last_ts_ = now;
    ++total_reports_;
  }

  const std::string name_;
  const std::string description_;
  FeatureState current_;
  FeatureState ok_state_;
  std::map<std::string, std::string> attributes_;
  uint32_t starting_ts_;
  uint32_t last_ts_;
  uint32_t total_reports_ = 0;
};

bool SameReport(const apiclient::AgentFeature& a, const apiclient::AgentFeature& b) {
  return a.State == b.State && a.Severity == b.Severity && a.StateExtra == b.StateExtra && a.Attributes == b.Attributes;
}

}  // namespace

std::string StateText(ServiceState s) {
  switch (s) {
    case ServiceState::kUninitialized: return "Uninitialized";
    case ServiceState::kUnsupported: return "Unsupported";
    case ServiceState::kDisabled: return "Disabled";
    case ServiceState::kInitializing: return "Initializing";
    case ServiceState::kCancelled: return "Cancelled";
    case ServiceState::kOk: return "Ok";
    case ServiceState::kSetupRequired: return "SetupRequired";
    case ServiceState::kTemporaryFailure: return "TemporaryFailure";
    case ServiceState::kFailed: return "Failed";
  }
  return "?";
}

std::string SeverityText(Severity s) {
  switch (s) {
    case Severity::kInfo: return "info";
    case Severity::kWarn: return "warn";
    case Severity::kError: return "error";
    default: return "?";
  }
}

Severity DefaultSeverity(ServiceState s) {
  switch (s) {
    case ServiceState::kSetupRequired:
    case ServiceState::kTemporaryFailure: return Severity::kWarn;
    case ServiceState::kFailed: return Severity::kError;
    default: return Severity::kInfo;
  }
}

std::shared_ptr<Feature> Register(std::string_view name, std::string_view description) {
  auto f = std::make_shared<FeatureImpl>(std::string(name), std::string(description));
  Registry& r = Global();
  std::lock_guard lk(r.mu);
  r.features[std::string(name)] = f;
  r.dirty = true;
  return f;
}

PublishFunc Publisher(const apiclient::AgentsService& agents) {
  return [&agents](uint64_t host_id, std::string_view agent, const std::vector<apiclient::AgentFeature>& features) {
    return agents.PublishFeatures(host_id, agent, features);
  };
}

void SendLoop(std::string_view agent, uint64_t host_id, const PublishFunc& publish,
              const core::Queue<core::WallTime>& ticks) {
  constexpr uint32_t kFirstDelay = 15, kSettle = 3, kInterval = 15, kRetry = 37;
  uint32_t next = Now() + kFirstDelay;
  bool settle = false;
  std::vector<apiclient::AgentFeature> published;
  Registry& r = Global();
  for (const core::WallTime& tick : ticks) {
    const uint32_t now = core::ts::Ts::FromTime(tick).Seconds();
    if (now < next) continue;
    std::vector<apiclient::AgentFeature> all, changed;
    {
      std::lock_guard lk(r.mu);
      if (!r.dirty) {
        // Whatever changes next waits for the settling delay, so a burst of changes goes out as one.
        settle = true;
        continue;
      }
      if (settle) {
        next = now + kSettle;
        settle = false;
        continue;
      }
      r.dirty = false;
      for (const auto& [name, f] : r.features) all.push_back(f->Record());
    }
    for (const auto& f : all) {
      auto it = std::find_if(published.begin(), published.end(), [&](const auto& p) { return p.Name == f.Name; });
      if (it == published.end() || !SameReport(*it, f)) changed.push_back(f);
    }
    if (changed.empty()) {
      next = now + kInterval;
      continue;
    }
    if (changed.size() == all.size()) {
      log::Printf("features.SendLoop: %#v", all);
    } else {
      log::Printf("features.SendLoop changed: %#v", changed);
    }
    if (auto res = publish(host_id, agent, all); !res) {
      log::Warnln("SendLoop error:", res.error());
      std::lock_guard lk(r.mu);
      r.dirty = true;
      next = now + kRetry;
    } else {
      published = std::move(all);
      next = now + kInterval;
    }
  }
}

namespace internal {

Counters Inspect(std::string_view name) {
  Registry& r = Global();
  std::lock_guard lk(r.mu);
  auto it = r.features.find(std::string(name));
  return it == r.features.end() ? Counters{} : it->second->Counters();
}

bool Dirty() {
  Registry& r = Global();
  std::lock_guard lk(r.mu);
  return r.dirty;
}

void Reset() {
  Registry& r = Global();
  std::lock_guard lk(r.mu);
  r.features.clear();
  r.dirty = false;
}

}  // namespace internal

}  // namespace qs::features

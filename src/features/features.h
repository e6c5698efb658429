// Features: named product capabilities ("Query Metrics", "Query Samples") with a service state
// and severity. Changes are published to the API by SendLoop: not before 15 s after start, after
// a 3-s settling delay, at most every 15 s, and 37 s after a failed attempt.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apiclient/client.h"
#include "checkin/checkin.h"
#include "core/clock.h"
#include "core/queue.h"

namespace qs::features {

enum class ServiceState : uint8_t {
  kUninitialized = 1,
  kUnsupported = 2,
  kDisabled = 3,
  kInitializing = 4,
  kCancelled = 5,
  kOk = 6,
  kSetupRequired = 7,
  kTemporaryFailure = 8,
  kFailed = 9,
};
// "Uninitialized" ... "Failed"; "?" for any other value.
std::string StateText(ServiceState s);

enum class Severity : uint8_t { kDefault = 0, kInfo = 1, kWarn = 2, kError = 3 };
// "info", "warn", "error"; "?" for any other value (0 included: it stands for the default).
std::string SeverityText(Severity s);
// info up to Cancelled and Ok, warn for SetupRequired and TemporaryFailure, error for Failed.
Severity DefaultSeverity(ServiceState s);

class Feature {
 public:
  virtual ~Feature() = default;
  virtual void SetState(ServiceState s) = 0;
  // A state outside 2..9 or a severity above 3 is a programming error (a panic, "invalid
  // state"). Only a change of state or severity counts as a change; the extra text is stored
  // with it.
  virtual void SetStateExtra(ServiceState s, Severity severity, std::string_view extra) = 0;
  // Follows the check-in state: every status it stores maps to a feature state.
  virtual void MirrorCheckin(checkin::State& state) = 0;
  // What "Ok" means for this feature from now on (Uninitialized: Ok itself).
  virtual void OverrideOkState(ServiceState s, Severity severity, std::string_view extra) = 0;
  virtual void SetAttribute(std::string_view name, std::string_view value) = 0;
  // SetState(to) only when the current state is (or is not) `when`.
  virtual void SetStateIf(ServiceState when, ServiceState to) = 0;
  virtual void SetStateIfNot(ServiceState when, ServiceState to) = 0;
};

// Registers (or replaces) a feature, Uninitialized.
std::shared_ptr<Feature> Register(std::string_view name, std::string_view description);

// Whatever offers PublishFeatures (the API's agents service, or a test's stand-in).
using PublishFunc = std::function<std::expected<apiclient::ApiResponse, core::Error>(
    uint64_t host_id, std::string_view agent, const std::vector<apiclient::AgentFeature>& features)>;
PublishFunc Publisher(const apiclient::AgentsService& agents);

// The publishing task: ends when the tick queue is closed.
void SendLoop(std::string_view agent, uint64_t host_id, const PublishFunc& publish,
              const core::Queue<core::WallTime>& ticks);

namespace internal {
struct Counters {
  uint32_t state_starting_ts = 0;
  uint32_t state_last_ts = 0;
  uint32_t total_reports = 0;
  ServiceState state = ServiceState::kUninitialized;
  Severity severity = Severity::kDefault;
  std::string extra;
};
// A registered feature's bookkeeping (tests).
Counters Inspect(std::string_view name);
bool Dirty();
// Forgets every feature (tests).
void Reset();
}  // namespace internal

}  // namespace qs::features

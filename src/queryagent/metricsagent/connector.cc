/*
 * Links the query agent to the metrics agent over a local pipe and runs two loops on each
 * connection: one decodes server-variable messages into a queue, the other encodes query samples
 * and writes them out. ConnectToMetrics works out the pipe path, hands the loops to
 * conduit::ConnectAgents, blocks until that is done, then closes the done signal. A StopHolder
 * lets another thread stop it, before or after it starts. A read or write error, or a restart,
 * makes a loop return kReconnect.
 */
#include "queryagent/metricsagent/connector.h"

#include <filesystem>
#include <utility>

#include "checkin/checkin.h"
#include "core/select.h"
#include "format/format.h"
#include "gob/gob.h"
#include "log/log.h"

namespace qs::queryagent::metricsagent {

using conduit::CommFuncExitcode;

namespace {

// A server variable is a name and a short value; a message near this size is not one.
constexpr std::size_t kMaxServerVarMessage = 1 << 20;

}  // namespace

// Example: run dir "/var/run", name "qa", host id 3 give "/var/run/qa_3/ipc"; lexically_normal
// folds "." and ".." parts and doubled separators, and trailing separators are cut except for a
// lone "/".
std::string PipeAddress(std::string_view run_dir, std::string_view name, std::uint64_t host_id) {
  std::filesystem::path p(run_dir);
  p /= format::Sprintf("%s_%d", name, host_id);
  p /= "ipc";
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

void StopHolder::Set(const conduit::MultiClose& stop) {
  std::lock_guard lk(mu_);
  stop_ = stop;
  // If Close came first, the stop is closed as soon as it is stored, so an early stop is not lost;
  // the mutex keeps Set and Close from interleaving.
  if (closed_) stop.Close();
}

void StopHolder::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  if (stop_) stop_->Close();
}

conduit::CommFunc CollectServerVars(core::Queue<MetricAgentData> data) {
  return [data](const std::shared_ptr<conduit::Conn>& conn, const conduit::MultiClose& restart) {
    // A fresh state for every connection: the last one was marked exited when it ended.
    const auto state = checkin::StartWithTimeout("collectServerVars", core::Duration::zero());
    const checkin::ScopedExit exit(state);
    state->Warn("");
    // The decoder reads straight from this connection, with kMaxServerVarMessage as its size
    // limit.
    gob::Decoder dec([conn](char* p, std::size_t n) { return conn->Read(p, n); }, kMaxServerVarMessage);
    for (;;) {
      auto v = dec.Next();
      std::expected<MetricAgentData, core::Error> d =
          v ? ToMetricAgentData(*v, dec) : std::expected<MetricAgentData, core::Error>(std::unexpected(v.error()));
      // A decode or conversion failure is logged and reported to the check-in state, and this
      // connection is given up for a new one.
      if (!d) {
        log::Warnf("%s %s", "error reading server vars:", d.error().String());
        state->Error(d.error().String());
        return CommFuncExitcode::kReconnect;
      }
      if (d->Type != kNoMessage) {
        // Waiting for room, but not past the end of this connection.
        const std::size_t which = core::Select(core::Send(data, std::move(*d)), core::Recv(restart.Ch()));
        // Index 1 means the restart channel fired before the queue took the data.
        if (which == 1) return CommFuncExitcode::kReconnect;
        // A closed data queue ends the loop as finished rather than reconnecting.
        if (data.IsClosed()) return CommFuncExitcode::kFinished;
      }
      state->Ok();
    }
  };
}

conduit::CommFunc ForwardSamples(core::Queue<QuerySamplePtr> samples, std::shared_ptr<PendingSample> pending) {
  return [samples, pending](const std::shared_ptr<conduit::Conn>& conn, const conduit::MultiClose& restart) {
    const auto state = checkin::StartWithTimeout("forwardSamples", core::Duration::zero());
    const checkin::ScopedExit exit(state);
    state->Warn("");
    gob::Encoder enc;  // one per connection: the descriptions go out again on each
    for (;;) {
      // A sample left by a failed write on an earlier connection goes out before any new one; the
      // reset leaves the slot empty after the move.
      QuerySamplePtr s = std::move(pending->sample);
      pending->sample.reset();
      if (!s) {
        auto in = core::Recv(samples);
        if (core::Select(in, core::Recv(restart.Ch())) == 1) return CommFuncExitcode::kReconnect;
        // No value means the sample queue was closed: the loop stops for good.
        if (!in.Value()) return CommFuncExitcode::kStop;
        s = std::move(*in.Value());
      }
      if (!s) continue;
      EncodeQuerySample(enc, *s);
      if (auto w = conn->WriteAll(enc.Take()); !w) {
        // Kept in the shared pending slot so the next connection sends it first.
        pending->sample = std::move(s);
        log::Warnf("%s %s", "error encoding sample:", w.error().String());
        state->Error(w.error().String());
        return CommFuncExitcode::kReconnect;
      }
      state->Ok();
    }
  };
}

void ConnectToMetrics(core::Queue<QuerySamplePtr> samples, core::Signal metrics_agent_done, const ConnectSettings& settings,
                      core::Queue<MetricAgentData> data, const std::shared_ptr<StopHolder>& holder) {
  std::vector<conduit::CommFunc> fns;
  fns.push_back(CollectServerVars(data));
  // The sample loop runs only when a sample queue was given.
  if (samples) fns.push_back(ForwardSamples(samples, std::make_shared<PendingSample>()));
  conduit::ChannelSettings cs = settings.channel;
  cs.address = PipeAddress(settings.run_dir, settings.agent_name, settings.host_id);
  cs.checkin_name = "connectToMetrics";
  auto h = conduit::ConnectAgents(std::move(cs), true, settings.starter, std::move(fns));
  // Stored before the wait, so StopHolder::Close can stop the connections while this call blocks.
  holder->Set(h.stop);
  h.done.Wait();
  metrics_agent_done.Close();
}

}  // namespace qs::queryagent::metricsagent

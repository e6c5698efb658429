/*
 * Runs the statistics task. SampleStats takes events from the event queue in gathered batches and
 * hands each to Stats::Add, with one clock reading per batch. Add queues the event's digest, logs
 * first-queued queries, runs the filter chain and builds a QuerySample for chosen events.
 * SendState reports each decision: it bumps the shared counters and defers digest states until
 * FlushDeferred at the end of the batch. BuildSample cuts the text with CutText to a limit that
 * depends on whether the chain found the event important.
 */
#include "dbagent/stats.h"

#include <algorithm>
#include <string>
#include <vector>

#include "core/batch.h"
#include "core/deferred.h"
#include "format/format.h"
#include "log/log.h"

namespace qs::dbagent {

namespace filter = queryagent::filter;

namespace {
// The most events one Next call hands over.
constexpr std::size_t kEventBatch = 512;
// Events let gather between batches (see core::Gatherer): the fan-out hands over this many at
// a time when busy, so the task wakes once per hand-over. The linger is short because this
// input drops what finds no room.
constexpr std::size_t kEventGather = 256;
constexpr auto kEventLinger = std::chrono::milliseconds(2);
constexpr std::string_view kOwnApplication = "QMX";
}  // namespace

filter::FilterChain DefaultChain(double min_family_time) {
  filter::FilterChain c;
  c.Append(std::make_unique<filter::EligibleFilter>());
  // The long-running filter is added only for a positive threshold; the other filters keep this
  // order.
  if (min_family_time > 0) c.Append(std::make_unique<filter::LongRunningFilter>(min_family_time));
  c.Append(std::make_unique<filter::ErrorFilter>());
  c.Append(std::make_unique<filter::DropUnsampledFilter>());
  c.Append(std::make_unique<filter::DropQuillstreamQueriesFilter>());
  return c;
}

std::string_view CutText(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t cut = limit;
  // Back off over continuation bytes to the start of the character the limit falls in.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

Stats::Stats(StatsQueues q, StatsSettings s, filter::FilterChain chain)
    : q_(std::move(q)), s_(std::move(s)), chain_(std::move(chain)) {}

void Stats::SendState(SampleDigestState st) {
  // States beyond the eight counters are not counted. Relaxed order is enough for independent
  // counters.
  if (q_.decisions && st < q_.decisions->by_state.size()) q_.decisions->by_state[st].fetch_add(1, std::memory_order_relaxed);
  if (q_.digest_states) core::PutDeferred(q_.digest_states, st);  // a batch's states go together
}

QuerySamplePtr Stats::BuildSample(const queryagent::filter::Event& e, filter::Result r) {
  const bool important = filter::Important(r);
  // A negative limit keeps the whole text.
  const std::int64_t limit = important ? s_.max_important_sample_length : s_.max_sample_length;
  const std::string_view text = e.Text();
  auto sample = std::make_shared<apiclient::QuerySample>();
  std::string_view kept = text;
  if (limit >= 0 && text.size() > static_cast<std::size_t>(limit)) {
    kept = CutText(text, static_cast<std::size_t>(limit));
    sample->Truncated = true;
    log::Debugf(important ? "Sample text for important query %016x/%s is too long, truncating sample."
                          : "Sample text for query %016x/%s is too long, truncating sample.",
                e.QueryID(), e.Action());
  } else if (s_.truncated_digest_truncates && e.DigestIsTruncated()) {
    sample->Truncated = true;
    log::Debugf(important ? "Sample text for important query %016x/%s was truncated."
                          : "Sample text for query %016x/%s was truncated.",
                e.QueryID(), e.Action());
  } else {
    log::Debugf("capturing sample for %016x/%s db=%q len=%d warn=%t error=%t tags=%d", e.QueryID(), e.Action(),
                e.Database(), text.size(), e.Warnings() != 0, !e.Error().empty(), e.Tags().size());
  }
  sample->Query = e.QueryID();
  sample->Db = std::string(e.Database());
  sample->User = std::string(e.User());
  sample->Origin = std::string(e.Origin());
  sample->ApplicationName = std::string(e.ApplicationName());
  sample->Host = s_.host_id;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(e.GetTimestamp().time_since_epoch()).count();
  // Whole seconds since the epoch, narrowed to 32 bits.
  sample->Ts = static_cast<std::uint32_t>(ns / 1'000'000'000);
  const std::int64_t d = e.Duration().count();
  // Whole seconds and the remainder are converted separately. Example: 1500000000 ns gives 1 + 0.5
  // = 1.5.
  sample->Latency = static_cast<double>(d / 1'000'000'000) + static_cast<double>(d % 1'000'000'000) / 1e9;
  sample->SampleError = std::string(e.Error());
  sample->SampleWarnings = e.Warnings();
  sample->Text = std::string(kept);
  sample->TextEmptyReason = std::string(e.TextEmptyReason());
  sample->ConnectionId = std::string(e.ConnectionId());
  if (const auto in = e.GetInternal(); in.present) {
    // The BSON bytes are copied unchanged into a string; "find" is marked by the single byte 0x01.
    sample->Internal["bson"] = std::string(reinterpret_cast<const char*>(in.bson.data()), in.bson.size());
    if (!in.collection.empty()) sample->Internal["collection"] = std::string(in.collection);
    if (in.find) sample->Internal["find"] = std::string(1, '\x01');
  }
  return sample;
}

void Stats::Add(const queryagent::filter::Event& e, core::WallTime now) {
  // Blacklisted events produce no digest, log row, sample or state.
  if (e.IsBlacklisted()) return;
  // Dry runs and empty digests skip the digest queue, and with it the query log.
  if (!e.Digest().empty() && q_.digests && !s_.dry_run) {
    switch (const int st = q_.digests->QueueQueryDigest(e.QueryID(), e.Digest())) {
      case kDigestQueued:
        SendState(kStateDigestQueued);
        // Only kDigestQueued writes the log, so a digest is logged when it is queued.
        if (q_.query_log) logQuery(*q_.query_log, e);
        break;
      case kDigestKnown:
        break;
      case kDigestFull:
        SendState(kStateDigestQueueFull);
        break;
      default:
        log::Debugf("Unknown status queueing digest: %d", st);
    }
  }
  // Without a sample queue, only the digest part runs.
  if (!q_.samples) return;
  // Events from this agent's own application are dropped without running the chain.
  const filter::Result r = e.ApplicationName() == kOwnApplication ? filter::DROP : chain_.Check(now, e);
  // One event can report several states, such as important and rate-limited, before it is dropped
  // or sampled.
  if (filter::Important(r)) SendState(kStateImportant);
  if (filter::Audit(r)) SendState(kStateAudit);
  if (filter::RateLimited(r)) SendState(kStateRateLimited);
  if (filter::Drop(r)) {
    SendState(kStateDropped);
    return;
  }
  // Query id 0 is never sampled.
  if (!filter::Sample(r) || e.QueryID() == 0) return;
  QuerySamplePtr sample = BuildSample(e, r);
  // TryPut does not wait; any status other than kOk counts as a lost sample.
  if (q_.samples.TryPut(std::move(sample)) != core::QueueStatus::kOk) {
    log::Debugf("unable to send sample for %016x/%s", e.QueryID(), e.Action());
    SendState(kStateSampleLost);
  } else {
    SendState(kStateSampleSent);
  }
}

void SampleStats(const StatsQueues& q, StatsSettings s, filter::FilterChain chain) {
  Stats stats(q, std::move(s), std::move(chain));
  // The digest states of a batch of events are forwarded together, once the batch is done.
  const core::DeferScope defer_states;
  std::vector<proto::mongo::QueryEventPtr> batch;
  // Example: a queue capacity of 100 gathers 50 events at a time rather than 256.
  core::Gatherer<proto::mongo::QueryEventPtr> gather(q.events, kEventBatch, std::min(kEventGather, q.events.Cap() / 2),
                                                     kEventLinger);
  for (;;) {
    batch.clear();
    // Next returning 0 ends the task.
    if (gather.Next(batch) == 0) return;
    const core::WallTime now = stats.Now();
    for (const auto& e : batch) {
      // Null entries are skipped.
      if (e) stats.Add(queryagent::filter::QueryEventView(*e), now);
    }
    batch.clear();  // the events are not held while waiting
    core::FlushDeferred();
  }
}

}  // namespace qs::dbagent

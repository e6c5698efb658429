/*
 * Starts the analytics stage and winds it down. StartAnalytics opens the query log and its
 * flusher, sets up the query-sample queue, and sets up either a dry-run drain or the metrics-agent
 * connector. It then fans the query events out to two outputs: output 0 feeds per-query metrics
 * and output 1 feeds per-query statistics. Around these it starts the tag, digest-tracker,
 * connection and login tasks, which share the run tally, the API tally and the decision counts
 * through shared pointers. DrainAnalytics closes each queue only after the tasks that write to it
 * have ended, and CloseAnalytics closes the query log last.
 */
#include "snifferagent/analytics.h"

#include <algorithm>
#include <mutex>

#include "checkin/checkin.h"
#include "core/polytick/polytick.h"
#include "core/timer.h"
#include "common/identity.h"
#include "dbagent/digestqueue.h"
#include "dbagent/tags.h"
#include "dbagent/tracker.h"
#include "dbstatus/dbstatus.h"
#include "proto/mongo/digestlevel/digestlevel.h"
#include "proto/mongo/server_vars.h"
#include "log/log.h"
#include "snifferagent/analytics_setup.h"
#include "snifferagent/derived.h"
#include "snifferagent/opts/options.h"
#include "steadyrun/steadyrun.h"

namespace qs::snifferagent {

namespace {

namespace mongo = proto::mongo;
using core::aggregator::Sample;

// Period of the second ticker that the per-query metrics task gets, next to its subscription to
// the shared ticker.
constexpr auto kMinute = std::chrono::seconds(60);
// Capacity of the queue from per-query metrics to the tag processor; it is only built when query
// tags are enabled.
constexpr std::size_t kQueryTagsQueueSize = 4096;
// A tag pair seen again within this many seconds is not new to the tag-rate detector.
constexpr std::uint32_t kTagRateWindow = 60;

using core::polytick::Subscription;

// The API calls of the analytics (digest batches, high-rate events, tag reports) go through a
// client of their own whose exchanges are cut short well before the shared client's, so that a
// slow API holds up neither the shutdown nor, through full queues, the statistics.
constexpr auto kAnalyticsApiTimeout = std::chrono::seconds(10);

// One client is built per StartAnalytics call, and every analytics send lambda shares it. In
// dry-run the client is set read-only, and its log lines come out as warnings.
std::shared_ptr<apiclient::Client> AnalyticsClient(const Runtime& rt) {
  auto c = apiclient::NewClient(rt.settings.api_token);
  c->SetReadOnly(rt.settings.dry_run);
  c->SetLog([](const std::string& text) { log::Warnf("%s", text); });
  c->SetTimeout(kAnalyticsApiTimeout);
  return c;
}


// Counts one API failure and hands the error back as the unexpected value, so each send lambda
// records and returns a failure in one statement. Relaxed ordering is enough because the counter
// is only read for the operator and orders no other data.
std::unexpected<core::Error> Failed(ApiTally& tally, core::Error err) {
  tally.errors.fetch_add(1, std::memory_order_relaxed);
  return std::unexpected(std::move(err));
}

}  // namespace

// Starts every task at once and returns the handles that DrainAnalytics and CloseAnalytics need.
// Options that these builders could refuse were checked by CheckAnalyticsSettings at start-up, so
// a refusal here is fatal or yields a null detector.
Analytics StartAnalytics(const Runtime& rt, const mongo::EventQueue& events, const core::Queue<Sample>& samples) {
  const opts::Options& o = opts::Get();
  const bool dry_run = rt.settings.dry_run;
  const std::uint64_t host = rt.settings.host_id;
  Analytics a;
  a.tally = std::make_shared<dbagent::RunTally>();
  // The summary keeps at least one query family: a max_query_slots of 0 or -5 becomes 1.
  a.tally->max_families = static_cast<std::size_t>(std::max<std::int64_t>(o.max_query_slots, 1));
  a.connections = std::make_shared<queryagent::ConnectionTally>();

  // The query log and its once-a-second flusher.
  if (!o.query_log.empty()) {
    // A null result means the file could not be opened; the run goes on without a query log, and
    // CloseAnalytics skips it.
    a.query_log = dbagent::QueryLog::Open(o.query_log, o.query_log_buffer_size);
    if (!a.query_log) {
      log::Debugf("couldn't open %s to log queries", o.query_log);
    } else {
      // Flushes on every tick of the shared ticker and ignores flush errors. The loop ends when
      // the subscription's channel ends.
      core::Go("CsvWriter", [ticker = rt.ticker, qlog = a.query_log] {
        Subscription sub(*ticker, "CsvWriter");
        for (core::WallTime t : sub.C()) {
          (void)t;
          (void)qlog->Flush();
        }
      });
    }
  }

  // Query samples, and the channel to the metrics agent that forwards them and brings back
  // server variables. In dry-run nothing is sent: a drain takes the samples.
  if (!o.disable_sampling) a.query_samples = core::Queue<dbagent::QuerySamplePtr>(events.Cap() / 10);
  a.metrics_agent_data = core::Queue<queryagent::metricsagent::MetricAgentData>(queryagent::metricsagent::kMetricAgentDataCapacity);
  // Reads what the metrics-agent channel brings back, in dry-run as well; DrainAnalytics joins it
  // after closing its queue.
  a.server_variables = core::Go("server variables", [data = a.metrics_agent_data] { mongo::RunServerVariables(data); });
  // In dry-run only a drain runs, so the statistics task never blocks on a full sample queue. If
  // sampling is also disabled, nothing will close metrics_agent_done, so the flag stays false and
  // DrainAnalytics does not wait on it.
  if (dry_run) {
    if (a.query_samples) {
      a.has_metrics_agent_done = true;
      core::Go("query samples drain", [q = a.query_samples, done = a.metrics_agent_done] {
        for (auto& s : q) (void)s;
        done.Close();
      });
    }
  } else {
    // The connector closes metrics_agent_done itself; its stop holder is closed by DrainAnalytics
    // before that signal is awaited.
    a.has_metrics_agent_done = true;
    a.metrics_agent_stop = std::make_shared<queryagent::metricsagent::StopHolder>();
    const queryagent::metricsagent::ConnectSettings cs{
        .run_dir = o.run_dir, .agent_name = o.metrics_agent_name, .host_id = host, .channel = {}, .starter = {}};
    steadyrun::GoRobust("ConnectToMetrics", [q = a.query_samples, done = a.metrics_agent_done, cs,
                                             data = a.metrics_agent_data, holder = a.metrics_agent_stop] {
      queryagent::metricsagent::ConnectToMetrics(q, done, cs, data, holder);
    });
  }

  // Output 0 goes to per-query metrics and output 1 goes to per-query statistics.
  a.fanout = queryagent::FanOut(events, events.Cap(), o.block_fanout ? 2 : 1, o.block_fanout ? 0 : 1);
  const auto api = AnalyticsClient(rt);

  // Query tags to the API, at most once a minute.
  core::Queue<dbagent::QueryTags> query_tags;  // one item per query event
  // When tags are disabled, the default-constructed query_tags is still handed to SampleMetrics.
  if (o.enable_query_tags) {
    query_tags = core::Queue<dbagent::QueryTags>(kQueryTagsQueueSize);
    dbagent::TagSettings tags;
    tags.host_id = host;
    tags.dry_run = dry_run;
    tags.max_tag_slots = o.max_tag_slots;
    // A failed bulk send is counted in the API tally and returned to the tag processor.
    tags.send = [api, tally = a.api](const std::vector<apiclient::Query>& records) -> std::expected<void, core::Error> {
      if (auto r = api->Queries.BulkCreate(records); !r) return Failed(*tally, r.error());
      return {};
    };
    tags.report = [](const std::vector<apiclient::Query>& records) {
      log::Debugf("sending tags of %d queries", records.size());
    };
    // Turns the per-query tags put by SampleMetrics into API records on each tick.
    steadyrun::GoRobust("ProcessTags", [ticker = rt.ticker, in = query_tags, samples, tags] {
      const auto state = checkin::StartWithTimeout("ProcessTags", core::Duration::zero());
      const checkin::ScopedExit exit(state);
      Subscription sub(*ticker, "ProcessTags");
      dbagent::ProcessTags({.tags = in, .ticks = sub.C(), .samples = samples}, tags);
    });
    log::Printf("Query Tags enabled");
  }

  dbagent::MetricsSettings ms;
  ms.host_id = host;
  ms.dry_run = dry_run;
  ms.disable_db_metrics = o.disable_db_metrics;
  ms.disable_user_metrics = o.disable_user_metrics;
  ms.disable_caller_metrics = o.disable_caller_metrics;
  ms.disable_tagging = o.disable_tagging;
  ms.digest_metrics = o.digest_metrics;
  ms.scale = SubsamplingScale(o);
  ms.max_avg_digest_rate = o.max_avg_digest_rate;
  ms.on_sample_sent = [] { dbstatus::SetCheckPoint(); };
  ms.tally = a.tally;
  if (!o.prometheus_listen.empty()) {
    a.publisher = std::make_shared<dbagent::SnapshotPublisher>(
        static_cast<std::size_t>(std::max<std::int64_t>(o.prometheus_max_families, 1)), ms.scale);
    ms.publisher = a.publisher;
  }
  // Each call builds a fresh detector: negative slot counts clamp to 0, and the window is
  // kTagRateWindow seconds.
  ms.new_detector = [slots = o.max_sample_slots, rate = o.max_avg_digest_rate]() -> std::unique_ptr<dbagent::TagRateDetector> {
    auto d = dbagent::TagRate::New(static_cast<std::uint64_t>(std::max<std::int64_t>(slots, 0)), kTagRateWindow, rate);
    if (!d) return nullptr;  // refused at start-up already
    return std::move(*d);
  };
  dbagent::HighTagRateSettings high;
  high.host_id = host;
  high.max_avg_digest_rate = o.max_avg_digest_rate;
  // On a high tag rate, tag metrics are turned off through the out-parameter rather than per tag.
  high.hook = [](const std::string& name, bool& tagging) {
    log::Warnf("cannot blacklist individual tags [%q]; disabling tag metrics", name);
    tagging = false;
  };
  // In dry-run no event sender is set, so high-rate events are only handled locally.
  if (!dry_run) {
    high.send_event = dbagent::DetachedEventSender(
        [api, tally = a.api](const apiclient::Event& ev) -> std::expected<void, core::Error> {
          if (auto r = api->Events.Create(ev); !r) return Failed(*tally, r.error());
          return {};
        },
        [](const apiclient::Event& ev, const core::Error& err) {
          log::Warnf("Failed to send high distinct tag rate event [%s]: %v", ev.Message, err.String());
        });
  }
  ms.high_tag_rate = [high](const std::vector<std::string>& families, bool& tagging) {
    return dbagent::HandleHighTagRate(families, tagging, high);
  };
  // Reads fan-out output 0, with per-second ticks and a one-minute ticker, and puts samples and
  // per-query tags.
  steadyrun::GoRobust("SampleMetrics", [ticker = rt.ticker, in = a.fanout.outputs[0], samples, ms, in_tags = query_tags] {
    const auto state = checkin::StartWithTimeout("SampleMetrics", core::Duration::zero());
    const checkin::ScopedExit exit(state);
    Subscription sub(*ticker, "SampleMetrics");
    core::Ticker minute(kMinute);
    dbagent::SampleMetrics({.events = in, .samples = samples, .ticks = sub.C(), .minutes = minute.C(), .tags = in_tags},
                           ms, state);
  });

  // Digest states: every decision of the statistics task, for the digest tracker.
  a.digest_states = core::Queue<dbagent::SampleDigestState>(static_cast<std::size_t>(std::max<std::int64_t>(o.digest_queue_size, 1)));

  dbagent::TrackerSettings ts;
  ts.host_id = host;
  ts.dry_run = dry_run;
  ts.max_avg_digest_rate = o.max_avg_digest_rate;
  ts.autolimit_digest_rate = o.autolimit_digest_rate;
  // Raising the level goes through the process-wide digest level.
  ts.increase_level = [] { return proto::mongo::digestlevel::TheLevel().Increase(); };
  // Events are sent detached from the tracker; failures are counted in the API tally and reported
  // by QueryRateEventFailed.
  ts.send_event = dbagent::DetachedEventSender(
      [api, tally = a.api](const apiclient::Event& ev) -> std::expected<void, core::Error> {
        if (auto r = api->Events.Create(ev); !r) return Failed(*tally, r.error());
        return {};
      },
      dbagent::QueryRateEventFailed);
  // The started and exited check-ins bracket a scope, so the subscription is dropped before the
  // exit is reported.
  steadyrun::GoRobust("TrackSamplesDigests", [ticker = rt.ticker, states = a.digest_states, samples, ts] {
    checkin::Update("TrackSamplesDigests", checkin::kStarted, "");
    {
      Subscription sub(*ticker, "TrackSamplesDigests");
      dbagent::TrackSamplesDigests({.states = states, .ticks = sub.C(), .samples = samples}, ts);
    }
    checkin::Update("TrackSamplesDigests", checkin::kExited, "");
  });

  dbagent::StatsSettings ss;
  ss.host_id = host;
  ss.dry_run = dry_run;
  ss.max_sample_length = o.max_sample_length;
  ss.max_important_sample_length = o.max_important_sample_length;
  // These are the same settings CheckAnalyticsSettings validated, which is why a failure at
  // NewDigestQueue is fatal.
  const dbagent::DigestQueueSettings dq{
      .queue_size = o.digest_queue_size, .set_capacity = o.max_query_slots, .obfuscation = o.query_obfuscation};
  // Consumes fan-out output 1 and writes digest states, query samples, the query log and decision
  // counts. DrainAnalytics relies on statistics_done being closed only after this work ends.
  steadyrun::GoRobust("SampleStats", [ticker = rt.ticker, api, dq, in = a.fanout.outputs[1], qs = a.query_samples,
                                      states = a.digest_states, qlog = a.query_log, done = a.statistics_done, ss,
                                      chain = ChainSettingsFrom(o), decisions = a.decisions, tally = a.api] {
    checkin::Update("SampleStats", checkin::kStarted, "");
    {
      Subscription sub(*ticker, "DigestQueue");
      auto digests = dbagent::NewDigestQueue(
          dq,
          [api, tally](const std::vector<apiclient::Query>& records) -> std::expected<void, core::Error> {
            if (auto r = api->Queries.BulkCreate(records); !r) return Failed(*tally, r.error());
            tally->digests_sent.fetch_add(records.size(), std::memory_order_relaxed);
            return {};
          },
          sub.C());
      if (!digests) log::Fatalf("%s", digests.error().String());  // refused at start-up already
      // Fresh sketches and budgets for every start of the task.
      auto filters = queryagent::filter::BuildChain(chain);
      if (!filters) log::Fatalf("%s", filters.error().String());  // refused at start-up already
      dbagent::SampleStats(
          {.events = in, .digests = *digests, .samples = qs, .digest_states = states, .query_log = qlog,
           .decisions = decisions},
          ss,
          std::move(*filters));
      // The digest queue's last records reach the API before its ticks end: Close waits for
      // the sender's final announcement, and only then is the subscription dropped.
      (*digests)->Close();
    }
    // Closed after the digest queue's Close, so a waiter knows the last digests were handed to the
    // API.
    done.Close();
    checkin::Update("SampleStats", checkin::kExited, "");
  });

  // Fed by the capture table's connection events (see TableSettings); DrainAnalytics closes it
  // first.
  a.connection_states = core::Queue<proto::tcp::sniffer::ConnectionState>(64);
  // The task handle is kept so DrainAnalytics can join it once its input queue is closed.
  a.connection_statistics = steadyrun::GoRobust(
      "SampleSnifferEvents", [ticker = rt.ticker, states = a.connection_states, samples, host, dry_run,
                              tally = a.connections] {
        checkin::Update("SampleSnifferEvents", checkin::kStarted, "");
        {
          Subscription sub(*ticker, "SampleSnifferEvents");
          queryagent::SampleSnifferEvents(states, sub.C(), samples, host, dry_run, tally.get());
        }
        checkin::Update("SampleSnifferEvents", checkin::kExited, "");
      });

  // The login sampler closes login_done, which is the last thing DrainAnalytics waits for.
  a.login_failures = core::Queue<queryagent::LoginEvent>(64);
  steadyrun::GoRobust("SampleLoginFailureEvents",
                      [ticker = rt.ticker, logins = a.login_failures, samples, host, dry_run, done = a.login_done] {
                        checkin::Update("SampleLoginFailureEvents", checkin::kStarted, "");
                        {
                          Subscription sub(*ticker, "SampleLoginFailureEvents");
                          queryagent::SampleLoginFailureEvents(logins, sub.C(), samples, host, dry_run, done);
                        }
                        checkin::Update("SampleLoginFailureEvents", checkin::kExited, "");
                      });
  return a;
}

// The order keeps writers ahead of closes: the statistics task must have ended before
// digest_states and query_samples are closed, because it puts into both. Only then can the metrics
// connector or the drain see the sample queue end.
void DrainAnalytics(Analytics& a) {
  a.connection_states.Close();
  a.connection_statistics.Join();
  a.statistics_done.Wait();
  a.digest_states.Close();
  a.query_samples.Close();
  // The stop holder exists only outside dry-run.
  if (a.metrics_agent_stop) a.metrics_agent_stop->Close();
  // Only waited on when a task that closes it was started.
  if (a.has_metrics_agent_done) a.metrics_agent_done.Wait();
  // Nothing puts server variables any more.
  a.metrics_agent_data.Close();
  a.server_variables.Join();
  a.login_failures.Close();
  a.login_done.Wait();
}

void CloseAnalytics(Analytics& a) {
  // query_log is null when no log was asked for or it could not be opened.
  if (a.query_log) a.query_log->Close();
}

}  // namespace qs::snifferagent

/*
 * Derives the sample-filter settings from the options and checks, before any task starts, that
 * every sketch, queue and filter the analytics will build can be built. ConfigureAnalytics runs
 * this once at start-up; StartAnalytics later rebuilds the same objects and treats a failure there
 * as fatal.
 */
#include "snifferagent/analytics_setup.h"

#include <cmath>

#include "dbagent/digestqueue.h"
#include "format/format.h"
#include "log/log.h"
#include "sketch/primes.h"

namespace qs::snifferagent {

namespace filter = queryagent::filter;

// Copies the filter options across and parses the debug query ids. Only ConfigureAnalytics passes
// a warn callback, so parse warnings are logged once, not on each later call.
filter::ChainSettings ChainSettingsFrom(const opts::Options& o, const std::function<void(const std::string&)>& warn) {
  filter::ChainSettings s;
  s.min_family_time = o.sample_min_family_time;
  s.sample_interval = o.sample_interval;
  s.max_sample_slots = o.max_sample_slots;
  s.sample_rate_limit = o.sample_rate_limit;
  s.audit_pattern = o.query_audit_pattern;
  s.audit_first = o.enable_audit_first_filter;
  s.debug_ids = filter::ParseDebugQueries(o.debug_queries, warn);
  s.whitelist = o.query_whitelist_pattern;
  s.blacklist = o.query_blacklist_pattern;
  return s;
}

namespace {

// Gives errors the shape "<option> <value> cannot be used: <why>", whose prefix the tests match,
// e.g. "max-sample-slots -1 cannot be used".
template <class V>
std::expected<void, core::Error> Refuse(std::string_view option, V value, std::string_view why) {
  return std::unexpected(core::Error(format::Sprintf("%s %v cannot be used: %s", option, value, why)));
}

}  // namespace

// Bounds are compared as doubles so the integer options and the floating-point rate share one
// limit.
std::expected<void, core::Error> CheckAnalyticsSettings(const opts::Options& o) {
  const auto largest = static_cast<double>(sketch::kLargestCapacity);
  if (o.max_sample_slots < 0 || static_cast<double>(o.max_sample_slots) > largest) {
    return Refuse("max-sample-slots", o.max_sample_slots,
                  format::Sprintf("it must be between 0 and %d", sketch::kLargestCapacity));
  }
  if (auto r = dbagent::CheckDigestQueueSettings(
          {.queue_size = o.digest_queue_size, .set_capacity = o.max_query_slots, .obfuscation = o.query_obfuscation});
      !r) {
    return std::unexpected(r.error());
  }
  // The tag-rate detector's sketch holds twice a minute of distinct tags at this rate.
  if (!std::isfinite(o.max_avg_digest_rate) || o.max_avg_digest_rate < 0 ||
      2 * o.max_avg_digest_rate * 60 > largest) {
    return Refuse("max-avg-digest-rate", o.max_avg_digest_rate,
                  format::Sprintf("it must be between 0 and %d", sketch::kLargestCapacity / 120));
  }
  if (o.max_tag_slots < 0 || static_cast<double>(o.max_tag_slots) > largest) {
    return Refuse("max-tag-slots", o.max_tag_slots,
                  format::Sprintf("it must be between 0 and %d", sketch::kLargestCapacity));
  }
  // The chain is built only to see that the patterns compile, then dropped.
  if (auto chain = filter::BuildChain(ChainSettingsFrom(o)); !chain) return std::unexpected(chain.error());
  return {};
}

// The settings are discarded because only the warnings matter here.
void ConfigureAnalytics(const opts::Options& o) {
  (void)ChainSettingsFrom(o, [](const std::string& w) { log::Warnf("%s", w); });
  if (auto r = CheckAnalyticsSettings(o); !r) log::Fatalf("%s", r.error().String());
}

}  // namespace qs::snifferagent

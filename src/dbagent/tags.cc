#include "dbagent/tags.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <random>
#include <unordered_map>
#include <vector>

#include "common/identity.h"
#include "core/digest/tag.h"
#include "core/batch.h"
#include "core/select.h"
#include "core/task.h"
#include "core/telemetry/scrub.h"
#include "core/uuid/uuid.h"
#include "dbagent/bytes.h"
#include "format/format.h"
#include "log/log.h"

namespace qs::dbagent {

namespace {

using core::aggregator::kTypeGauge;

constexpr auto kSendPeriod = std::chrono::seconds(60);
// Tag items (one per query event) taken from the queue between two looks at the ticks.
constexpr std::size_t kTagBurst = 512;
// Tag items let gather between bursts (see core::Gatherer): the metrics task hands them over a
// burst of its own at a time, and this task is woken once per this many in full flow. The
// linger is longer than the metrics task's, so that a wait for the next burst ends with the
// burst rather than with a wake-up of its own; tags are sent once a minute.
constexpr std::size_t kTagGather = 512;
constexpr auto kTagLinger = std::chrono::milliseconds(5);
constexpr std::uint32_t kBudgetStep = (kLastTagBudget - kFirstTagBudget) / 60;

std::uint32_t Seconds(core::WallTime t) {
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

}  // namespace

std::expected<std::unique_ptr<TagRate>, core::Error> TagRate::New(std::uint64_t capacity, std::uint32_t time_threshold,
                                                                 double rate, ratedetector::NowFunc now) {
  const double want = std::max(static_cast<double>(capacity), 2 * rate * time_threshold);
  if (!(want <= static_cast<double>(sketch::kLargestCapacity))) {
    return std::unexpected(core::Error(std::string(sketch::kUnsupportedSize)));
  }
  auto s = sketch::lastseen32p::Sketch::New(static_cast<std::uint64_t>(want));
  if (!s) return std::unexpected(s.error());
  return std::unique_ptr<TagRate>(new TagRate(std::move(*s), time_threshold, ratedetector::Detector(rate, std::move(now))));
}

void TagRate::AddTag(std::string_view name, std::string_view value, core::aggregator::Ts ts) {
  AddTagAt(name, value, ts.Seconds());
}

void TagRate::AddTagAt(std::string_view name, std::string_view value, std::uint32_t t) {
  key_.assign(name).append("=").append(value);
  AddKeyAt(sketch::Crc64(key_), t);
}

std::uint64_t TagRate::TagKey(std::string_view name, std::string_view value) const {
  return sketch::Crc64(value, sketch::Crc64("=", sketch::Crc64(name)));
}

void TagRate::AddKeyAt(std::uint64_t key, std::uint32_t t) {
  const auto a = sketch_.LookupAndUpdate(key, t);
  if (!(a.status == sketch::kDefinitelySeen && static_cast<std::uint32_t>(t - time_threshold_) < a.last)) {
    rate_.Inc(t, 1);
  }
}

void SendTags(const std::vector<apiclient::Query>& records, const SendTagsFunc& send) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto r = send(records);
    if (r) return;
    log::Warnln("can't update tags:", r.error().String());
  }
}

void ProcessTags(const TagQueues& q, TagSettings s) {
  const std::string prefix =
      "agents." + core::telemetry::ScrubMetricNameComponent(common::AgentMetricName) + ".querytag.";
  auto set = sketch::setbyte::Sketch::New(static_cast<std::uint64_t>(std::max<std::int64_t>(s.max_tag_slots, 0)));
  if (!set) {
    log::Warnf("query tags: %s", set.error().String());
    return;
  }
  if (!s.random) {
    auto gen = std::make_shared<std::mt19937_64>(std::random_device{}());
    s.random = [gen] { return std::uniform_real_distribution<double>(0.0, 1.0)(*gen); };
  }
  std::uint32_t budget = kFirstTagBudget;
  auto busy = std::make_shared<std::atomic<bool>>(false);
  core::WallTime next_send = s.now() + kSendPeriod;
  std::map<std::uint64_t, std::vector<QueryTag>> pending;
  std::uint64_t pending_count = 0;
  std::uint64_t definitely = 0, perhaps = 0, never = 0, discarded = 0;
  // The sketch key is the CRC-64 of "<query id>:<name>:<value>". That of "<query id>:<name>:" is
  // kept for the ids and names last seen, so that a tag costs one CRC over its value: no
  // decimal conversion of its id and no joined copy of its text.
  // The value last seen after that prefix is kept with the whole key's CRC as well: the same
  // database, user and origin tags come with every query of a client.
  struct PrefixCrc {
    std::uint64_t id = 0, crc = 0, key = 0;
    std::string name, value;
    bool valid = false, value_valid = false;
  };
  constexpr std::size_t kPrefixSlots = 1024;  // a power of two: the slot is a mask, not a division
  std::vector<PrefixCrc> prefixes(kPrefixSlots);
  // What the name lists say of the names last seen: a workload has few tag names, and asking
  // the lists (ordered sets of strings) costs more than all else a tag over budget costs. The
  // lists are installed before any task runs and never change under it.
  struct NameVerdict {
    std::string name;
    bool allowed = false, valid = false;
  };
  std::array<NameVerdict, 32> verdicts{};
  auto name_slot = [](std::string_view name) {
    std::size_t slot = name.size();
    if (!name.empty()) slot = slot * 31 + static_cast<unsigned char>(name.front()) * 7 + static_cast<unsigned char>(name.back());
    return slot;
  };
  auto name_allowed = [&verdicts](std::string_view name, std::size_t slot) {
    NameVerdict& v = verdicts[slot % verdicts.size()];
    if (!v.valid || !SameBytes(v.name, name)) {
      v.name.assign(name);
      v.allowed = core::digest::TagNameAllowed(name);
      v.valid = true;
    }
    return v.allowed;
  };
  core::aggregator::Sample sample;
  std::vector<QueryTags> burst;
  core::Gatherer<QueryTags> gather(q.tags, kTagBurst, std::min(kTagGather, q.tags.Cap() / 2), kTagLinger);
  for (;;) {
    auto ready = gather.Ready();
    auto tick = core::Recv(q.ticks);
    if (const std::size_t i = core::Select(ready, gather.Linger(), tick); i != 2) {
      if (i == 0 && !ready.HasItems()) return;
      // What gathered, under one lock.
      burst.clear();
      if (gather.Take(burst) == 0) continue;
      for (const QueryTags& item : burst) {
        const std::uint64_t query = item.Query;
        item.ForEach([&](std::string_view name, std::string_view value) {
          const std::size_t slot = name_slot(name);
          if (!name_allowed(name, slot)) return;
          if (pending_count >= budget) {
            ++discarded;
            return;
          }
          PrefixCrc& head = prefixes[((query ^ (slot * 0x9E3779B97F4A7C15ULL)) * 0xBF58476D1CE4E5B9ULL >> 40) % kPrefixSlots];
          if (!head.valid || head.id != query || !SameBytes(head.name, name)) {
            char digits[24];
            char* end = std::to_chars(digits, digits + sizeof digits - 1, query).ptr;
            *end++ = ':';
            const std::uint64_t id_crc = sketch::Crc64(std::string_view(digits, static_cast<std::size_t>(end - digits)));
            head.id = query;
            head.name.assign(name);
            head.crc = sketch::Crc64(":", sketch::Crc64(name, id_crc));
            head.valid = true;
            head.value_valid = false;
          }
          if (!head.value_valid || !SameBytes(head.value, value)) {
            head.value.assign(value);
            head.key = sketch::Crc64(value, head.crc);
            head.value_valid = true;
          }
          switch (set->UpdateCrc(head.key)) {
            case sketch::kDefinitelySeen:
              ++definitely;
              return;
            case sketch::kPerhapsSeen:
              ++perhaps;
              break;
            default:
              ++never;
          }
          pending[query].push_back(QueryTag{query, std::string(name), std::string(value)});
          ++pending_count;
        });
      }
      continue;
    }
    if (!tick.Value()) return;
    const core::WallTime now = s.now();
    if (now > next_send && pending_count > 0) {
      if (!busy->exchange(true)) {
        next_send = now + std::chrono::duration_cast<core::WallClock::duration>(
                              std::chrono::duration<double>(60.0 * (0.9 + s.random() / 5)));
        if (budget < kLastTagBudget) budget += kBudgetStep;
        std::vector<apiclient::Query> records;
        for (auto& [id, list] : pending) {
          if (id == 0) continue;
          apiclient::Query r;
          r.Id = id;
          r.Tags.emplace();
          for (auto& t : list) (*r.Tags)[t.Key].push_back(std::move(t.Value));
          records.push_back(std::move(r));
        }
        pending.clear();
        if (s.report) s.report(records);
        sample.Add(prefix + "new.tput", static_cast<double>(pending_count), kTypeGauge);
        if (s.send && !s.dry_run && !records.empty()) {
          core::Go("sendTags", [records = std::move(records), send = s.send, busy] {
            SendTags(records, send);
            busy->store(false);
          });
        } else {
          busy->store(false);
        }
        pending_count = 0;
      } else {
        sample.Add(prefix + "send_wait.tput", 1, kTypeGauge);
      }
    }
    if (q.samples) {
      const std::pair<const char*, std::uint64_t*> counters[] = {{"sketch.definitely_seen.tput", &definitely},
                                                                 {"sketch.perhaps_seen.tput", &perhaps},
                                                                 {"sketch.never_seen.tput", &never},
                                                                 {"discarded.tput", &discarded}};
      for (auto& [name, v] : counters) {
        if (*v != 0) sample.Add(prefix + name, static_cast<double>(*v), kTypeGauge);
        *v = 0;
      }
      if (!sample.Points.empty()) {
        sample.Host = s.host_id;
        sample.Timestamp = core::aggregator::Ts(Seconds(*tick.Value()));
        (void)q.samples.Put(std::move(sample));
        sample = core::aggregator::Sample();
      }
    }
  }
}

namespace {
std::mutex misfire_mu;
std::uint64_t misfires = 0;
std::optional<core::Clock::time_point> last_misfire_line;
constexpr auto kMisfireLineEvery = std::chrono::seconds(300);
}  // namespace

bool HandleHighTagRate(const std::vector<std::string>& families, bool& tagging, const HighTagRateSettings& s) {
  const std::size_t a = families.size();
  const auto limit = static_cast<std::int64_t>(s.max_avg_digest_rate * 10);
  if (static_cast<std::int64_t>(a) < limit) {
    std::lock_guard lk(misfire_mu);
    ++misfires;
    const auto now = core::Clock::now();
    if (!last_misfire_line || now - *last_misfire_line >= kMisfireLineEvery) {
      last_misfire_line = now;
      log::Printf("tagrate detector misfire: %d < %d tags; misfire number %d", a, limit, misfires);
    } else {
      log::Debugf("tagrate detector misfire: %d < %d tags; misfire number %d", a, limit, misfires);
    }
    return false;
  }
  std::unordered_map<std::string, std::size_t> per_name;
  for (const auto& f : families) ++per_name[f.substr(0, f.find('.'))];
  const auto b = static_cast<std::size_t>(std::floor(std::sqrt(static_cast<double>(a))));
  const std::string metric = "agents." + std::string(common::AgentMetricName) + ".tags.avg_tput";
  auto event = [&](std::string level, std::string message) {
    if (!s.send_event) return;
    apiclient::Event ev;
    ev.Start = Seconds(core::WallClock::now());
    ev.UUID = core::uuid::Rand();
    ev.Host = s.host_id;
    ev.Type = "High Distinct Tag Rate";
    ev.Metric = metric;
    ev.Level = std::move(level);
    ev.Message = std::move(message);
    s.send_event(std::move(ev));
  };
  bool handled = false;
  for (const auto& [name, n] : per_name) {
    if (n <= b) continue;
    handled = true;
    log::Printf("tag %v triggered the Tag Rate detector [%d in %d; %d tag names], blocking", name, n, a,
                per_name.size());
    if (s.hook) s.hook(name, tagging);
    if (tagging) {
      event("info", format::Sprintf("High distinct tag rate detected for %q. Tag metrics disabled for that particular "
                                    "tag.",
                                    name));
    }
  }
  if (handled && tagging) return true;
  if (!handled) {
    log::Warnf("too many tag names [%d names for %d tags], disabling tag metrics", per_name.size(), a);
    tagging = false;
  }
  event("warn", "High distinct tag rate detected. Tag metrics disabled. Please contact Quillstream for support.");
  return true;
}

}  // namespace qs::dbagent

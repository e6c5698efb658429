/*
 * Runs each query event through an ordered chain of filters, each of which takes the Result flags
 * gathered so far and returns them with its own flags added. FilterChain::Check stops at the first
 * DROP, so later filters neither see nor record a dropped event. BuildChain fixes the order, and
 * DropUnsampledFilter comes after every filter that can set SAMPLE, so only sampled events survive
 * it. Several filters keep per-query-id state in lastseen32 sketches keyed by second or minute and
 * change it on every Check, with no locking here.
 */
#include "queryagent/filter/filter.h"

// The MD5 context lives on the stack; the EVP interface would obtain one from the heap on every
// call.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>
#include <re2/re2.h>

#include <charconv>
#include <random>

#include "format/format.h"
#include "log/log.h"
#include "proto/mongo/mongodigest/mongodigest.h"

namespace qs::queryagent::filter {

// Zero prints as "[PASSTHROUGH]"; otherwise the set flags are joined with '|', e.g.
// SAMPLE|IMPORTANT gives "[SAMPLE|IMPORTANT]". TEXTUNCHECKED has no name, so a Result holding only
// it prints "[]".
std::string String(Result r) {
  if (r == 0) return "[PASSTHROUGH]";
  std::string out;
  auto add = [&out](bool on, const char* name) {
    if (!on) return;
    if (!out.empty()) out += '|';
    out += name;
  };
  add(Drop(r), "DROP");
  add(Sample(r), "SAMPLE");
  add(Important(r), "IMPORTANT");
  add(Unimportant(r), "UNIMPORTANT");
  add(Audit(r), "AUDIT");
  add(RateLimited(r), "RATELIMITED");
  return "[" + out + "]";
}

// Resolves a deferred text check: if TEXTUNCHECKED is set it is cleared, TextIsEmpty is asked once
// and an empty text adds UNIMPORTANT. A second call finds the flag gone and asks nothing.
Result Settle(Result r, const Event& e) {
  if ((r & TEXTUNCHECKED) == 0) return r;
  r = static_cast<Result>(r & ~TEXTUNCHECKED);
  return e.TextIsEmpty() ? static_cast<Result>(r | UNIMPORTANT) : r;
}

// r starts at 0 and each filter receives the previous one's result, so flags only accumulate
// unless a filter clears one itself, as LimitFilter does with SAMPLE.
Result FilterChain::Check(core::WallTime now, const Event& e) const {
  Result r = 0;
  for (const auto& f : filters_) {
    r = f->Check(now, e, r);
    if (Drop(r)) break;
  }
  return r;
}

// Drops anything but non-cursor "query" and "execute" actions, and events tagged
// qsopts=sampleexplain. With defer_text_ the text question becomes TEXTUNCHECKED for Settle
// instead of being asked here.
Result EligibleFilter::Check(core::WallTime, const Event& e, Result r) {
  // Read once: each read is a call through the event's interface.
  if (const std::string_view action = e.Action(); (action != "query" && action != "execute") || e.IsCursorOp()) {
    return r | DROP;
  }
  if (defer_text_) {
    r |= TEXTUNCHECKED;
  } else if (e.TextIsEmpty()) {
    r |= UNIMPORTANT;
  }
  for (const auto& t : e.Tags()) {
    if (t.name == "qsopts" && t.value == "sampleexplain") return r | DROP;
  }
  return r;
}

Result LongRunningFilter::Check(core::WallTime, const Event& e, Result r) {
  const double d = static_cast<double>(e.Duration().count()) / 1e9;
  if (d > threshold_) return r | SAMPLE | IMPORTANT;
  if (e.Duration().count() == 0 || e.Duration().count() == 1000) return r | UNIMPORTANT;
  return r;
}

// The id of the text "malformed query" is computed once here rather than per event.
ErrorFilter::ErrorFilter() : malformed_(proto::mongo::mongodigest::QueryID("malformed query")) {}

// An error or any warning always samples; an event carrying the malformed id is dropped when its
// text is empty and sampled otherwise.
Result ErrorFilter::Check(core::WallTime, const Event& e, Result r) {
  if (!e.Error().empty() || e.Warnings() != 0) return r | SAMPLE | IMPORTANT;
  if (e.QueryID() == malformed_) return e.TextIsEmpty() ? (r | DROP) : (r | SAMPLE | IMPORTANT);
  return r;
}

Result DropUnsampledFilter::Check(core::WallTime, const Event&, Result r) { return Sample(r) ? r : (r | DROP); }

// Text counterpart of EligibleFilter's tag check: any event whose text contains "sampleexplain" is
// dropped.
Result DropQuillstreamQueriesFilter::Check(core::WallTime, const Event& e, Result r) {
  if (e.Text().find("sampleexplain") != std::string_view::npos) return r | DROP;
  return r;
}

// The generator sits behind a shared_ptr, so every copy of the returned function draws from one
// stream seeded once; each call yields a value in [0, 1).
RandomFunc DefaultRandom() {
  auto gen = std::make_shared<std::mt19937_64>(std::random_device{}());
  return [gen] { return std::uniform_real_distribution<double>(0.0, 1.0)(*gen); };
}

namespace {
// Whole seconds since the epoch, truncated to 32 bits; the sketches store these values.
std::uint32_t Second(core::WallTime now) {
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
}
}  // namespace

ProbabilityFilter::ProbabilityFilter(double sample_interval_s, lastseen32::Sketch sketch, RandomFunc random)
    : sample_interval_(sample_interval_s), sketch_(std::move(sketch)), random_(std::move(random)) {}

// A run is a stretch of calls sharing one second; run_ counts them, so a cache entry from an
// earlier run never matches. An id met again within its run, or whose sketch entry already holds
// this second, keeps r unchanged. Otherwise the chance of sampling is age / interval: with
// interval 60 and age 15, p is 0.25 and the event is sampled when 1 - random() is at most 0.25; an
// age at or beyond the interval always qualifies. Within the interval, an event Settle marks
// UNIMPORTANT returns unsampled and unrecorded.
Result ProbabilityFilter::Check(core::WallTime now, const Event& e, Result r) {
  const std::uint32_t sec = Second(now);
  const std::uint64_t id = e.QueryID();
  if (sec != run_sec_) {
    run_sec_ = sec;
    ++run_;
  }
  // recorded_ is a small direct-mapped cache: the id's bits are folded and taken modulo its size,
  // and a colliding id simply overwrites the slot.
  Recorded& rec = recorded_[(id ^ (id >> 29)) % recorded_.size()];
  if (rec.run == run_ && rec.id == id) return r;
  const std::uint32_t seen = sketch_.Estimate(id);
  if (seen == sec) return r;
  // Unsigned subtraction, so a stored second later than sec wraps to a large age.
  const std::uint32_t age = sec - seen;
  if (age < sample_interval_) {
    r = Settle(r, e);
    if (Unimportant(r)) return r;
  }
  const double p = static_cast<double>(age) / sample_interval_;
  // At most kPerSecond samples per second; the budget refills on the first qualifying event of a
  // new second.
  if (p >= 1 - random_()) {
    if (rate_limit_time_ != sec) {
      rate_limit_time_ = sec;
      rate_limit_remaining_ = kPerSecond;
    }
    if (rate_limit_remaining_ > 0) {
      --rate_limit_remaining_;
      r |= SAMPLE;
    }
  }
  // Both the sketch and the cache are updated whether or not SAMPLE was set.
  sketch_.Record(id, sec);
  rec = {id, run_};
  return r;
}

// A limit of zero or less yields a DummyFilter; limits above UINT32_MAX fail because the sketch
// stores 32-bit values.
std::expected<std::unique_ptr<Filter>, core::Error> LimitFilter::New(std::int64_t n) {
  if (n <= 0) return std::make_unique<DummyFilter>();
  if (n > static_cast<std::int64_t>(UINT32_MAX)) return std::unexpected(core::Error(std::string(sketch::kUnsupportedSize)));
  auto s = lastseen32::Sketch::New(static_cast<std::uint64_t>(n));
  if (!s) return std::unexpected(s.error());
  return std::make_unique<LimitFilter>(static_cast<std::uint32_t>(n), std::move(*s));
}

LimitFilter::LimitFilter(std::uint32_t n, lastseen32::Sketch sampled)
    : sampled_(std::move(sampled)), remaining_(n), audited_remaining_(n), max_(n) {}

// Only SAMPLE|IMPORTANT events count. The budget is per minute (second / 60), with separate
// budgets for audited and other events; counter is bound before the reset, so the decrement below
// draws on the fresh budget. Non-audited events are also held to one sample per query id per
// minute through sampled_, which stores the minute; a refusal clears SAMPLE and sets RATELIMITED.
Result LimitFilter::Check(core::WallTime now, const Event& e, Result r) {
  if (!Sample(r) || !Important(r)) return r;
  const std::uint32_t m = Second(now) / 60;
  std::uint32_t& counter = Audit(r) ? audited_remaining_ : remaining_;
  if (m != last_) {
    last_ = m;
    remaining_ = max_;
    audited_remaining_ = max_;
  } else if (counter == 0) {
    log::Debugf("rate limiting sample for %016x/%s", e.QueryID(), e.Action());
    return static_cast<Result>((r & ~SAMPLE) | RATELIMITED);
  }
  if (Audit(r)) {
    --counter;
    return r;
  }
  if (sampled_.Estimate(e.QueryID()) == last_) return static_cast<Result>((r & ~SAMPLE) | RATELIMITED);
  sampled_.Record(e.QueryID(), last_);
  --counter;
  return r;
}

// Keeps RE2 out of the header; RE2::Quiet stops compile errors from being logged, and they are
// read from ok() and error() instead.
struct Pattern::Impl {
  explicit Impl(const std::string& text) : re(text, RE2::Quiet) {}
  RE2 re;
};

Pattern::Pattern(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Pattern::~Pattern() = default;

std::expected<std::shared_ptr<const Pattern>, std::string> Pattern::Compile(const std::string& text) {
  auto impl = std::make_unique<Impl>(text);
  if (!impl->re.ok()) return std::unexpected(impl->re.error());
  return std::shared_ptr<const Pattern>(new Pattern(std::move(impl)));
}

// A partial match: the pattern may match anywhere in the text unless it is anchored.
bool Pattern::Matches(std::string_view text) const {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), impl_->re);
}

std::expected<std::unique_ptr<AuditFilter>, core::Error> AuditFilter::New(const std::string& pattern) {
  auto p = Pattern::Compile(pattern);
  if (!p) return std::unexpected(core::Error("Invalid audit pattern: " + p.error()));
  auto s = lastseen32::Sketch::New(128);
  return std::unique_ptr<AuditFilter>(new AuditFilter(std::move(*p), std::move(*s)));
}

AuditFilter::AuditFilter(std::shared_ptr<const Pattern> p, lastseen32::Sketch sampled)
    : sampled_(std::move(sampled)), pattern_(std::move(p)) {}

// Once an id has matched, it stays in audited_ and later events of that id are audited without
// matching the pattern again. Each id is sampled at most once per second: a second sighting in the
// same second gets AUDIT|RATELIMITED without SAMPLE.
Result AuditFilter::Check(core::WallTime now, const Event& e, Result r) {
  const std::uint64_t id = e.QueryID();
  bool audited = audited_.contains(id);
  if (!audited && pattern_->Matches(e.Text())) {
    audited_.insert(id);
    audited = true;
  }
  if (!audited) return r;
  const std::uint32_t sec = Second(now);
  if (sampled_.Estimate(id) >= sec) return r | AUDIT | RATELIMITED;
  sampled_.Record(id, sec);
  return r | SAMPLE | AUDIT;
}

// Hashes the id as eight big-endian bytes followed by the user's bytes and keeps the digest's
// first eight bytes as a big-endian integer, giving one key per (query id, user) pair.
std::uint64_t AuditFirst::Key(std::uint64_t query_id, std::string_view user) {
  unsigned char id[8];
  for (int i = 0; i < 8; ++i) id[i] = static_cast<unsigned char>(query_id >> (56 - 8 * i));
  MD5_CTX ctx;
  MD5_Init(&ctx);
  MD5_Update(&ctx, id, sizeof id);
  MD5_Update(&ctx, user.data(), user.size());
  unsigned char md[MD5_DIGEST_LENGTH];
  MD5_Final(md, &ctx);
  std::uint64_t k = 0;
  for (int i = 0; i < 8; ++i) k = (k << 8) | md[i];
  return k;
}

// Exchange stores the current second at every sighting and returns the previous one, so a pair
// seen at least once an hour is sampled only when the stored second is 3600 or more seconds old.
// The cast keeps the difference in unsigned 32-bit arithmetic.
Result AuditFirst::Check(core::WallTime now, const Event& e, Result r) {
  const std::uint32_t sec = Second(now);
  const std::uint32_t seen = sketch_.Exchange(Key(e.QueryID(), e.User()), sec);
  if (static_cast<std::uint32_t>(sec - seen) < 3600) return r;
  return r | SAMPLE | AUDIT;
}

// The ids come from ParseDebugQueries; a listed id is always sampled and important.
Result DebugQueriesFilter::Check(core::WallTime, const Event& e, Result r) {
  if (ids_.contains(e.QueryID())) return r | SAMPLE | IMPORTANT;
  return r;
}

std::expected<std::unique_ptr<PatternFilter>, core::Error> PatternFilter::New(const std::string& whitelist,
                                                                              const std::string& blacklist) {
  std::shared_ptr<const Pattern> w, b;
  if (!whitelist.empty()) {
    auto p = Pattern::Compile(whitelist);
    if (!p) return std::unexpected(core::Error("Invalid whitelist pattern: " + p.error()));
    w = std::move(*p);
  }
  if (!blacklist.empty()) {
    auto p = Pattern::Compile(blacklist);
    if (!p) return std::unexpected(core::Error("Invalid blacklist pattern: " + p.error()));
    b = std::move(*p);
  }
  return std::unique_ptr<PatternFilter>(new PatternFilter(std::move(w), std::move(b)));
}

// The blacklist is tried first; when a whitelist is set, text it does not match is also dropped.
Result PatternFilter::Check(core::WallTime, const Event& e, Result r) {
  const std::string_view text = e.Text();
  if (blacklist_ && blacklist_->Matches(text)) return r | DROP;
  if (whitelist_ && !whitelist_->Matches(text)) return r | DROP;
  return r;
}

namespace {
std::string_view Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}
}  // namespace

// Pieces are split at spaces and trimmed, and empty pieces are skipped. A piece is read as nonzero
// decimal first, so "1234567890123456" is taken as decimal. Otherwise it must be exactly 16
// hexadecimal digits and nonzero: "00000000000000ff" gives 255, while "ff" is reported as not 16
// digits. Bad pieces go to warn, when one is given, and are skipped.
std::unordered_set<std::uint64_t> ParseDebugQueries(std::string_view option,
                                                    const std::function<void(const std::string&)>& warn) {
  std::unordered_set<std::uint64_t> ids;
  std::size_t start = 0;
  // The <= bound lets the last piece, which ends at the string's end and not at a space, be read
  // too.
  while (start <= option.size()) {
    std::size_t sp = option.find(' ', start);
    if (sp == std::string_view::npos) sp = option.size();
    const std::string_view piece = Trim(option.substr(start, sp - start));
    start = sp + 1;
    if (piece.empty()) continue;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v, 10);
    if (ec == std::errc() && p == piece.data() + piece.size() && v != 0) {
      ids.insert(v);
      continue;
    }
    std::string err;
    v = 0;
    auto [ph, ech] = std::from_chars(piece.data(), piece.data() + piece.size(), v, 16);
    if (ech == std::errc::result_out_of_range) {
      err = "parsing \"" + std::string(piece) + "\": value out of range";
    } else if (ech != std::errc() || ph != piece.data() + piece.size()) {
      err = "parsing \"" + std::string(piece) + "\": invalid syntax";
    } else if (piece.size() != 16) {
      err = "not 16 hexadecimal digits";
    } else if (v == 0) {
      err = "query id 0";
    }
    if (err.empty()) {
      ids.insert(v);
    } else if (warn) {
      warn(format::Sprintf("debugQueries(%s) parsing error for [%s]: %v", option, piece, err));
    }
  }
  return ids;
}

// Each optional filter is added only when its setting enables it, for example probability sampling
// needs an interval of at least 1 and a positive slot count. Sketch errors are wrapped with the
// setting's name, and audit-first clamps negative slot counts to 0.
std::expected<FilterChain, core::Error> BuildChain(const ChainSettings& s, RandomFunc random) {
  FilterChain c;
  c.Append(std::make_unique<EligibleFilter>());
  if (s.min_family_time > 0) c.Append(std::make_unique<LongRunningFilter>(s.min_family_time));
  if (s.sample_interval >= 1 && s.max_sample_slots > 0) {
    auto sk = lastseen32::Sketch::New(static_cast<std::uint64_t>(s.max_sample_slots));
    if (!sk) return std::unexpected(sk.error().Wrapped("max-sample-slots: " + sk.error().String()));
    c.Append(std::make_unique<ProbabilityFilter>(s.sample_interval, std::move(*sk), std::move(random)));
  }
  c.Append(std::make_unique<ErrorFilter>());
  if (s.sample_rate_limit > 0) {
    auto lf = LimitFilter::New(s.sample_rate_limit);
    if (!lf) return std::unexpected(lf.error().Wrapped("sample-rate-limit: " + lf.error().String()));
    c.Append(std::move(*lf));
  }
  if (!s.audit_pattern.empty()) {
    auto af = AuditFilter::New(s.audit_pattern);
    if (!af) return std::unexpected(af.error());
    c.Append(std::move(*af));
  }
  if (s.audit_first) {
    auto sk = lastseen32::Sketch::New(static_cast<std::uint64_t>(std::max<std::int64_t>(s.max_sample_slots, 0)));
    if (!sk) return std::unexpected(sk.error().Wrapped("max-sample-slots: " + sk.error().String()));
    c.Append(std::make_unique<AuditFirst>(std::move(*sk)));
  }
  if (!s.debug_ids.empty()) c.Append(std::make_unique<DebugQueriesFilter>(s.debug_ids));
  c.Append(std::make_unique<DropUnsampledFilter>());
  c.Append(std::make_unique<DropQuillstreamQueriesFilter>());
  if (!s.whitelist.empty() || !s.blacklist.empty()) {
    auto pf = PatternFilter::New(s.whitelist, s.blacklist);
    if (!pf) return std::unexpected(pf.error());
    c.Append(std::move(*pf));
  }
  return c;
}

}  // namespace qs::queryagent::filter

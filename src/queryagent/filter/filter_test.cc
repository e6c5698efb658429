/*
 * Unit tests for the sample filters: the Result bit helpers and their String form, each filter
 * alone with a fake event and a fixed clock, chains built by hand and by BuildChain, and the
 * parsing of the debug-queries option. Times are whole seconds from At, counted from kT, and
 * random draws are injected so every decision repeats. Two tests compare paths that must agree: a
 * chain that defers the text check against one that checks eagerly, and the probability filter
 * against a plain model that reads its own sketch every time.
 */
#include "queryagent/filter/filter.h"

#include <gtest/gtest.h>

#include <random>

#include "queryagent/filter/fake_event.h"

namespace qs::queryagent::filter {
namespace {

using namespace std::chrono_literals;

// The cases pin the bit rules. 0x08 alone prints "[]" because AUDIT needs both 0x04 and 0x08. 0x24
// prints only "[IMPORTANT]" because Unimportant is false once IMPORTANT is set. Only 0 prints
// "[PASSTHROUGH]".
TEST(ResultTest, String) {
  const std::pair<Result, const char*> cases[] = {
      {0, "[PASSTHROUGH]"},      {0x0e, "[SAMPLE|IMPORTANT|AUDIT]"}, {0x08, "[]"},
      {0x24, "[IMPORTANT]"},     {0x20, "[UNIMPORTANT]"},             {0x13, "[DROP|SAMPLE|RATELIMITED]"},
  };
  for (const auto& [r, want] : cases) EXPECT_EQ(String(r), want) << int(r);
}

// Each case runs through one chain, which stops at the first result holding DROP, so later filters
// never see an event an earlier one dropped; bits set before the drop stay in the result.
TEST(ChainTest, TheseFiltersDecideAsDocumented) {
  FilterChain chain;
  chain.Append(std::make_unique<EligibleFilter>());
  chain.Append(std::make_unique<LongRunningFilter>(1.0));
  chain.Append(std::make_unique<ErrorFilter>());
  chain.Append(std::make_unique<DropUnsampledFilter>());
  chain.Append(std::make_unique<DropQuillstreamQueriesFilter>());
  struct Case {
    const char* name;
    void (*set)(FakeEvent&);
    Result want;
  };
  // The cursor case also carries an error, yet it ends as a bare DROP, so ErrorFilter never saw
  // it. EligibleFilter is the only filter ahead of LongRunningFilter, so it is what gives the 2 s
  // tagged probe a bare DROP. The probe found only by its text is first sampled as slow and gains
  // DROP from the last filter, keeping SAMPLE|IMPORTANT.
  const Case cases[] = {
      {"plain fast query is dropped unsampled", [](FakeEvent&) {}, DROP},
      {"cursor operation dropped first", [](FakeEvent& e) { e.cursorOp = true; e.error = "43"; }, DROP},
      {"fetch is not eligible", [](FakeEvent& e) { e.action = "fetch"; e.duration = 2s; }, DROP},
      {"2-second query sampled as important", [](FakeEvent& e) { e.duration = 2s; }, SAMPLE | IMPORTANT},
      {"1 µs query is unimportant, then dropped", [](FakeEvent& e) { e.duration = 1us; }, UNIMPORTANT | DROP},
      {"error sampled as important", [](FakeEvent& e) { e.error = "11000"; }, SAMPLE | IMPORTANT},
      {"warning sampled as important", [](FakeEvent& e) { e.warnings = 1; }, SAMPLE | IMPORTANT},
      {"tagged sampleexplain never sampled",
       [](FakeEvent& e) {
         e.duration = 2s;
         e.tags = {{"qsopts", "sampleexplain"}};
       },
       DROP},
      {"own explain probe by its text",
       [](FakeEvent& e) {
         e.duration = 2s;
         e.text = "{\"comment\":\"sampleexplain\"}";
       },
       SAMPLE | IMPORTANT | DROP},
  };
  for (const Case& c : cases) {
    FakeEvent e;
    // Every case starts from a non-empty find at 10 ms, under the 1 s threshold, so only what set
    // changes can get it sampled.
    e.text = "{\"find\":\"x\"}";
    e.duration = 10ms;
    c.set(e);
    // Comparing String forms makes a failure print predicate names; these cases pass the default
    // WallTime as the clock.
    EXPECT_EQ(String(chain.Check({}, e)), String(c.want)) << c.name;
  }
}


core::WallTime At(std::int64_t sec) { return core::WallTime(std::chrono::seconds(sec)); }

// 1,800,000,000 is 30,000,000 × 60, so kT + 60 is the first second of the next minute, which the
// limit steps rely on; it is also below 2^32, so casting these times to uint32 is exact.
constexpr std::int64_t kT = 1'800'000'000;  // a whole minute

// The result of Sketch::New is dereferenced unchecked, so this is only called with capacities the
// sketch accepts.
lastseen32::Sketch NewSketch(std::uint64_t n) { return std::move(*lastseen32::Sketch::New(n)); }

// Whether a text is empty can cost a walk of the request document: the chain only finds out
// when the probability filter needs it, and decides exactly as when it always looked.
TEST(ChainTest, TextLookedAtOnlyWhenNeededWithTheSameDecisions) {
  // Builds the same seven-filter chain twice, differing only in defer_text; each chain has its own
  // generator seeded with 12345, so both see one draw sequence as long as they draw at the same
  // events.
  auto chain = [](bool defer) {
    FilterChain c;
    c.Append(std::make_unique<EligibleFilter>(defer));
    c.Append(std::make_unique<LongRunningFilter>(1.0));
    auto gen = std::make_shared<std::uint64_t>(12345);
    c.Append(std::make_unique<ProbabilityFilter>(30, NewSketch(64), [gen] {
      *gen = *gen * 6364136223846793005ULL + 1442695040888963407ULL;
      // A 64-bit linear congruential step; the top 53 bits over 2^53 give a double in [0, 1).
      return static_cast<double>(*gen >> 11) / 9007199254740992.0;
    }));
    c.Append(std::make_unique<ErrorFilter>());
    c.Append(std::move(*LimitFilter::New(3)));
    c.Append(std::make_unique<DropUnsampledFilter>());
    c.Append(std::make_unique<DropQuillstreamQueriesFilter>());
    return c;
  };
  const FilterChain eager = chain(false), deferred = chain(true);
  int eager_checks = 0, deferred_checks = 0, sampled = 0, unimportant = 0;
  // 20000 events over 17 families: every third text empty, every fifth at 1 µs, some errors and
  // fetches. The clock moves one second every 200 events, about 100 seconds in all.
  for (std::int64_t i = 0; i < 20000; ++i) {
    FakeEvent e;
    e.queryID = 1 + static_cast<std::uint64_t>(i % 17);
    e.text = i % 3 == 0 ? "" : "{\"find\":\"x\"}";
    e.duration = i % 5 == 0 ? 1us : 10ms;
    if (i % 97 == 0) e.error = "2";
    if (i % 89 == 0) e.action = "fetch";
    const core::WallTime now = At(kT + i / 200);
    const Result a = eager.Check(now, e);
    // The fake event's textChecks counter is read and zeroed after each chain, so the two totals
    // stay separate.
    eager_checks += std::exchange(e.textChecks, 0);
    const Result unsettled = deferred.Check(now, e);
    deferred_checks += std::exchange(e.textChecks, 0);
    // Only the deferred result may still hold TEXTUNCHECKED, so it is settled before the
    // bit-for-bit comparison; the String comparison comes first so a failure reads as predicate
    // names.
    const Result b = Settle(unsettled, e);
    ASSERT_EQ(String(a), String(b)) << i;
    ASSERT_EQ(a, b) << i;
    sampled += Sample(a) ? 1 : 0;
    unimportant += Unimportant(a) ? 1 : 0;
  }
  EXPECT_GT(sampled, 50);
  EXPECT_GT(unimportant, 1000);
  // The eager chain looks at nearly every event's text, while the deferred chain must look at
  // fewer than a quarter as many.
  EXPECT_GE(eager_checks, 19000);
  EXPECT_LT(deferred_checks * 4, eager_checks) << deferred_checks;
}

TEST(ProbabilityFilterTest, NewFamiliesAtMostFiveASecondAndDecay) {
  double u = 0.5;
  // Every draw returns u, which the test sets before the checks that draw.
  ProbabilityFilter f(360, NewSketch(100), [&] { return u; });
  FakeEvent e;
  // Six new ids in one second: five samples.
  int sampled = 0;
  // Six families never seen before are each old enough for a certain sample, so only the
  // per-second budget of kPerSecond = 5 refuses the sixth.
  for (std::uint64_t id = 1; id <= 6; ++id) {
    e.queryID = id;
    sampled += Sample(f.Check(At(kT), e, 0)) ? 1 : 0;
  }
  EXPECT_EQ(sampled, 5);
  e.queryID = 1;
  // A family already seen in the current second comes back unchanged, with no draw.
  EXPECT_EQ(f.Check(At(kT), e, 0), 0) << "a second event of the id in the same second";
  // 90 s later the chance is a quarter: the draw decides.
  u = 0.7;
  // Age 90 of 360 gives 0.25 against 1 − 0.7 = 0.3, so no sample. The check still records kT+90,
  // so at kT+180 the age is again 90, and 0.25 clears 1 − 0.8 = 0.2.
  EXPECT_FALSE(Sample(f.Check(At(kT + 90), e, 0))) << "age 90 s: 0.25 < 1 - 0.7";
  u = 0.8;
  EXPECT_TRUE(Sample(f.Check(At(kT + 180), e, 0))) << "age 90 s: 0.25 >= 1 - 0.8";
  // Unimportant: not even considered until the interval has passed (and the sketch stays).
  u = 0.999;
  // With UNIMPORTANT in and an age under the interval, the filter returns without recording, so
  // last-seen stays kT+180. Ages 1 and 359 are refused; age 360 gives 360/360 = 1 ≥ 0.001, a
  // sample.
  EXPECT_EQ(f.Check(At(kT + 181), e, UNIMPORTANT), UNIMPORTANT);
  EXPECT_EQ(f.Check(At(kT + 180 + 359), e, UNIMPORTANT), UNIMPORTANT);
  EXPECT_EQ(f.Check(At(kT + 180 + 360), e, UNIMPORTANT), UNIMPORTANT | SAMPLE);
}

// The filter answers a family seen again within its second without reading the sketch; its
// decisions must be those of the sketch alone, here a plain model of the filter over a sketch of
// its own, with the clock moving on, standing still and stepping back, ids that collide in a
// small sketch, and important and unimportant events.
TEST(ProbabilityFilterTest, SameDecisionsAsTheSketchAlone) {
  // One seeded generator fills a fixed table of draws and another drives the events, so a failure
  // repeats; the filter and the model both read the table through next_u.
  std::mt19937_64 draws(7), gen(11);
  std::vector<double> us(200000);
  for (double& u : us) u = std::uniform_real_distribution<double>(0.0, 1.0)(draws);
  std::size_t next_u = 0;
  constexpr double kInterval = 20;
  // Filter and model get sketches of the same capacity and receive the same records.
  ProbabilityFilter f(kInterval, NewSketch(40), [&] { return us[next_u++ % us.size()]; });
  // The model: the sketch's own answer every time.
  lastseen32::Sketch model = NewSketch(40);
  std::uint32_t model_time = 0, model_left = 0;
  // Equal second: r untouched, no draw, no record. Below the interval, a settled unimportant
  // result returns unrecorded. Otherwise one draw decides, the per-second budget resets whenever
  // the second differs (also backwards), and the family is recorded.
  auto check_model = [&](std::uint32_t sec, const FakeEvent& e, Result r) -> Result {
    const std::uint32_t seen = model.Estimate(e.queryID);
    if (seen == sec) return r;
    // If the clock has stepped back behind the recorded second, this unsigned difference wraps to
    // a very large age, which is never below the interval.
    const std::uint32_t age = sec - seen;
    if (age < kInterval) {
      r = Settle(r, e);
      if (Unimportant(r)) return r;
    }
    // Example: age 5 with interval 20 gives 0.25, so a draw samples only when it is at least 0.75.
    if (static_cast<double>(age) / kInterval >= 1 - us[next_u++ % us.size()]) {
      if (model_time != sec) {
        model_time = sec;
        model_left = ProbabilityFilter::kPerSecond;
      }
      if (model_left > 0) {
        --model_left;
        r |= SAMPLE;
      }
    }
    model.Record(e.queryID, sec);
    return r;
  };
  std::int64_t t = kT;
  FakeEvent e;
  int sampled = 0;
  for (int i = 0; i < 60000; ++i) {
    const std::uint64_t roll = gen() % 1000;
    // About 0.4% of events move the clock 1–30 s forward, at times past the 20 s interval, and
    // 0.1% move it 1–3 s back; half the events use 8 ids and half use 300.
    if (roll < 4) t += 1 + static_cast<std::int64_t>(gen() % 30);  // on, sometimes past the interval
    if (roll == 4) t -= 1 + static_cast<std::int64_t>(gen() % 3);  // the clock steps back
    e.queryID = 1 + gen() % (roll < 500 ? 8 : 300);
    e.text = gen() % 4 == 0 ? "" : "{}";
    const Result in = gen() % 3 == 0 ? UNIMPORTANT : Result{0};
    const std::size_t u_before = next_u;
    const Result got = f.Check(At(t), e, in);
    const std::size_t u_after = next_u;
    // Rewinding makes the model read the same numbers; the assertion after the result checks that
    // the filter drew exactly as many numbers as the model.
    next_u = u_before;  // the model draws the same numbers
    const Result want = check_model(static_cast<std::uint32_t>(t), e, in);
    ASSERT_EQ(got, want) << "event " << i << " id " << e.queryID << " at " << t;
    ASSERT_EQ(next_u, u_after) << "event " << i;
    sampled += Sample(got) ? 1 : 0;
  }
  EXPECT_GT(sampled, 200);
}

TEST(LimitFilterTest, BudgetPerMinuteAndPerFamily) {
  // A budget of two important samples a minute.
  auto made = LimitFilter::New(2);
  ASSERT_TRUE(made);
  Filter& f = **made;
  FakeEvent e;
  const Result important = SAMPLE | IMPORTANT;
  struct Step {
    std::int64_t at;
    std::uint64_t id;
    Result in, want;
  };
  // Id 1 again in the same minute loses SAMPLE and gains RATELIMITED, and id 3 is the third. Id 5
  // passes audited twice in one minute, so the per-family rule did not refuse it, and id 6 is the
  // third audited sample. At kT+60 both budget and families reset: id 1 passes again and id 2, the
  // third, is refused.
  const Step steps[] = {
      {kT, 1, important, important},
      {kT + 1, 1, important, IMPORTANT | RATELIMITED},  // same family, same minute
      {kT + 2, 2, important, important},
      {kT + 3, 3, important, IMPORTANT | RATELIMITED},  // third in the minute
      {kT + 4, 4, SAMPLE, SAMPLE},                      // not important: not counted
      {kT + 5, 5, SAMPLE | AUDIT, SAMPLE | AUDIT},      // audited: a budget of its own
      {kT + 6, 5, SAMPLE | AUDIT, SAMPLE | AUDIT},
      {kT + 7, 6, SAMPLE | AUDIT, AUDIT | RATELIMITED},
      {kT + 60, 3, important, important},  // a new minute restores the budget
      {kT + 61, 1, important, important},
      {kT + 62, 2, important, IMPORTANT | RATELIMITED},
  };
  for (const Step& s : steps) {
    e.queryID = s.id;
    EXPECT_EQ(String(f.Check(At(s.at), e, s.in)), String(s.want)) << s.at - kT << " id " << s.id;
  }
  auto off = LimitFilter::New(0);
  ASSERT_TRUE(off);
  // A budget of 0 gives a filter that returns its input unchanged.
  EXPECT_EQ((*off)->Check(At(kT), e, important), important);
  EXPECT_FALSE(LimitFilter::New(2'000'000)) << "no sketch for that budget";
}

TEST(AuditFilterTest, SampledAtMostOnceASecond) {
  auto f = AuditFilter::New("secret");
  ASSERT_TRUE(f);
  FakeEvent e;
  e.text = "{\"find\":\"secret\"}";
  // The pattern "secret" matches anywhere in this text.
  EXPECT_EQ(String((*f)->Check(At(kT), e, 0)), "[SAMPLE|IMPORTANT|AUDIT]");
  // The same id again in the same second: SAMPLE is removed, RATELIMITED added, IMPORTANT|AUDIT
  // kept.
  EXPECT_EQ(String((*f)->Check(At(kT), e, 0)), "[IMPORTANT|AUDIT|RATELIMITED]");
  e.text = "other text";  // the id is known to match: its text is not asked for again
  EXPECT_EQ(String((*f)->Check(At(kT + 1), e, 0)), "[SAMPLE|IMPORTANT|AUDIT]");
  e.queryID = 2;
  // Id 2 was never matched, and its text now misses the pattern.
  EXPECT_EQ((*f)->Check(At(kT + 1), e, 0), 0);
  auto bad = AuditFilter::New("(unclosed");
  ASSERT_FALSE(bad);
  // The error is the prefix followed by RE2's own message; RE2 has no back-references, so "(a)\1"
  // does not compile.
  EXPECT_TRUE(bad.error().String().starts_with("Invalid audit pattern: missing )")) << bad.error().String();
  EXPECT_FALSE(AuditFilter::New("(a)\\1")) << "back-references are refused";
}

TEST(AuditFirstTest, FirstOfEachQueryAndUserInAnHour) {
  AuditFirst f(NewSketch(100));
  FakeEvent e;
  e.user = "alice";
  const struct {
    std::int64_t at;
    std::uint64_t id;
    const char* user;
    bool audited;
  } steps[] = {
      {kT, 1, "alice", true}, {kT + 10, 1, "alice", false}, {kT + 11, 1, "bob", true},
      {kT + 12, 2, "alice", true}, {kT + 10 + 3599, 1, "alice", false}, {kT + 10 + 3599 + 3600, 1, "alice", true},
  };
  // These results need every occurrence, audited or not, to move the pair's last-seen time.
  // kT+10+3599 is refused although it is over an hour after the audit at kT; 3600 s after it the
  // pair is audited again. Bob and id 2 are separate keys.
  for (const auto& s : steps) {
    e.queryID = s.id;
    e.user = s.user;
    EXPECT_EQ(f.Check(At(s.at), e, 0), s.audited ? Result(SAMPLE | AUDIT) : Result(0)) << s.at - kT << " " << s.user;
  }
  // MD5 of 00 00 00 00 00 00 00 01 followed by "alice", first 8 bytes big-endian.
  EXPECT_NE(AuditFirst::Key(1, "alice"), AuditFirst::Key(1, "bob"));
}

TEST(DebugQueriesTest, Parsing) {
  struct Case {
    const char* option;
    std::unordered_set<std::uint64_t> ids;
    std::vector<std::string> warnings;
  };
  // Per these cases, "ff" is neither form; "0" is refused and reported with the hex message;
  // sixteen zeros are refused as id 0. A comma is not a separator, runs of spaces are, and good
  // pieces are kept beside reported ones. Each warning names both the whole option and the piece.
  const Case cases[] = {
      {"00000000000000ff", {255}, {}},
      {"255", {255}, {}},
      {"0000000000000255", {255}, {}},  // 16 decimal digits read as decimal
      {"ff", {}, {"debugQueries(ff) parsing error for [ff]: not 16 hexadecimal digits"}},
      {"123 00000000000000ff zz",
       {123, 255},
       {"debugQueries(123 00000000000000ff zz) parsing error for [zz]: parsing \"zz\": invalid syntax"}},
      {"1,2", {}, {"debugQueries(1,2) parsing error for [1,2]: parsing \"1,2\": invalid syntax"}},
      {"  7   8 ", {7, 8}, {}},
      {"0", {}, {"debugQueries(0) parsing error for [0]: not 16 hexadecimal digits"}},
      {"0000000000000000", {}, {"debugQueries(0000000000000000) parsing error for [0000000000000000]: query id 0"}},
      {"", {}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> warnings;
    EXPECT_EQ(ParseDebugQueries(c.option, [&](const std::string& w) { warnings.push_back(w); }), c.ids) << c.option;
    EXPECT_EQ(warnings, c.warnings) << c.option;
  }
  DebugQueriesFilter f({255});
  FakeEvent e;
  e.queryID = 255;
  // Only listed ids are changed.
  EXPECT_EQ(f.Check(At(kT), e, 0), SAMPLE | IMPORTANT);
  e.queryID = 256;
  EXPECT_EQ(f.Check(At(kT), e, 0), 0);
}

TEST(PatternFilterTest, DenyWinsAndErrorsNameTheirPattern) {
  struct Case {
    const char* white;
    const char* black;
    const char* text;
    Result want;
  };
  // An empty whitelist lets all text through; a non-empty one drops text it misses; a blacklist
  // match drops even whitelisted text; a pass leaves 0.
  const Case cases[] = {
      {"orders", "secret", "find orders secret", DROP},
      {"orders", "", "find users", DROP},
      {"orders", "", "find orders", 0},
      {"", "secret", "find orders", 0},
      {"^find", "", "xx find", DROP},  // anchors mean what they say; otherwise unanchored
  };
  for (const Case& c : cases) {
    auto f = PatternFilter::New(c.white, c.black);
    ASSERT_TRUE(f);
    FakeEvent e;
    e.text = c.text;
    EXPECT_EQ((*f)->Check(At(kT), e, 0), c.want) << c.white << " / " << c.black << " / " << c.text;
  }
  auto w = PatternFilter::New("[", "");
  ASSERT_FALSE(w);
  // The prefix names which of the two patterns failed, before RE2's message.
  EXPECT_TRUE(w.error().String().starts_with("Invalid whitelist pattern: missing ]")) << w.error().String();
  auto b = PatternFilter::New("ok", "a**");
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().String().starts_with("Invalid blacklist pattern: ")) << b.error().String();
}

TEST(BuildChainTest, TheFullChain) {
  ChainSettings s;
  s.audit_pattern = "audited";
  s.audit_first = true;
  s.debug_ids = {99};
  s.whitelist = "find";
  // The draw is always 0.0, so 1 − u = 1, and the probability filter samples a family only once
  // its age reaches the interval.
  auto c = BuildChain(s, [] { return 0.0; });
  ASSERT_TRUE(c);
  // Every optional filter is on here, giving 11 filters.
  EXPECT_EQ(c->Size(), 11u);
  FakeEvent e;
  e.text = "{\"find\":\"x\"} audited";
  e.duration = 10ms;
  // The audit filter samples; the second event in that second is rate limited, then dropped.
  e.queryID = 7;
  EXPECT_TRUE(Sample(c->Check(At(kT), e)));
  // This second event in the same second is rate limited by the audit filter; nothing samples it,
  // so DropUnsampledFilter adds DROP.
  EXPECT_EQ(String(c->Check(At(kT), e)), "[DROP|IMPORTANT|AUDIT|RATELIMITED]");
  e.queryID = 99;
  e.text = "{\"find\":\"y\"}";
  EXPECT_TRUE(Sample(c->Check(At(kT), e))) << "a debug query";
  e.text = "{\"update\":\"y\"}";
  // Even a debug id is dropped when its text misses the "find" whitelist.
  EXPECT_TRUE(Drop(c->Check(At(kT + 1), e))) << "outside the whitelist";

  ChainSettings minimal;
  // Zero for family time, interval and rate limit switches those filters off, and with nothing
  // else configured 4 remain.
  minimal.min_family_time = 0;
  minimal.sample_interval = 0;
  minimal.sample_rate_limit = 0;
  auto m = BuildChain(minimal);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Size(), 4u);

  ChainSettings too_big;
  too_big.max_sample_slots = 1'048'589;
  auto t = BuildChain(too_big);
  ASSERT_FALSE(t);
  // A capacity the sketch refuses fails the whole build, and the error names the option.
  EXPECT_EQ(t.error().String(), "max-sample-slots: NewSketch unsupported size");
  ChainSettings bad;
  bad.blacklist = "(";
  EXPECT_TRUE(BuildChain(bad).error().String().starts_with("Invalid blacklist pattern: "));
}

}  // namespace
}  // namespace qs::queryagent::filter

#include "queryagent/filter/filter.h"

#include <gtest/gtest.h>

#include "queryagent/filter/fake_event.h"

namespace qs::queryagent::filter {
namespace {

using namespace std::chrono_literals;

TEST(ResultTest, String) {
  const std::pair<Result, const char*> cases[] = {
      {0, "[PASSTHROUGH]"},      {0x0e, "[SAMPLE|IMPORTANT|AUDIT]"}, {0x08, "[]"},
      {0x24, "[IMPORTANT]"},     {0x20, "[UNIMPORTANT]"},             {0x13, "[DROP|SAMPLE|RATELIMITED]"},
  };
  for (const auto& [r, want] : cases) EXPECT_EQ(String(r), want) << int(r);
}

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
    e.text = "{\"find\":\"x\"}";
    e.duration = 10ms;
    c.set(e);
    EXPECT_EQ(String(chain.Check({}, e)), String(c.want)) << c.name;
  }
}

}  // namespace
}  // namespace qs::queryagent::filter

#include "apiclient/records.h"

#include <gtest/gtest.h>

#include "format/format.h"

namespace qs::apiclient {
namespace {

TEST(Records, EventLeavesOutEmptyOptionalFieldsAndQuotesTheDigest) {
  Event e;
  e.Start = 1700000000;
  e.UUID = "abc";
  e.Host = 18446744073709551615ull;
  e.Type = "Agent Startup";
  e.Level = "info";
  e.Digest = 18446744073709551615ull;
  e.Message = "m";
  EXPECT_EQ(Dump(ToJson(e)),
            R"({"start":1700000000,"uuid":"abc","host":18446744073709551615,"type":"Agent Startup","group":"",)"
            R"("metric":"","duration":0,"level":"info","score":0,"digest":"18446744073709551615",)"
            R"("message":"m","meta":""})");
  e.Duration = 1.5;
  e.Score = 1e-7;
  EXPECT_NE(Dump(ToJson(e)).find(R"("duration":1.5,"level":"info","score":1e-07,)"), std::string::npos);
  e.Category = "c";
  e.Action = "a";
  e.Alert = 3;
  e.Internal = true;
  e.Resolved = true;
  auto j = ToJson(e);
  EXPECT_EQ(j["category"], "c");
  EXPECT_EQ(j["action"], "a");
  EXPECT_EQ(j["alert"], 3);
  EXPECT_EQ(j["internal"], true);
  EXPECT_EQ(j["resolved"], true);
}

TEST(Records, QuerySampleEncodings) {
  QuerySample s;
  s.Query = 0xfedcba9876543210ull;
  s.Text = std::string("\x00\xff{a}", 5);
  s.Internal["secret"] = "never sent";
  auto j = ToJson(s);
  EXPECT_EQ(j["query"], "18364758544493064720");
  EXPECT_EQ(j["text"], "AP97YX0=");
  EXPECT_TRUE(j["FailedRules"].is_null());
  EXPECT_FALSE(j.contains("plan"));
  EXPECT_FALSE(j.contains("explainError"));
  EXPECT_FALSE(j.contains("sampleerror"));
  EXPECT_FALSE(j.contains("samplewarnings"));
  EXPECT_FALSE(j.contains("Internal"));
  EXPECT_EQ(Dump(j).find("never sent"), std::string::npos);

  s.Plan = nlohmann::ordered_json::parse(R"({"stage":"COLLSCAN"})");
  s.FailedRules = {{"r1", ""}, {"r2", "why"}};
  s.ExplainErr = ExplainError{2, "BadValue", "no"};
  s.SampleWarnings = 4;
  j = ToJson(s);
  EXPECT_EQ(Dump(j["FailedRules"]), R"([{"id":"r1"},{"id":"r2","message":"why"}])");
  EXPECT_EQ(Dump(j["explainError"]), R"({"code":2,"codeStr":"BadValue","message":"no"})");
  EXPECT_EQ(j["plan"]["stage"], "COLLSCAN");
  EXPECT_EQ(j["samplewarnings"], 4);
}

TEST(Records, Base64) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(Base64(in), want) << in;
}

TEST(Records, InvalidUtf8IsReplacedNotFatal) {
  Query q;
  q.Id = 1;
  q.Digest = std::string("find \xc3\x28 x");
  std::string out;
  ASSERT_NO_THROW(out = Dump(ToJson(q)));
  EXPECT_NE(out.find("find \xef\xbf\xbd( x"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("tags":null)"), std::string::npos);
  q.Tags = std::map<std::string, std::vector<std::string>>{{"app", {"a", "b"}}};
  EXPECT_NE(Dump(ToJson(q)).find(R"("tags":{"app":["a","b"]})"), std::string::npos);
}

TEST(Records, ConfigAndFeature) {
  ConfigData d;
  d.Elems["a"] = ConfigElem{std::nullopt, "", false};
  d.Elems["b"] = ConfigElem{"x", "cmdline", true};
  EXPECT_EQ(Dump(ToJson(d)), R"({"Elems":{"a":{"value":null},"b":{"value":"x","source":"cmdline","sensitive":true}}})");

  AgentFeature f{"Query Metrics", "On-host query metrics", "Ok", "info", "", {}, 26};
  EXPECT_EQ(Dump(ToJson(f)),
            R"({"name":"Query Metrics","description":"On-host query metrics","state":"Ok","severity":"info",)"
            R"("extra":"","ts":26})");
  f.Attributes["k"] = "v";
  EXPECT_EQ(ToJson(f)["attributes"]["k"], "v");

  std::vector<AgentFeature> list{AgentFeature{"Query Samples", "Query samples", "Disabled", "info", "", {}, 26}};
  EXPECT_EQ(format::Sprintf("%#v", list),
            R"([]apiclient.AgentFeature{apiclient.AgentFeature{Name:"Query Samples", Description:"Query samples", )"
            R"(State:"Disabled", Severity:"info", StateExtra:"", Attributes:map[string]string(nil), Ts:0x1a}})");
}

}  // namespace
}  // namespace qs::apiclient

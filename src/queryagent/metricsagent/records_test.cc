/*
 * Checks the gob records against bytes written by a Go program. The encoder must reproduce
 * query_samples.gob byte for byte, and the decoder must read that file and metric_agent_data.gob
 * back into the expected records. ToMetricAgentData must also refuse the shapes a Go receiver
 * would. GoldenSamples is the shared fixture, and its order and values must match the golden file,
 * because both the byte comparison and the decoding walk it in sequence.
 */
#include "queryagent/metricsagent/records.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/testing/child/child.h"

namespace qs::queryagent::metricsagent {
namespace {

// Golden files live in the gob subdirectory of the test data directory that the build passes in as
// QS_TESTDATA_DIR.
std::string ReadGolden(const std::string& name) {
  return core::testing::ReadFile(std::filesystem::path(QS_TESTDATA_DIR) / "gob" / name);
}

// The samples the Go peer wrote into query_samples.gob (tools/gob_peer, goldenSamples).
std::vector<apiclient::QuerySample> GoldenSamples() {
  apiclient::QuerySample a;
  a.Query = 0x8c3f1e2d4b5a6978ULL;
  a.Db = "store";
  a.User = "app@admin";
  a.Origin = "10.0.0.7";
  a.ApplicationName = "catalog";
  a.Host = 4242;
  a.Ts = 1797308384;
  a.Latency = 0.001234567;
  a.Text = std::string("db.items.find({\"sku\":\"?\"})\x00\xff", 28);
  a.Truncated = true;
  a.SampleError = "E11000";
  a.SampleWarnings = 3;
  a.Plan = "COLLSCAN";
  a.ConnectionId = "[::1]:48620";
  a.Internal = {{"bson", std::string("\x05\x00\x00\x00\x00", 5)}, {"collection", "items"}, {"find", "\x01"}};
  apiclient::QuerySample b;
  b.Query = 1;
  b.Latency = 2.5;
  b.TextEmptyReason = "obfuscated";
  // The third sample exercises edge values: a host past 32 bits, a timestamp at the 32-bit maximum
  // and a negative latency.
  apiclient::QuerySample c;
  c.Query = 300;
  c.Host = 1ULL << 40;
  c.Ts = 0xffffffff;
  c.Latency = -0.5;
  c.Plan = "";  // an interface holding an empty text is not nil
  return {a, b, c};
}

// FailedRules and ExplainErr are compared only by count and presence, which suffices because the
// golden samples set neither.
void ExpectSame(const apiclient::QuerySample& got, const apiclient::QuerySample& want) {
  EXPECT_EQ(got.Query, want.Query);
  EXPECT_EQ(got.Db, want.Db);
  EXPECT_EQ(got.User, want.User);
  EXPECT_EQ(got.Origin, want.Origin);
  EXPECT_EQ(got.ApplicationName, want.ApplicationName);
  EXPECT_EQ(got.Host, want.Host);
  EXPECT_EQ(got.Ts, want.Ts);
  EXPECT_EQ(got.Latency, want.Latency);
  EXPECT_EQ(got.Text, want.Text);
  EXPECT_EQ(got.Truncated, want.Truncated);
  EXPECT_EQ(got.SampleError, want.SampleError);
  EXPECT_EQ(got.SampleWarnings, want.SampleWarnings);
  EXPECT_EQ(got.Plan, want.Plan);
  EXPECT_EQ(got.FailedRules.size(), want.FailedRules.size());
  EXPECT_EQ(got.ExplainErr.has_value(), want.ExplainErr.has_value());
  EXPECT_EQ(got.ConnectionId, want.ConnectionId);
  EXPECT_EQ(got.Internal, want.Internal);
  EXPECT_EQ(got.TextEmptyReason, want.TextEmptyReason);
}

// Our encoder writes, byte for byte, what Go's encoder wrote for the same samples: the type
// descriptions once, before the first value, then values with zero fields left out.
TEST(QuerySampleGob, EncoderMatchesGoBytes) {
  const std::string golden = ReadGolden("query_samples.gob");
  ASSERT_FALSE(golden.empty());
  gob::Encoder enc;
  // All three samples go on one encoder, so the descriptions appear once, before the first value,
  // as in the golden file.
  for (const auto& s : GoldenSamples()) EncodeQuerySample(enc, s);
  EXPECT_EQ(enc.Take(), golden);
  // A new stream gets the descriptions again.
  enc.Reset();
  EncodeQuerySample(enc, GoldenSamples()[1]);
  const std::string again = enc.Take();
  EncodeQuerySample(enc, GoldenSamples()[1]);
  const std::string value_only = enc.Take();
  // The second encoding carries no descriptions, so it must be strictly shorter.
  ASSERT_GT(again.size(), value_only.size());
  EXPECT_TRUE(again.ends_with(value_only));
  EXPECT_TRUE(golden.starts_with(again.substr(0, again.size() - value_only.size())));
}

TEST(QuerySampleGob, DecoderReadsGoBytes) {
  auto dec = gob::Decoder::FromBytes(ReadGolden("query_samples.gob"));
  for (const auto& want : GoldenSamples()) {
    auto v = dec.Next();
    ASSERT_TRUE(v) << v.error().String();
    auto got = ToQuerySample(*v, dec);
    ASSERT_TRUE(got) << got.error().String();
    ExpectSame(*got, want);
  }
  // The golden stream holds exactly three values, so the next read reports end of stream.
  EXPECT_TRUE(dec.Next().error().IsEof());
}

TEST(MetricAgentDataGob, GoValuesAndMismatches) {
  auto dec = gob::Decoder::FromBytes(ReadGolden("metric_agent_data.gob"));
  // ToMetricAgentData accepts every Type, 0 included; dropping type 0 is the caller's job.
  const MetricAgentData want[] = {{1, "slowOpThresholdMs", "250"}, {0, "", ""}, {7, "other", "x"}, {255, "", "ünïcode"}};
  for (const auto& w : want) {
    auto v = dec.Next();
    ASSERT_TRUE(v) << v.error().String();
    auto d = ToMetricAgentData(*v, dec);
    ASSERT_TRUE(d) << d.error().String();
    EXPECT_EQ(*d, w);
  }
  // Round trip through our own encoder, and the records a Go receiver would refuse.
  gob::Encoder enc;
  EncodeMetricAgentData(enc, {1, "slowOpThresholdMs", "100"});
  // Type as a signed integer; a struct with only unknown fields; Type out of range for 8 bits.
  enc.Define({.kind = gob::WireType::Kind::kStruct, .name = "Signed", .id = 66, .fields = {{"Type", gob::kInt}}});
  gob::StructWriter w1 = enc.BeginValue(66);
  w1.Int(0, 1);
  enc.EndValue(w1);
  enc.Define({.kind = gob::WireType::Kind::kStruct, .name = "Other", .id = 67, .fields = {{"Extra", gob::kString}}});
  gob::StructWriter w2 = enc.BeginValue(67);
  w2.String(0, "x");
  enc.EndValue(w2);
  enc.Define({.kind = gob::WireType::Kind::kStruct,
              .name = "Wide",
              .id = 68,
              .fields = {{"Extra", gob::kString}, {"Type", gob::kUint}, {"Name", gob::kString}}});
  gob::StructWriter w3 = enc.BeginValue(68);
  w3.String(0, "ignored");
  // 256 passes the shape check because Type is a kUint, but fails the 8-bit range check.
  w3.Uint(1, 256);
  enc.EndValue(w3);
  gob::StructWriter w4 = enc.BeginValue(68);
  w4.String(0, "ignored");
  w4.Uint(1, 1);
  // Value is never written and so decodes as empty, while Extra is ignored, giving {1, "n", ""}.
  w4.String(2, "n");
  enc.EndValue(w4);
  auto d2 = gob::Decoder::FromBytes(enc.Take());
  const struct {
    bool ok;
    MetricAgentData want;
  } cases[] = {{true, {1, "slowOpThresholdMs", "100"}}, {false, {}}, {false, {}}, {false, {}}, {true, {1, "n", ""}}};
  for (const auto& c : cases) {
    auto v = d2.Next();
    ASSERT_TRUE(v) << v.error().String();
    auto d = ToMetricAgentData(*v, d2);
    // On failure the message shows the error text; on an unexpected success it shows the decoded
    // Name.
    ASSERT_EQ(d.has_value(), c.ok) << (d ? d->Name : d.error().String());
    if (d) {
      EXPECT_EQ(*d, c.want);
    }
  }
}

}  // namespace
}  // namespace qs::queryagent::metricsagent

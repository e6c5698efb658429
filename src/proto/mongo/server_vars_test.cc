#include "proto/mongo/server_vars.h"

#include <gtest/gtest.h>

#include "log/log.h"
#include "proto/mongo/query_event.h"

namespace qs::proto::mongo {
namespace {

struct Data {
  std::uint8_t Type;
  std::string Name, Value;
};

TEST(ServerVarsTest, SlowOpThreshold) {
  std::vector<std::string> lines;
  auto old = log::SetOutputForTesting([&](std::string_view l) { lines.emplace_back(l); });
  SetSlowQueryThreshold(std::chrono::seconds(1));
  core::Queue<Data> in(16);
  for (const Data& d : {Data{1, "slowOpThresholdMs", "0"}, Data{1, "slowOpThresholdMs", "abc"},
                        Data{1, "slowOpThresholdMs", "250"}, Data{1, "slowOpThresholdMs", "250"},
                        Data{1, "version", "7.0"}, Data{3, "x", "y"}}) {
    in.Put(d);
  }
  in.Close();
  RunServerVariables(in);
  log::SetOutputForTesting(old);

  EXPECT_EQ(SlowQueryThreshold(), std::chrono::milliseconds(250));
  QueryEvent slow, fast;
  slow.SetDuration(std::chrono::milliseconds(300));
  fast.SetDuration(std::chrono::milliseconds(200));
  EXPECT_TRUE(slow.SlowQueryFlag());
  EXPECT_FALSE(fast.SlowQueryFlag());

  ASSERT_EQ(lines.size(), 5u);  // the repeated value logs nothing
  EXPECT_NE(lines[0].find("[WARN]"), std::string::npos);
  EXPECT_NE(lines[0].find("MetricAgentVariable [slowOpThresholdMs]=[0]"), std::string::npos);
  EXPECT_NE(lines[1].find("MetricAgentVariable [slowOpThresholdMs]=[abc]"), std::string::npos);
  EXPECT_NE(lines[2].find("SlowQueryDuration changed from 1s to 250ms"), std::string::npos);
  EXPECT_NE(lines[3].find("[INFO]"), std::string::npos);
  EXPECT_NE(lines[3].find("MetricAgentVariable [version]=[7.0]"), std::string::npos);
  EXPECT_NE(lines[4].find("MetricAgentData Type=3 [x]=[y]"), std::string::npos);
  SetSlowQueryThreshold(std::chrono::seconds(1));
}

}  // namespace
}  // namespace qs::proto::mongo

// The decoder on the table's worker pool (asynchronous connections), with the events queue
// drained by another task while the capture is still being read: every request of the
// capture gives one event, and the events are the ones the capture task alone produces.
// Labelled for the ThreadSanitizer run, which is what it is mostly for.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "core/task.h"
#include "proto/mongo/replay_testutil.h"

namespace qs::proto::mongo {
namespace {

namespace fs = std::filesystem;

struct Seen {
  std::string origin, server, verb, database, digest, errors;
  std::int64_t us = 0, duration_ns = 0;
  auto Tie() const { return std::tie(origin, us, verb, database, digest, errors, duration_ns, server); }
  friend bool operator<(const Seen& a, const Seen& b) { return a.Tie() < b.Tie(); }
  friend bool operator==(const Seen& a, const Seen& b) { return a.Tie() == b.Tie(); }
};

// Requests in the oracle, and the server port they go to.
std::pair<std::size_t, std::uint16_t> OracleRequests(const fs::path& tsv) {
  std::ifstream in(tsv);
  std::string line;
  std::getline(in, line);
  std::size_t n = 0;
  std::uint16_t port = 0;
  while (std::getline(in, line)) {
    if (line.find("\tC>S\t") == std::string::npos) continue;
    ++n;
    if (port == 0) {
      std::size_t a = 0;
      for (int i = 0; i < 4; ++i) a = line.find('\t', a) + 1;
      const std::string dst = line.substr(a, line.find('\t', a) - a);
      port = static_cast<std::uint16_t>(std::stoi(dst.substr(dst.rfind(':') + 1)));
    }
  }
  return {n, port};
}

std::vector<Seen> ReplayAll(const std::string& pcap, std::uint16_t port, tcp::sniffer::CapSyncMode mode) {
  EventQueue events(16);  // small: the decoders wait on the consumer now and then
  std::vector<Seen> seen;
  core::Task consumer = core::Go("test-consumer", [&] {
    for (QueryEventPtr& e : events) {
      seen.push_back(Seen{e->Origin(), e->Server(), e->Verb(), e->Database(), e->Digest(), e->Error(),
                          std::chrono::duration_cast<std::chrono::microseconds>(e->GetTimestamp().time_since_epoch()).count(),
                          e->Duration().count()});
    }
  });
  auto r = testutil::Replay(pcap, port, events, mode);
  events.Close();
  consumer.Join();
  EXPECT_TRUE(r) << r.error().String();
  std::sort(seen.begin(), seen.end());
  return seen;
}

class AsyncReplayTest : public ::testing::TestWithParam<std::string> {};

TEST_P(AsyncReplayTest, WorkerPoolGivesTheCaptureTasksEvents) {
  const fs::path dir = QS_CORPUS_DIR;
  const auto [requests, port] = OracleRequests(dir / (GetParam() + ".oracle.tsv"));
  ASSERT_NE(port, 0);
  const std::string pcap = (dir / (GetParam() + ".pcap")).string();
  const auto sync = ReplayAll(pcap, port, tcp::sniffer::CapSyncModeSync);
  const auto async = ReplayAll(pcap, port, tcp::sniffer::CapSyncModeAsync);
  EXPECT_EQ(sync.size(), requests);
  ASSERT_EQ(async.size(), sync.size());
  for (std::size_t i = 0; i < async.size(); ++i) {
    ASSERT_EQ(async[i], sync[i]) << "event " << i << ": " << async[i].origin << " " << async[i].verb << " vs "
                                 << sync[i].origin << " " << sync[i].verb;
  }
}

// Many connections with every compressor, and the one with legacy opcodes.
INSTANTIATE_TEST_SUITE_P(Corpus, AsyncReplayTest, ::testing::Values("s2_concurrent", "s3_pymongo_legacy"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

}  // namespace
}  // namespace qs::proto::mongo

// The built program replays every corpus capture with the aggregator stand-in listening (binary
// packets and text lines): summed over the run, the metrics it sends for those queries equal
// what this test computes on its own from the capture's oracle (a dissector's rows, paired by
// responseTo, with the driver's record where the dissector could not open a message) and, per
// query id, from the events file the program writes beside its metrics.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "aggregator_standin/standin.h"
#include "api_standin.h"
#include "main/spawn_agent_testutil.h"
#include "proto/mongo/oracle_testutil.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using qs::tools::aggregator_standin::Listener;
using qs::tools::aggregator_standin::Record;

constexpr std::uint64_t kHost = 4242;

// --- The oracle -------------------------------------------------------------------------------

using Row = qs::proto::mongo::testutil::OracleRow;
using qs::proto::mongo::testutil::ReadOracle;

// The driver's error codes by request id, where only one client used the id.
std::map<std::uint32_t, std::string> TruthCodes(const fs::path& p, std::set<std::uint32_t>& ambiguous) {
  std::map<std::uint32_t, std::string> codes;
  std::map<std::uint32_t, std::set<std::string>> owners;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) {
    auto j = json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.contains("requestId")) continue;
    const auto id = static_cast<std::uint32_t>(j["requestId"].get<std::int64_t>());
    owners[id].insert(j.value("client", "") + "/" + j["connectionId"].dump());
    if (j["event"] == "started") codes.emplace(id, "");
    if (j["event"] == "failed" && j.contains("code") && j["code"].is_number_integer()) {
      codes[id] = std::to_string(j["code"].get<std::int64_t>());
    }
  }
  for (const auto& [id, o] : owners) {
    if (o.size() > 1) ambiguous.insert(id);
  }
  return codes;
}

// The latency band of a duration, 1…13, or 0 for none: the bands' upper bounds in µs.
int Band(std::int64_t ns) {
  if (ns <= 1000) return 0;
  const std::int64_t bounds_us[] = {100, 500, 1000, 5000, 10000, 20000, 40000, 80000, 160000, 320000, 640000, 1000000};
  for (int i = 0; i < 12; ++i) {
    if (ns <= bounds_us[i] * 1000) return i + 1;
  }
  return 13;
}

const char* const kBandNames[14] = {
    nullptr,
    "host.totals.queries.latency.band_0000000us_0000100us.count",
    "host.totals.queries.latency.band_0000100us_0000500us.count",
    "host.totals.queries.latency.band_0000500us_0001000us.count",
    "host.totals.queries.latency.band_0001000us_0005000us.count",
    "host.totals.queries.latency.band_0005000us_0010000us.count",
    "host.totals.queries.latency.band_0010000us_0020000us.count",
    "host.totals.queries.latency.band_0020000us_0040000us.count",
    "host.totals.queries.latency.band_0040000us_0080000us.count",
    "host.totals.queries.latency.band_0080000us_0160000us.count",
    "host.totals.queries.latency.band_0160000us_0320000us.count",
    "host.totals.queries.latency.band_0320000us_0640000us.count",
    "host.totals.queries.latency.band_0640000us_1000000us.count",
    "host.totals.queries.latency.band_1000000us_inf.count",
};

struct Expected {
  std::uint64_t events = 0;
  std::int64_t duration_ns = 0;
  std::map<std::string, std::uint64_t> errors;  // code -> events
  std::uint64_t bands[14] = {};
  std::set<std::string> streams;
  std::uint64_t unknown_errors = 0;  // replies the dissector could not open and the driver's record cannot tell
};

Expected FromOracle(const std::string& name, const fs::path& dir, std::uint16_t& port) {
  const auto rows = ReadOracle(dir / (name + ".oracle.tsv"));
  std::set<std::uint32_t> ambiguous;
  const auto truth = TruthCodes(dir / (name + ".truth.jsonl"), ambiguous);
  Expected x;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& q = rows[i];
    if (q["dir"] != "C>S") continue;
    if (port == 0) port = static_cast<std::uint16_t>(std::stoi(q["dst"].substr(q["dst"].rfind(':') + 1)));
    x.streams.insert(q["tcp_stream"]);
    const Row* reply = nullptr;
    for (std::size_t j = i + 1; j < rows.size() && reply == nullptr; ++j) {
      const Row& r = rows[j];
      if (r["dir"] == "S>C" && r["tcp_stream"] == q["tcp_stream"] && r["response_to"] == q["request_id"]) reply = &r;
    }
    ++x.events;
    const std::int64_t d = reply != nullptr ? reply->ns - q.ns : 0;
    x.duration_ns += d;
    ++x.bands[Band(d)];
    std::string code;
    if (reply != nullptr) {
      if ((*reply)["decoded"] == "no") {
        const auto id = static_cast<std::uint32_t>(std::stoul(q["request_id"]));
        auto t = truth.find(id);
        if (t == truth.end() || ambiguous.contains(id)) {
          ++x.unknown_errors;
        } else {
          code = t->second;
        }
      } else {
        code = (*reply)["code"];
      }
    }
    if (!code.empty()) ++x.errors[code];
  }
  return x;
}

// --- The program ------------------------------------------------------------------------------

int RunAgent(const std::vector<std::string>& args, const std::map<std::string, std::string>& env, const fs::path& err,
             std::chrono::seconds timeout) {
  return qs::testing::RunAgentToEnd(args, env, err, timeout);
}

std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Sums {
  std::map<std::string, double> count;   // 'c' points summed over the run
  std::map<std::string, double> last;    // 'd' and 'g' points: the last value
  std::map<std::string, int> samples;    // how many samples carried the point
};

Sums Sum(const std::vector<Record>& records) {
  Sums s;
  for (const Record& r : records) {
    if (r.host != kHost) continue;
    if (r.type == 'c') {
      s.count[r.name] += r.value;
    } else {
      s.last[r.name] = r.value;
    }
    ++s.samples[r.name];
  }
  return s;
}

double Get(const std::map<std::string, double>& m, const std::string& k) {
  auto it = m.find(k);
  return it == m.end() ? 0 : it->second;
}

class AnalyticsTest : public ::testing::TestWithParam<std::tuple<std::string, bool>> {
 protected:
  static void SetUpTestSuite() { api_ = new qs::tools::ApiStandin(); }
  static void TearDownTestSuite() {
    delete api_;
    api_ = nullptr;
  }
  static qs::tools::ApiStandin* api_;
};
qs::tools::ApiStandin* AnalyticsTest::api_ = nullptr;

TEST_P(AnalyticsTest, MetricsSummedOverTheRunMatchTheOracle) {
  const auto& [name, binary] = GetParam();
  const fs::path corpus = fs::path(QS_TESTDATA_DIR) / "corpus";
  std::uint16_t port = 0;
  const Expected want = FromOracle(name, corpus, port);
  ASSERT_NE(port, 0);
  ASSERT_GT(want.events, 0u);

  char tmpl[] = "/tmp/qs_analytics_test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  auto l = Listener::Open();
  ASSERT_TRUE(l) << l.error();
  Listener listener = std::move(*l);

  std::atomic<bool> stop{false};
  std::vector<Record> records;
  std::string receive_error;
  std::thread receiver([&] {
    while (!stop.load()) {
      auto d = listener.Receive(100ms);
      if (!d) continue;
      if (d->empty()) continue;
      auto r = qs::tools::aggregator_standin::DecodeDatagram(*d);
      if (!r) {
        receive_error = r.error();
        continue;
      }
      records.insert(records.end(), r->begin(), r->end());
    }
  });

  api_->ClearRequests();
  const fs::path events_file = dir / "events.jsonl";
  const fs::path query_log = dir / "queries.csv";
  const int status = RunAgent({"--dump-file", (corpus / (name + ".pcap")).string(), "--binding",
                               "[::]:" + std::to_string(port), "--host-id", std::to_string(kHost), "--api-token",
                               "tok-analytics", "--api-uri", api_->BaseURI(), "--log-type", "stderr", "--lock-dir",
                               (dir / "locks").string(), "--fetch-config=false", "--aggr-uri", listener.Address(),
                               std::string("--aggr-bin-proto=") + (binary ? "true" : "false"), "--run-dir",
                               dir.string(), "--events-file", events_file.string(), "--query-log", query_log.string()},
                              {{"SSL_CERT_FILE", api_->CaFile()}}, dir / "agent.err", 60s);
  std::this_thread::sleep_for(300ms);  // what the sender handed to the socket before it ended
  stop = true;
  receiver.join();
  ASSERT_EQ(status, 0) << Slurp(dir / "agent.err");
  ASSERT_TRUE(receive_error.empty()) << receive_error;
  const Sums got = Sum(records);

  // Totals.
  EXPECT_EQ(Get(got.count, "host.totals.queries.tput"), want.events) << name;
  EXPECT_EQ(Get(got.last, "agents.qs_durid_odido.queries.tput"), want.events) << name;
  const double time_us = Get(got.count, "host.totals.queries.time_us");
  const double exact_us = static_cast<double>(want.duration_ns) / 1000;
  EXPECT_LE(time_us, exact_us) << name;
  EXPECT_GE(time_us, std::floor(exact_us) - got.samples.at("host.totals.queries.time_us")) << name;
  for (int b = 1; b <= 13; ++b) EXPECT_EQ(Get(got.count, kBandNames[b]), want.bands[b]) << name << " " << kBandNames[b];
  {
    // Replies nobody can read here may carry any code: they widen the bounds, never more.
    const auto slack = static_cast<double>(want.unknown_errors);
    std::uint64_t errors = 0;
    for (const auto& [code, n] : want.errors) {
      errors += n;
      const double e = Get(got.count, "host.totals.queries.errors." + code + ".tput");
      EXPECT_GE(e, n) << name << " code " << code;
      EXPECT_LE(e, n + slack) << name << " code " << code;
      EXPECT_EQ(Get(got.count, "host.totals.queries.errors.mongo." + code + ".tput"), e) << name << " code " << code;
    }
    const double total = Get(got.count, "host.totals.queries.errors.tput");
    EXPECT_GE(total, errors) << name;
    EXPECT_LE(total, errors + slack) << name;
    EXPECT_EQ(Get(got.count, "host.totals.queries.errors.mongo.tput"), total) << name;
    double coded = 0;
    for (const auto& [metric, v] : got.count) {
      if (metric.starts_with("host.totals.queries.errors.") && metric != "host.totals.queries.errors.tput" &&
          !metric.starts_with("host.totals.queries.errors.mongo.")) {
        coded += v;
      }
    }
    EXPECT_EQ(coded, total) << name << ": every counted error has its code";
    if (slack == 0) {
      EXPECT_EQ(total, errors) << name;
    }
  }
  // Connections: every client stream of the oracle was opened and closed.
  const double opened = Get(got.last, "agents.qs_durid_odido.connections.open.syn.tput") +
                        Get(got.last, "agents.qs_durid_odido.connections.open.nosyn.tput");
  EXPECT_EQ(opened, static_cast<double>(want.streams.size())) << name;
  EXPECT_EQ(Get(got.last, "host.auth.failure.tput"), 0) << name;

  // Per query id, per database and per verb: against the events file, another consumer of the
  // same events.
  struct Family {
    std::uint64_t n = 0;
    std::int64_t ns = 0;
    std::map<std::string, std::uint64_t> errors;
  };
  std::map<std::string, Family> per_query;
  std::map<std::string, std::uint64_t> per_verb;
  std::map<std::string, std::string> digests;  // decimal query id -> digest text
  std::uint64_t lines = 0;
  std::ifstream in(events_file);
  for (std::string line; std::getline(in, line);) {
    const json j = json::parse(line);
    ++lines;
    const std::string action = j["action"];
    Family& f = per_query["host.queries." + action.substr(0, 1) + "." + j["query"].get<std::string>()];
    ++f.n;
    f.ns += j["duration_ns"].get<std::int64_t>();
    std::string code = j["errors"];
    std::transform(code.begin(), code.end(), code.begin(), [](unsigned char c) { return std::tolower(c); });
    if (!code.empty()) ++f.errors[code];
    if (!j["verb"].get<std::string>().empty()) ++per_verb["host.verbs." + j["verb"].get<std::string>() + ".tput"];
    if (!j["digest"].get<std::string>().empty()) {
      digests[std::to_string(std::stoull(j["query"].get<std::string>(), nullptr, 16))] = j["digest"];
    }
  }
  EXPECT_EQ(lines, want.events) << name;
  std::uint64_t query_metric_events = 0;
  for (const auto& [prefix, f] : per_query) {
    query_metric_events += f.n;
    EXPECT_EQ(Get(got.count, prefix + ".tput"), f.n) << prefix;
    const double us = Get(got.count, prefix + ".time_us");
    EXPECT_LE(us, static_cast<double>(f.ns) / 1000) << prefix;
    const int samples = got.samples.contains(prefix + ".time_us") ? got.samples.at(prefix + ".time_us") : 0;
    EXPECT_GE(us, std::floor(static_cast<double>(f.ns) / 1000) - samples) << prefix;
    for (const auto& [code, n] : f.errors) EXPECT_EQ(Get(got.count, prefix + ".errors." + code + ".tput"), n) << prefix;
  }
  std::uint64_t family_points = 0;
  for (const auto& [metric, v] : got.count) {
    if (metric.starts_with("host.queries.") && !metric.starts_with("host.queries.tagged.") && metric.ends_with(".tput") &&
        metric.find(".errors.") == std::string::npos && metric.find(".warnings.") == std::string::npos &&
        metric.find(".slow.") == std::string::npos) {
      family_points += static_cast<std::uint64_t>(v);
    }
  }
  EXPECT_EQ(family_points, query_metric_events) << name << ": no query family the events do not account for";
  for (const auto& [metric, n] : per_verb) EXPECT_EQ(Get(got.count, metric), n) << metric;

  // The query log lists each query id once, read back with Python's csv module.
  const std::string py = "import csv,sys\nrows=list(csv.reader(open(sys.argv[1],newline='')))\n"
                         "ids=[r[1] for r in rows]\nassert all(len(r)==4 for r in rows), rows\n"
                         "assert len(ids)==len(set(ids))\nprint(len(ids))\n";
  std::ofstream(dir / "read.py") << py;
  const std::string cmd = "/usr/bin/python3 " + (dir / "read.py").string() + " " + query_log.string() + " > " +
                          (dir / "rows.txt").string();
  ASSERT_EQ(std::system(cmd.c_str()), 0) << Slurp(query_log);
  std::set<std::string> ids;
  for (const auto& [prefix, f] : per_query) ids.insert(prefix.substr(prefix.rfind('.') + 1));
  EXPECT_EQ(std::stoul(Slurp(dir / "rows.txt")), ids.size()) << name;

  // Every query family reaches the API exactly once, with its digest text, by the end of the
  // run (the last ones in the digest queue's final announcement at shutdown); the query log
  // has one row per announced digest.
  ASSERT_FALSE(digests.empty()) << name;
  std::map<std::string, int> announced;
  for (const json& r : api_->Requests()) {
    if (r["method"] != "PUT" || r["path"] != "/api/v2/queries") continue;
    ASSERT_TRUE(r["json"].is_array()) << r.dump();
    for (const json& q : r["json"]) {
      const std::string id = q["id"];
      ++announced[id];
      auto it = digests.find(id);
      ASSERT_NE(it, digests.end()) << name << ": announced " << id << " is no query of the capture";
      EXPECT_EQ(q["digest"], it->second) << name << " " << id;
    }
  }
  for (const auto& [id, digest] : digests) EXPECT_EQ(announced[id], 1) << name << " " << id << " " << digest;
  EXPECT_EQ(announced.size(), digests.size()) << name;
  EXPECT_EQ(std::stoul(Slurp(dir / "rows.txt")), announced.size()) << name;
  fs::remove_all(dir);
}

std::vector<std::string> Captures() {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(fs::path(QS_TESTDATA_DIR) / "corpus")) {
    if (e.path().extension() == ".pcap" && fs::exists(fs::path(e.path()).replace_extension(".oracle.tsv"))) {
      out.push_back(e.path().stem().string());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

INSTANTIATE_TEST_SUITE_P(Corpus, AnalyticsTest, ::testing::Combine(::testing::ValuesIn(Captures()), ::testing::Bool()),
                         [](const auto& p) {
                           return std::get<0>(p.param) + (std::get<1>(p.param) ? "_binary" : "_text");
                         });

}  // namespace

// The operator's view of a live agent: a real Prometheus server scrapes the agent's metrics
// endpoint while the official Node.js driver runs a workload against the server stand-in on
// loopback; headless Chromium renders the status page.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "aggregator_standin/standin.h"
#include "api_standin.h"
#include "core/testing/child/child.h"
#include "main/spawn_agent_testutil.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using nlohmann::json;
using qs::core::testing::FreePort;
using qs::core::testing::ReadFile;
using Proc = qs::core::testing::Child;

// Directory holding the Node.js scripts and their node_modules, which the test checks for before
// running.
const fs::path kTools = fs::path(QS_SOURCE_DIR) / "tools" / "mongo_standin";

// Runs cmd through the shell with all output discarded; true only when it exits 0, which is how
// "command -v" reports that a tool is found.
bool Have(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// The body of one HTTP/1.0 GET on loopback ("" when the connection fails or the status is not 200).
std::string Get(int port, const std::string& path) {
  const std::string out = qs::core::testing::HttpExchange(static_cast<std::uint16_t>(port), "GET", path);
  // rfind at position 0 tests for the prefix; the status check only looks for " 200 " anywhere in
  // the response.
  if (out.rfind("HTTP/1.", 0) != 0 || out.find(" 200 ") == std::string::npos) return "";
  const auto body = out.find("\r\n\r\n");
  // The body starts after the first blank line; the +4 skips the CR LF CR LF.
  return body == std::string::npos ? "" : out.substr(body + 4);
}

// Keeps letters, digits, '_', '-' and '.', and writes every other byte as %XX in upper-case hex;
// for example, '{' gives %7B and '"' gives %22. Iterating over unsigned char keeps bytes above 127
// from reaching isalnum as negative values.
std::string UrlEncode(const std::string& s) {
  std::string o;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '_' || c == '-' || c == '.') {
      o += static_cast<char>(c);
    } else {
      char b[4];
      std::snprintf(b, sizeof b, "%%%02X", c);
      o += b;
    }
  }
  return o;
}

// Prometheus' instant query: the result vector.
json PromQuery(int port, const std::string& q) {
  const std::string body = Get(port, "/api/v1/query?query=" + UrlEncode(q));
  // Every failure (no body, bad JSON, status not "success") yields an empty array, so callers that
  // loop over the result see no series instead of throwing.
  if (body.empty()) return json::array();
  const json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || j.value("status", "") != "success") return json::array();
  return j["data"]["result"];
}

class OperatorViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qs_opsview_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // Without an error_code, a failed removal throws.
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(OperatorViewTest, PrometheusScrapesTheLiveAgentAndChromiumRendersTheStatusPage) {
  // The test skips instead of failing when it lacks root or any tool it spawns.
  if (geteuid() != 0) GTEST_SKIP() << "live capture needs root";
  if (!Have("command -v node") || !fs::exists(kTools / "node_modules")) {
    GTEST_SKIP() << "node or the stand-in's packages (scripts/setup.sh) are missing";
  }
  if (!Have("command -v prometheus") || !Have("command -v promtool") || !Have("command -v chromium")) {
    GTEST_SKIP() << "prometheus, promtool or chromium is missing (scripts/setup.sh)";
  }
  qs::tools::ApiStandin api;
  api.SetRules("[]");
  auto aggregator = qs::tools::aggregator_standin::Listener::Open();
  ASSERT_TRUE(aggregator) << aggregator.error();

  const std::uint16_t port = FreePort();
  Proc server = Proc::Spawn({"node", (kTools / "server.js").string(), "--port", std::to_string(port)},
                            dir_ / "server.out", dir_ / "server.err");
  // The server prints "ready" once it listens; the agent is started only after that.
  ASSERT_TRUE(server.Await(dir_ / "server.out", "ready", 20s)) << server.Err();

  const std::uint16_t metrics_port = FreePort();
  const fs::path events = dir_ / "events.jsonl";
  const fs::path agent_err = dir_ / "agent.err";
  Proc agent(qs::testing::SpawnAgent({"--host-id", "77", "--api-token", "tok-opsview", "--api-uri", api.BaseURI(),
                                      "--lock-dir", (dir_ / "locks").string(), "--run-dir", dir_.string(),
                                      "--log-type", "stderr", "--binding", "127.0.0.1:" + std::to_string(port),
                                      "--capture-device", "lo", "--events-file", events.string(), "--aggr-uri",
                                      aggregator->Address(), "--prometheus-listen",
                                      "127.0.0.1:" + std::to_string(metrics_port)},
                                     {{"SSL_CERT_FILE", api.CaFile()}}, agent_err),
             agent_err);
  // The agent's "] Applying filter" line marks capture on lo as open, so the workload's loopback
  // traffic to the server port is seen.
  ASSERT_TRUE(agent.Await(agent_err, "] Applying filter", 20s)) << agent.Err();
  ASSERT_THAT(agent.Err(), HasSubstr("serving metrics and the status page on http://127.0.0.1:"));

  // Prometheus with a scrape interval of 1 s, its storage in the test's directory.
  const std::uint16_t prom_port = FreePort();
  {
    // Scraping every second with the agent's metrics port as the only target bounds how stale the
    // queried counts can be.
    std::ofstream cfg(dir_ / "prometheus.yml");
    cfg << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\nscrape_configs:\n"
        << "  - job_name: agent\n    static_configs:\n      - targets: ['127.0.0.1:" << metrics_port << "']\n";
  }
  Proc prom = Proc::Spawn({"prometheus", "--config.file=" + (dir_ / "prometheus.yml").string(),
                           "--storage.tsdb.path=" + (dir_ / "tsdb").string(),
                           "--web.listen-address=127.0.0.1:" + std::to_string(prom_port)},
                          dir_ / "prom.out", dir_ / "prom.err");
  // Prometheus logs its readiness line to stderr, so prom.err is watched, for up to 60 s.
  ASSERT_TRUE(prom.Await(dir_ / "prom.err", "Server is ready to receive web requests", 60s)) << prom.Err();
  std::this_thread::sleep_for(300ms);

  // The driver is not waited on until after the first DOM dump, so the page is rendered while the
  // workload runs.
  Proc driver = Proc::Spawn({"node", (kTools / "drive_node.js").string(), "--port", std::to_string(port),
                             "--rounds", "3", "--out", (dir_ / "driver.jsonl").string()},
                            dir_ / "driver.out", dir_ / "driver.err");

  // While the workload runs, Chromium renders the status page.
  std::this_thread::sleep_for(2s);
  // The screenshot goes under the build directory, not dir_, so it survives TearDown.
  const fs::path shot = fs::path(QS_BINARY_DIR) / "test-artifacts" / "status-page.png";
  fs::create_directories(shot.parent_path());
  const std::string page_url = "http://127.0.0.1:" + std::to_string(metrics_port) + "/";
  const std::vector<std::string> chrome = {"chromium", "--headless", "--no-sandbox", "--disable-gpu",
                                           "--disable-dev-shm-usage", "--user-data-dir=" + (dir_ / "chrome").string()};
  // Builds the shared flags, then the extra ones, with the page URL last.
  auto chrome_args = [&](std::vector<std::string> extra) {
    std::vector<std::string> a = chrome;
    a.insert(a.end(), extra.begin(), extra.end());
    a.push_back(page_url);
    return a;
  };
  {
    // --dump-dom prints the rendered DOM to stdout, which lands in dom0.html.
    Proc dom = Proc::Spawn(chrome_args({"--dump-dom"}), dir_ / "dom0.html", dir_ / "dom0.err");
    ASSERT_EQ(dom.Wait(90s), 0) << dom.Err();
    const std::string html = ReadFile(dir_ / "dom0.html");
    EXPECT_THAT(html, HasSubstr("<table id=\"families\">"));
    EXPECT_THAT(html, HasSubstr("http-equiv=\"refresh\""));
  }
  ASSERT_EQ(driver.Wait(180s), 0) << driver.Err();

  // Every event written reaches the statistics; then one publication and one scrape.
  (void)qs::core::testing::AwaitSettledLines(events);
  // json::parse without the no-throw form makes any malformed event line end the test with an
  // exception; total counts every line, while written counts only action "query", per query id.
  std::map<std::string, double> written;  // query families of action "query": events per query id
  std::size_t total = 0;
  {
    std::ifstream in(events);
    for (std::string l; std::getline(in, l);) {
      const json e = json::parse(l);
      ++total;
      if (e["action"] == "query") written[e["query"].get<std::string>()] += 1;
    }
  }
  ASSERT_GT(written.size(), 10u);

  // Within one scrape interval of the last event, Prometheus holds every family's count.
  std::map<std::string, double> scraped;
  double processed = -1;
  // Polls every 500 ms for up to 20 s, rebuilding scraped from scratch each round; processed stays
  // -1 until the series exists.
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(500ms);
    scraped.clear();
    for (const json& r : PromQuery(prom_port, "qs_durid_odido_query_requests_total{action=\"query\"}")) {
      // The Prometheus API gives each sample as [time, "value"], so element 1 is a string and goes
      // through stod.
      scraped[r["metric"]["query_id"].get<std::string>()] = std::stod(r["value"][1].get<std::string>());
    }
    const json p = PromQuery(prom_port, "qs_durid_odido_events_processed_total");
    if (!p.empty()) processed = std::stod(p[0]["value"][1].get<std::string>());
    // Comparing doubles exactly is sound here because both sides are whole-number counts.
    if (scraped == written && processed == static_cast<double>(total)) break;
  }
  EXPECT_EQ(scraped, written);
  EXPECT_EQ(processed, static_cast<double>(total));

  // The thirteen latency buckets, cumulative, the last one holding every banded event.
  std::map<double, double> buckets;
  for (const json& r : PromQuery(prom_port, "qs_durid_odido_query_latency_seconds_bucket")) {
    // stod accepts "+Inf", so the +Inf bucket sorts last in the map and prev ends as its count.
    buckets[std::stod(r["metric"]["le"].get<std::string>())] = std::stod(r["value"][1].get<std::string>());
  }
  ASSERT_EQ(buckets.size(), 13u);
  double prev = 0;
  // Cumulative buckets must never decrease from one bound to the next.
  for (const auto& [le, n] : buckets) {
    EXPECT_GE(n, prev) << le;
    prev = n;
  }
  const json count = PromQuery(prom_port, "qs_durid_odido_query_latency_seconds_count");
  ASSERT_EQ(count.size(), 1u);
  // The histogram's count must equal the +Inf bucket.
  EXPECT_EQ(std::stod(count[0]["value"][1].get<std::string>()), prev);
  EXPECT_GT(prev, 0);
  // Errors by code and the agent's own health are there too.
  EXPECT_FALSE(PromQuery(prom_port, "qs_durid_odido_query_errors_total").empty());
  EXPECT_FALSE(PromQuery(prom_port, "qs_durid_odido_capture_packets_received_total{device=\"lo\"}").empty());
  EXPECT_FALSE(PromQuery(prom_port, "process_resident_memory_bytes").empty());

  // The exposition passes Prometheus' own linter.
  const std::string scrape = Get(metrics_port, "/metrics");
  // The exposition is fetched directly from the agent, not through Prometheus.
  ASSERT_FALSE(scrape.empty());
  {
    std::ofstream(dir_ / "scrape.txt") << scrape;
  }
  // system returns the shell's status, which is 0 only when promtool accepts the file fed on its
  // stdin.
  const int lint = std::system(("promtool check metrics < " + (dir_ / "scrape.txt").string() + " > " +
                                (dir_ / "lint.txt").string() + " 2>&1")
                                   .c_str());
  EXPECT_EQ(lint, 0) << ReadFile(dir_ / "lint.txt");
  // No query text on it: the workload's literal values appear nowhere.
  EXPECT_EQ(scrape.find("carol"), std::string::npos);

  // The page loaded again (as its refresh does) lists the same families; a screenshot is kept.
  Proc dom = Proc::Spawn(chrome_args({"--dump-dom"}), dir_ / "dom.html", dir_ / "dom.err");
  ASSERT_EQ(dom.Wait(90s), 0) << dom.Err();
  const std::string html = ReadFile(dir_ / "dom.html");
  // Each captured group is one query id of 16 hex digits on a row of action "query".
  const std::regex row(R"(<tr><td>([0-9a-f]{16})</td><td>query</td>)");
  std::set<std::string> rows;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), row); it != std::sregex_iterator(); ++it) {
    rows.insert((*it)[1]);
  }
  EXPECT_GT(rows.size(), 5u) << html.substr(0, 2000);
  // Every id the page lists must be one the events file holds.
  for (const auto& id : rows) EXPECT_TRUE(written.contains(id)) << id;
  EXPECT_THAT(html, HasSubstr("<svg id=\"histogram\""));
  Proc png = Proc::Spawn(chrome_args({"--screenshot=" + shot.string(), "--window-size=1280,1000"}),
                         dir_ / "png.out", dir_ / "png.err");
  EXPECT_EQ(png.Wait(90s), 0) << png.Err();
  ASSERT_TRUE(fs::exists(shot));
  // A PNG file begins with the byte 0x89 followed by "PNG", so bytes 1 to 3 identify it.
  EXPECT_EQ(ReadFile(shot).substr(1, 3), "PNG");
  EXPECT_GT(fs::file_size(shot), 5'000u);

  // Both processes are stopped with SIGTERM, and each must exit with status 0 within its time-out.
  prom.Signal(SIGTERM);
  EXPECT_EQ(prom.Wait(30s), 0) << prom.Err();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(20s), 0) << agent.Err();
}

}  // namespace

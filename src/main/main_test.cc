// The built program, run as a user runs it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <cctype>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Result {
  int status = -1;
  std::string out, err;
};

std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Result RunAgent(const std::vector<std::string>& args) {
  const fs::path dir = fs::temp_directory_path() / ("qs_main_test_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string cmd = std::string("'") + QS_AGENT_BINARY + "'";
  for (const std::string& a : args) cmd += " '" + a + "'";
  cmd += " >'" + (dir / "out").string() + "' 2>'" + (dir / "err").string() + "'";
  Result r;
  const int raw = std::system(cmd.c_str());
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  r.out = Slurp(dir / "out");
  r.err = Slurp(dir / "err");
  fs::remove_all(dir);
  return r;
}

// Whether text holds the log line "YYYY/MM/DD hh:mm:ss [LEVEL] pid[N] message".
bool HasLogLine(const std::string& text, const std::string& level, const std::string& message) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // The date and time: digits where the pattern has 9.
    constexpr std::string_view kStamp = "9999/99/99 99:99:99 ";
    if (line.size() < kStamp.size()) continue;
    bool stamp = true;
    for (std::size_t i = 0; i < kStamp.size(); ++i) {
      stamp = stamp && (kStamp[i] == '9' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == kStamp[i]);
    }
    if (!stamp) continue;
    std::string_view rest = std::string_view(line).substr(kStamp.size());
    const std::string head = "[" + level + "] pid[";
    if (!rest.starts_with(head)) continue;
    rest.remove_prefix(head.size());
    std::size_t digits = 0;
    while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits]))) ++digits;
    if (digits == 0 || rest.substr(digits, 2) != "] ") continue;
    if (rest.substr(digits + 2) == message) return true;
  }
  return false;
}

TEST(MainTest, MissingCaptureFileIsFatal) {
  const std::string file = "/nonexistent/qs-missing.pcap";
  Result r = RunAgent({"--dump-file", file, "--binding", "127.0.0.1:28051", "--log-type", "stderr"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(HasLogLine(r.err, "FATAL",
                         "error creating sniffer: OpenOffline(" + file + ",nil) failed: " + file +
                             ": No such file or directory"))
      << r.err;
  EXPECT_EQ(r.err.find("exiting main"), std::string::npos);
}

TEST(MainTest, RealCaptureEndsWithStatisticsAndExitsZero) {
  const std::string file = std::string(QS_TESTDATA_DIR) + "/captures/s1_varied.pcap";
  Result r = RunAgent({"--dump-file", file, "--binding", "127.0.0.1:28051", "--log-type", "stderr"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(HasLogLine(r.err, "INFO", "creating qs-durid-odido sniffer agent for file: " + file))
      << r.err;
  // The statistics text is one log line; its line breaks are written escaped.
  // The capture filter lets through the 275 frames of the four IPv4 connections to the bound
  // endpoint (IPv6 is off for an IPv4 binding).
  EXPECT_TRUE(HasLogLine(r.err, "INFO", R"(Captured: 275\nDecodeErr: 0\nReceived: 275\nDropped: 0\nIfDropped: 0)"))
      << r.err;
  EXPECT_TRUE(HasLogLine(r.err, "INFO", "qs-durid-odido version 1.9.178 exiting main")) << r.err;
  // The summary for the terminal; the message counts are the oracle's for those connections.
  EXPECT_NE(r.out.find("frames captured:     275"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("TCP segments:        275"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("decoder results:     ok=275"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("client connections:  4 opened, 4 closed"), std::string::npos) << r.out;
  // One query event per request of those connections (the oracle's 122), 12 of them failed.
  EXPECT_NE(r.out.find("query events:        122 (12 with errors, 0 slow)"), std::string::npos) << r.out;
  // Nothing of this capture is dropped anywhere, and the summary and the log say so.
  EXPECT_NE(r.out.find("decoder drops:       corrupted-streams=0 discarded-requests=0 evicted-requests=0 "
                       "unmatched-replies=0 evicted-cursors=0\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("table drops:         evicted-connections=0 failed-decoders=0\n"), std::string::npos) << r.out;
  EXPECT_TRUE(HasLogLine(r.err, "INFO",
                         "drops: corrupted-streams=0 discarded-requests=0 evicted-requests=0 unmatched-replies=0 "
                         "evicted-cursors=0 evicted-connections=0 failed-decoders=0"))
      << r.err;
}

// With an IPv6 binding all ten connections are watched, and "events-file" shows every event:
// one line per request of the oracle, with its client and capture time.
TEST(MainTest, EventsFileHoldsOneLinePerRequest) {
  const std::string file = std::string(QS_TESTDATA_DIR) + "/captures/s1_varied.pcap";
  const std::string events = ::testing::TempDir() + "/main_test_events.jsonl";
  Result r = RunAgent({"--dump-file", file, "--binding", "[::]:28051", "--log-type", "stderr", "--events-file", events});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("client connections:  10 opened, 10 closed"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("query events:        253 (24 with errors, 0 slow)"), std::string::npos) << r.out;

  std::vector<std::string> lines;
  {
    std::ifstream in(events);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  std::ifstream oracle(std::string(QS_CORPUS_DIR) + "/s1_varied.oracle.tsv");
  std::string row;
  std::getline(oracle, row);
  std::size_t requests = 0;
  while (std::getline(oracle, row)) {
    std::vector<std::string> f;
    for (std::size_t at = 0;;) {
      const std::size_t tab = row.find('\t', at);
      f.push_back(row.substr(at, tab - at));
      if (tab == std::string::npos) break;
      at = tab + 1;
    }
    if (f.size() < 6 || f[5] != "C>S") continue;
    ++requests;
    const std::string& t = f[1];  // seconds.nanoseconds
    const std::string us = t.substr(0, t.find('.')) + t.substr(t.find('.') + 1, 6);
    const std::string origin = "\"origin\":\"" + f[3] + "\"";
    const std::string when = "\"timestamp_us\":" + us + ",";
    const auto n = std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(origin) != std::string::npos && l.find(when) != std::string::npos;
    });
    EXPECT_EQ(n, 1) << "request frame " << f[0] << " from " << f[3] << " at " << t;
  }
  EXPECT_EQ(requests, 253u);
  EXPECT_EQ(lines.size(), requests);
}

TEST(MainTest, OptionSpellings) {
  const std::string file = std::string(QS_CORPUS_DIR) + "/s5_raw_checksum.pcap";
  // name=value, a single dash, and a level that silences the info lines.
  Result r = RunAgent({"--dump-file=" + file, "-binding=127.0.0.1:28055", "--log-type=stderr", "--log-level", "3"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("[INFO]"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("client connections:  1 opened, 1 closed"), std::string::npos) << r.out;
  // A binding that does not match the capture's server port sees no client connection.
  r = RunAgent({"--dump-file=" + file, "--binding=127.0.0.1:27017", "--log-type=stderr"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("client connections:  0 opened, 0 closed"), std::string::npos) << r.out;
}

TEST(MainTest, BadCommandLines) {
  Result r = RunAgent({"--dump-file", "x.pcap", "--log-type", "stderr"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(HasLogLine(r.err, "FATAL", "binding flag required.")) << r.err;

  r = RunAgent({"--no-such-option=1"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("flag provided but not defined: -no-such-option"), std::string::npos) << r.err;

  r = RunAgent({"--dump-file"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("flag needs an argument: -dump-file"), std::string::npos) << r.err;

  r = RunAgent({"--log-level=loud"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("invalid value \"loud\" for flag -log-level: parse error"), std::string::npos) << r.err;

  r = RunAgent({"--binding=127.0.0.1:28051", "--log-type=carrier-pigeon"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("illegal value for --log-type:carrier-pigeon"), std::string::npos) << r.err;

  // An events file that cannot be written ends the agent before it starts anything.
  r = RunAgent({"--dump-file", std::string(QS_CORPUS_DIR) + "/s5_raw_checksum.pcap", "--binding=127.0.0.1:28055",
                "--log-type=stderr", "--events-file=/nonexistent/events.jsonl"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(HasLogLine(r.err, "FATAL",
                         "can't write query events to /nonexistent/events.jsonl: open /nonexistent/events.jsonl: "
                         "No such file or directory"))
      << r.err;
  EXPECT_EQ(r.err.find("starting, binding"), std::string::npos) << r.err;
}

}  // namespace

// The built program, run as a user runs it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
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

std::vector<std::string> DefaultArgs(const fs::path& dir) {
  return {"--host-id", "7", "--api-token", "test-token", "--dry-run", "--fetch-config=false", "--lock-dir",
          (dir / "locks").string()};
}

Result RunAgent(const std::vector<std::string>& args, const std::string& prefix = "") {
  const fs::path dir = fs::temp_directory_path() / ("qs_main_test_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string cmd = prefix + (prefix.empty() ? "" : " ") + "'" + QS_AGENT_BINARY + "'";
  // What every run needs besides the case's own options: an identity, a token, no API calls,
  // and a lock of its own. Options given by the case come later and win.
  for (const std::string& a : DefaultArgs(dir)) cmd += " '" + a + "'";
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
  // The statistics are one readable log line, the fields separated by commas.
  // The capture filter lets through the 275 frames of the four IPv4 connections to the bound
  // endpoint (IPv6 is off for an IPv4 binding).
  EXPECT_TRUE(HasLogLine(r.err, "INFO", "Captured: 275, DecodeErr: 0, Received: 275, Dropped: 0, IfDropped: 0"))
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

// A capture file rewritten: its header and its records, for fixtures made from a real capture.
struct CaptureRecords {
  std::string header;
  std::vector<std::string> records;  // each with its 16-byte record header

  static CaptureRecords Read(const fs::path& p) {
    const std::string bytes = Slurp(p);
    CaptureRecords c;
    c.header = bytes.substr(0, 24);
    for (std::size_t at = 24; at + 16 <= bytes.size();) {
      std::uint32_t incl = 0;
      std::memcpy(&incl, bytes.data() + at + 8, 4);
      c.records.push_back(bytes.substr(at, 16 + incl));
      at += 16 + incl;
    }
    return c;
  }
  void Write(const fs::path& p, int copies = 1) const {
    std::ofstream out(p, std::ios::binary);
    out << header;
    for (int i = 0; i < copies; ++i) {
      for (const std::string& r : records) out << r;
    }
  }
};

// A write error of the events file ends the agent: a FATAL line naming the file and the error,
// status 1, and no summary that would count the lost events. A full device, and a 64 KiB file
// system that fills up part-way through the events.
TEST(MainTest, EventsFileWriteErrorIsFatal) {
  const std::string file = std::string(QS_TESTDATA_DIR) + "/captures/s1_varied.pcap";
  Result r = RunAgent({"--dump-file", file, "--binding", "[::]:28051", "--log-type", "stderr", "--events-file", "/dev/full"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("] can't write query events to /dev/full: write: No space left on device (0 events written)\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("exiting main"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("query events:"), std::string::npos) << r.out;

  char tmpl[] = "/tmp/qs_main_tmpfs.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string mnt = tmpl;
  if (std::system(("mount -t tmpfs -o size=64k tmpfs '" + mnt + "' 2>/dev/null").c_str()) != 0) {
    fs::remove(mnt);
    GTEST_SKIP() << "cannot mount a 64 KiB tmpfs here (not root?)";
  }
  // 253 events of about 350 bytes each do not fit.
  const std::string events = mnt + "/events.jsonl";
  r = RunAgent({"--dump-file", file, "--binding", "[::]:28051", "--log-type", "stderr", "--events-file", events});
  const std::string written = Slurp(events);
  (void)std::system(("umount '" + mnt + "'").c_str());
  fs::remove(mnt);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("] can't write query events to " + events + ": write: No space left on device ("),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("exiting main"), std::string::npos) << r.err;
  // What did fit is whole lines only.
  EXPECT_GT(written.size(), 32'000u);
  EXPECT_LE(written.size(), 65'536u);
  EXPECT_TRUE(written.ends_with("}\n")) << written.substr(written.size() - std::min<std::size_t>(written.size(), 200));
}

// A reader of the events that went away is a write error like any other: FATAL with the
// output's name and status 1, not a death by SIGPIPE with no word said.
TEST(MainTest, EventsReaderThatWentAwayIsFatal) {
  const fs::path dir = fs::temp_directory_path() / ("qs_main_pipe_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string file = std::string(QS_TESTDATA_DIR) + "/captures/s1_varied.pcap";
  // The reader ends before the agent has written anything.
  const std::string cmd = "bash -c \"'" + std::string(QS_AGENT_BINARY) + "' --dump-file '" + file +
                          "' --binding '[::]:28051' --log-type stderr --events-file - --host-id 7 --api-token t --dry-run "
                          "--fetch-config=false --lock-dir '" + (dir / "locks").string() + "' 2>'" + (dir / "err").string() +
                          "' | true; echo \\${PIPESTATUS[0]} >'" + (dir / "status").string() + "'\"";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::string status = Slurp(dir / "status");
  const std::string err = Slurp(dir / "err");
  fs::remove_all(dir);
  EXPECT_EQ(status, "1\n") << err;
  EXPECT_NE(err.find("] can't write query events to -: write: Broken pipe ("), std::string::npos) << err;
}

// A configuration file that is not a small regular file ends start-up at once with its name
// and the reason; /dev/zero and a FIFO without a writer used to grow or block for ever.
TEST(MainTest, ConfigFileThatIsNoFile) {
  const fs::path dir = fs::temp_directory_path() / ("qs_main_cfg_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ASSERT_EQ(::mkfifo((dir / "cfg.fifo").c_str(), 0600), 0);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/dev/zero", "config file /dev/zero: not a regular file (a character device)"},
      {dir.string(), "config file " + dir.string() + ": not a regular file (a directory)"},
      {(dir / "cfg.fifo").string(), "config file " + (dir / "cfg.fifo").string() + ": not a regular file (a FIFO)"},
  };
  for (const auto& [path, error] : cases) {
    // "timeout" stands between a regression and a test run that never ends.
    Result r = RunAgent({"--config-file", path, "--binding=127.0.0.1:28051", "--log-type=stderr"}, "timeout 20");
    EXPECT_EQ(r.status, 1) << path << r.err;
    EXPECT_NE(r.err.find(error), std::string::npos) << r.err;
  }
  fs::remove_all(dir);
}

// A capture that gives nothing, or only cut payloads, says so and why instead of ending with a
// quiet empty summary.
TEST(MainTest, UnusableCapturesAreNamedWithTheReason) {
  const fs::path dir = fs::temp_directory_path() / ("qs_main_unusable_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const CaptureRecords real = CaptureRecords::Read(std::string(QS_TESTDATA_DIR) + "/captures/s1_varied.pcap");

  // Every record cut to 96 bytes, as a snapshot length of 96 would: headers kept, payloads lost.
  CaptureRecords cut = real;
  cut.header[16] = 96;
  cut.header[17] = cut.header[18] = cut.header[19] = 0;
  for (std::string& rec : cut.records) {
    std::uint32_t incl = 0;
    std::memcpy(&incl, rec.data() + 8, 4);
    if (incl <= 96) continue;
    const std::uint32_t n = 96;
    std::memcpy(rec.data() + 8, &n, 4);
    rec.resize(16 + 96);
  }
  cut.Write(dir / "cut.pcap");
  Result r = RunAgent({"--dump-file", (dir / "cut.pcap").string(), "--binding", "127.0.0.1:28051", "--log-type", "stderr"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("[WARN] pid["), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" frames of " + (dir / "cut.pcap").string() +
                       " were cut by the capture's snapshot length: their payloads are lost\n"),
            std::string::npos)
      << r.err;

  // The same frames declared as raw IP (link type 101, DLT_RAW 12 to the capture library):
  // nothing passes the filter for that link type.
  CaptureRecords raw = real;
  raw.header[20] = 101;
  raw.Write(dir / "raw.pcap");
  r = RunAgent({"--dump-file", (dir / "raw.pcap").string(), "--binding", "127.0.0.1:28051", "--log-type", "stderr"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(HasLogLine(r.err, "WARN",
                         "no frame of " + (dir / "raw.pcap").string() +
                             " matched the capture filter for binding 127.0.0.1:28051 (link type 12, vlan-level 0): "
                             "the binding, the link type or the VLAN depth does not match the capture"))
      << r.err;

  // Cut short in the middle of a record: the warning says where reading stopped.
  {
    std::string bytes = Slurp(std::string(QS_TESTDATA_DIR) + "/captures/s1_varied.pcap");
    bytes.resize(100'000);
    std::ofstream(dir / "truncated.pcap", std::ios::binary) << bytes;
  }
  r = RunAgent({"--dump-file", (dir / "truncated.pcap").string(), "--binding", "127.0.0.1:28051", "--log-type", "stderr"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("truncated dump file"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("(reading " + (dir / "truncated.pcap").string() + " stopped at byte 100000, after "),
            std::string::npos)
      << r.err;

  // The real capture has nothing to warn about.
  r = RunAgent({"--dump-file", std::string(QS_TESTDATA_DIR) + "/captures/s1_varied.pcap", "--binding", "127.0.0.1:28051",
                "--log-type", "stderr"});
  EXPECT_EQ(r.err.find("snapshot length"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("matched the capture filter"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("could be decoded"), std::string::npos) << r.err;
  fs::remove_all(dir);
}

TEST(MainTest, OptionSpellings) {
  const std::string file = std::string(QS_CORPUS_DIR) + "/s5_raw_checksum.pcap";
  // name=value, a single dash, and a level that silences the info lines.
  Result r = RunAgent({"--dump-file=" + file, "-binding=127.0.0.1:28055", "--log-type=stderr", "--log-level", "3"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("[INFO]"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("client connections:  1 opened, 1 closed"), std::string::npos) << r.out;
  // "log-level" takes the level names its help lists, in any case, as well as numbers.
  for (const std::string level : {"WARN", "warn", "Fatal"}) {
    r = RunAgent({"--dump-file=" + file, "-binding=127.0.0.1:28055", "--log-type=stderr", "--log-level", level});
    EXPECT_EQ(r.status, 0) << level << r.err;
    EXPECT_EQ(r.err.find("[INFO]"), std::string::npos) << level << r.err;
    EXPECT_NE(r.out.find("client connections:  1 opened, 1 closed"), std::string::npos) << level << r.out;
  }
  r = RunAgent({"--dump-file=" + file, "-binding=127.0.0.1:28055", "--log-type=stderr", "--log-level=debug"});
  EXPECT_NE(r.err.find("[DEBUG]"), std::string::npos) << r.err;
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
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("flag provided but not defined: -no-such-option"), std::string::npos) << r.err;

  r = RunAgent({"--dump-file"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("flag needs an argument: -dump-file"), std::string::npos) << r.err;

  r = RunAgent({"--log-level=loud"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("invalid value \"loud\" for flag -log-level: parse error"), std::string::npos) << r.err;

  r = RunAgent({"--binding=127.0.0.1:28051", "--log-type=carrier-pigeon"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("illegal value for --log-type:carrier-pigeon"), std::string::npos) << r.err;

  // A binding that cannot be used is named in the error; port 0 is refused.
  r = RunAgent({"--dump-file", std::string(QS_CORPUS_DIR) + "/s5_raw_checksum.pcap", "--binding=127.0.0.1:0",
                "--log-type=stderr"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(HasLogLine(r.err, "FATAL", "error creating sniffer: binding 127.0.0.1:0: port 0 cannot be captured"))
      << r.err;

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

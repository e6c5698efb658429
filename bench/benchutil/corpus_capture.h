// The capture the MongoDB benchmarks replay: QS_BENCH_MONGO_CAPTURE (server port
// QS_BENCH_MONGO_PORT, default 27017); else the large benchmark capture when it was made; else the
// corpus' s2_concurrent cloned QS_BENCH_MONGO_COPIES times (default 400) with amplify.py, made once
// into /tmp and kept for later runs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace qs::bench {

struct CorpusCapture {
  std::string path;
  std::uint16_t port = 0;
};

// The large capture made by the corpus' bench script, used first when present.
inline constexpr char kBenchCapture[] = "/tmp/mongo-bench-dev/bench_big.pcap";
inline constexpr std::uint16_t kBenchCapturePort = 28060;

// The server port of s2_concurrent, read from its oracle (a client-to-server row's destination).
inline std::uint16_t S2ServerPort() {
  std::ifstream in(std::string(QS_CORPUS_DIR) + "/s2_concurrent.oracle.tsv");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    if (line.find("\tC>S\t") == std::string::npos) continue;
    std::size_t a = 0;
    for (int i = 0; i < 4; ++i) a = line.find('\t', a) + 1;
    const std::string dst = line.substr(a, line.find('\t', a) - a);
    return static_cast<std::uint16_t>(std::stoi(dst.substr(dst.rfind(':') + 1)));
  }
  return 0;
}

// The corpus' s2_concurrent cloned by amplify.py into /tmp/qs_bench_<name>_s2x<copies>.pcap, made
// on first use and kept; copies come from the variable copies_env (default_copies when unset) and
// must be a plain number, since they become part of a shell command. Exits on failure.
inline std::string AmplifiedS2(const char* who, const char* name, const char* copies_env, const char* default_copies) {
  const char* env = std::getenv(copies_env);
  const std::string copies = env != nullptr ? env : default_copies;
  if (copies.empty() || copies.size() > 9 || copies.find_first_not_of("0123456789") != std::string::npos) {
    std::fprintf(stderr, "%s: %s must be a number of copies\n", who, copies_env);
    std::exit(1);
  }
  const std::string p = "/tmp/qs_bench_" + std::string(name) + "_s2x" + copies + ".pcap";
  if (!std::filesystem::exists(p)) {
    const std::string cmd = "python3 " + std::string(QS_CORPUS_DIR) + "/gen/amplify.py " + QS_CORPUS_DIR +
                            "/s2_concurrent.pcap " + p + ".tmp --server-port " + std::to_string(S2ServerPort()) +
                            " --copies " + copies + " >/dev/null && mv " + p + ".tmp " + p;
    std::fprintf(stderr, "%s: making %s\n", who, p.c_str());
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "%s: %s failed\n", who, cmd.c_str());
      std::exit(1);
    }
  }
  return p;
}

// who names the benchmark in its messages; use_bench_capture prefers the large capture.
inline CorpusCapture ResolveCapture(const char* who, bool use_bench_capture) {
  if (const char* env = std::getenv("QS_BENCH_MONGO_CAPTURE"); env != nullptr) {
    const char* port = std::getenv("QS_BENCH_MONGO_PORT");
    return {env, static_cast<std::uint16_t>(port != nullptr ? std::atoi(port) : 27017)};
  }
  if (use_bench_capture && std::filesystem::exists(kBenchCapture)) return {kBenchCapture, kBenchCapturePort};
  return {AmplifiedS2(who, "mongo", "QS_BENCH_MONGO_COPIES", "400"), S2ServerPort()};
}

}  // namespace qs::bench

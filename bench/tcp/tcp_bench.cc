// The connection table replaying a large real capture, in each processing mode, beside a bare
// libpcap read of the same file. The capture is s2_concurrent amplified with the corpus's
// amplify.py (QS_BENCH_TCP_COPIES copies, default 40) into /tmp, made on first use.
//
// Run: bench_tcp [--benchmark_filter=...]; the last lines print each mode's time per packet
// against the bare read.
#include <benchmark/benchmark.h>
#include <pcap/pcap.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "benchutil/corpus_capture.h"
#include "proto/tcp/sniffer/sniffer.h"
#include "qsdump/client/client.h"

namespace {

namespace sniffer = qs::proto::tcp::sniffer;

const std::string& Capture() {
  static const std::string path = qs::bench::AmplifiedS2("bench_tcp", "tcp", "QS_BENCH_TCP_COPIES", "40");
  return path;
}

// Frames whole messages without obtaining memory, as the wire decoder's framing does.
class Framer : public sniffer::TcpConnectionHandler {
 public:
  sniffer::DecoderResponse OnRequest(sniffer::Timestamp, sniffer::TcpReader* r) override { return Frame(r); }
  sniffer::DecoderResponse OnResponse(sniffer::Timestamp, sniffer::TcpReader* r) override { return Frame(r); }
  void OnReset() override { start_.Reset(); }
  void OnClear() override { start_.Reset(); }

 private:
  sniffer::DecoderResponse Frame(sniffer::TcpReader* r) {
    if (r == nullptr) {
      start_.Reset();
      return sniffer::DecoderDone;
    }
    r->Restore(start_);
    for (;;) {
      const sniffer::Offset at = r->Tell();
      std::byte hdr[4];
      auto got = r->Read(hdr);
      if (got.n == 0 && got.eof) {
        start_.Reset();
        return sniffer::DecoderDone;
      }
      std::uint32_t len = 0;
      for (int i = 3; i >= 0; --i) len = len << 8 | static_cast<std::uint32_t>(hdr[i]);
      r->Restore(at);
      if (got.eof || len < 16 || r->PayloadStats().readableBytes < len) {
        if (!got.eof && len < 16) return sniffer::DecoderDone;
        r->DropConsumed();
        start_ = r->Tell();
        return sniffer::DecoderNeedMore;
      }
      (void)r->Seek(len, 1);
    }
  }
  sniffer::Offset start_;
};

int ReadAll() {
  char err[PCAP_ERRBUF_SIZE];
  pcap_t* p = pcap_open_offline(Capture().c_str(), err);
  if (p == nullptr) {
    std::fprintf(stderr, "bench_tcp: %s\n", err);
    std::exit(1);
  }
  int n = 0;
  pcap_loop(p, 0, [](u_char* u, const pcap_pkthdr*, const u_char*) { ++*reinterpret_cast<int*>(u); },
            reinterpret_cast<u_char*>(&n));
  pcap_close(p);
  return n;
}

std::int64_t Packets() {
  static const std::int64_t n = ReadAll();
  return n;
}

void Report(benchmark::State& state) {
  const auto packets = static_cast<double>(Packets()) * static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<std::int64_t>(packets));
  state.counters["ns/packet"] = benchmark::Counter(packets, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// libpcap's own loop over the file with an empty handler: the floor any reader pays.
void BM_BareRead(benchmark::State& state) {
  (void)Packets();
  for (auto _ : state) benchmark::DoNotOptimize(ReadAll());
  Report(state);
}

// The capture-file source as the agent runs it: filter, frame decoding, table, reassembly and
// a framing decoder, until the file ends and every connection is closed.
void BM_Table(benchmark::State& state) {
  const auto mode = static_cast<sniffer::CapSyncMode>(state.range(0));
  const std::string binding = "0.0.0.0:" + std::to_string(qs::bench::S2ServerPort());
  (void)Packets();
  for (auto _ : state) {
    sniffer::SnifferSettings settings;
    settings.reportIncompletePayload = true;
    settings.syncMode = mode;
    auto t = qs::qsdump::client::NewTcpDumpSniffer(Capture(), binding, false, 0, 0, true, 0, std::move(settings),
                                                   [] { return std::make_unique<Framer>(); });
    if (!t) {
      state.SkipWithError(t.error().String().c_str());
      return;
    }
    if (!(*t)->Run(4000)) {
      state.SkipWithError("Run failed");
      return;
    }
  }
  Report(state);
}

}  // namespace

BENCHMARK(BM_BareRead)->Unit(benchmark::kMillisecond)->MinTime(2.0)->MeasureProcessCPUTime();
BENCHMARK(BM_Table)->Arg(sniffer::CapSyncModeSync)->Arg(sniffer::CapSyncModeAsync)->Arg(sniffer::CapSyncModeAuto)
    ->ArgName("mode")->Unit(benchmark::kMillisecond)->MinTime(2.0)->MeasureProcessCPUTime();

BENCHMARK_MAIN();

// Cost of the per-packet path against a bare libpcap read of the same bytes.
//
// A real capture (s2_concurrent.pcap, its frames repeated to about 64k) is held in memory and
// read through fmemopen, so the disk is out of the picture. BM_BareRead runs libpcap's loop with
// an empty handler; BM_DecodePath runs the agent's loop: handler, counters, decoding into the
// reused TcpPacket, and a callback that touches the result. The ratio of the two per-frame
// times is printed at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "proto/pcap/pcap.h"

namespace {

using qs::proto::pcap::Pcap;

constexpr int kCopies = 20;

// The capture file image: s2_concurrent's frames kCopies times over.
const std::string& Image() {
  static const std::string image = [] {
    const std::string src = std::string(QS_CORPUS_DIR) + "/s2_concurrent.pcap";
    char errbuf[PCAP_ERRBUF_SIZE];
    pcap_t* in = pcap_open_offline(src.c_str(), errbuf);
    if (in == nullptr) {
      std::fprintf(stderr, "bench_capture: %s\n", errbuf);
      std::exit(1);
    }
    struct Frame {
      pcap_pkthdr h;
      std::vector<u_char> b;
    };
    std::vector<Frame> frames;
    pcap_pkthdr* h;
    const u_char* b;
    while (pcap_next_ex(in, &h, &b) == 1) frames.push_back({*h, std::vector<u_char>(b, b + h->caplen)});
    char* buf = nullptr;
    std::size_t len = 0;
    std::FILE* mem = open_memstream(&buf, &len);
    pcap_dumper_t* out = pcap_dump_fopen(in, mem);
    for (int i = 0; i < kCopies; ++i) {
      for (const Frame& f : frames) pcap_dump(reinterpret_cast<u_char*>(out), &f.h, f.b.data());
    }
    pcap_dump_close(out);  // closes mem, which fixes buf and len
    pcap_close(in);
    std::string img(buf, len);
    std::free(buf);
    return img;
  }();
  return image;
}

std::FILE* OpenImage() {
  const std::string& img = Image();
  return fmemopen(const_cast<char*>(img.data()), img.size(), "rb");
}

void EmptyHandler(u_char*, const pcap_pkthdr*, const u_char*) {}

void BM_BareRead(benchmark::State& state) {
  for (auto _ : state) {
    char errbuf[PCAP_ERRBUF_SIZE];
    pcap_t* p = pcap_fopen_offline(OpenImage(), errbuf);
    pcap_loop(p, 0, EmptyHandler, nullptr);
    pcap_close(p);
  }
  // Frames per iteration, counted once outside the timed loop.
  static const std::int64_t per_iteration = [] {
    char errbuf[PCAP_ERRBUF_SIZE];
    pcap_t* p = pcap_fopen_offline(OpenImage(), errbuf);
    std::int64_t n = 0;
    pcap_pkthdr* h;
    const u_char* b;
    while (pcap_next_ex(p, &h, &b) == 1) ++n;
    pcap_close(p);
    return n;
  }();
  state.SetItemsProcessed(per_iteration * static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(Image().size()) * state.iterations());
}

void BM_DecodePath(benchmark::State& state) {
  std::int64_t frames = 0;
  std::uint64_t sink = 0;
  for (auto _ : state) {
    auto p = Pcap::OpenOffline("bench", OpenImage());
    (*p)->LoopWithCallbackAllocless(0, [&](qs::proto::pcap::pkt::TcpPacket& pk) {
      sink += pk.Payload.size() + pk.Seq;
      return false;
    });
    frames += (*p)->Getstats()->Captured;
    (*p)->Close();
  }
  benchmark::DoNotOptimize(sink);
  state.SetItemsProcessed(frames);
  state.SetBytesProcessed(static_cast<std::int64_t>(Image().size()) * state.iterations());
}

// The decoder alone over the capture's frames, already in memory: its share of the path.
void BM_DecodeOnly(benchmark::State& state) {
  struct Frame {
    qs::proto::pcap::pkt::FrameHeader h;
    std::vector<std::byte> b;
  };
  static const std::vector<Frame> frames = [] {
    std::vector<Frame> out;
    char errbuf[PCAP_ERRBUF_SIZE];
    pcap_t* p = pcap_fopen_offline(OpenImage(), errbuf);
    pcap_pkthdr* h;
    const u_char* b;
    while (out.size() < 4096 && pcap_next_ex(p, &h, &b) == 1) {
      const auto* bytes = reinterpret_cast<const std::byte*>(b);
      out.push_back({{h->ts.tv_sec, h->ts.tv_usec, h->caplen, h->len}, std::vector<std::byte>(bytes, bytes + h->caplen)});
    }
    pcap_close(p);
    return out;
  }();
  qs::proto::pcap::pkt::TcpPacket packet;
  std::uint64_t sink = 0;
  for (auto _ : state) {
    for (const Frame& f : frames) {
      const auto r = qs::proto::pcap::pkt::NewPacketAllocless(f.h, f.b, qs::proto::pcap::pkt::kLinkTypeEthernet, packet);
      sink += static_cast<std::uint64_t>(r) + packet.Payload.size();
    }
  }
  benchmark::DoNotOptimize(sink);
  state.SetItemsProcessed(static_cast<std::int64_t>(frames.size() * state.iterations()));
}

// Repetitions and their median keep the comparison steady on a shared machine.
BENCHMARK(BM_BareRead)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_DecodePath)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_DecodeOnly)->Unit(benchmark::kMicrosecond)->MinTime(0.5);

// Keeps each benchmark's frame rate (the median over repetitions, or the single run) so the
// ratio can be printed after the run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rate_[r.run_name.function_name] = it->second.value;
    }
  }
  void PrintRatio() const {
    auto bare = rate_.find("BM_BareRead"), full = rate_.find("BM_DecodePath");
    if (bare == rate_.end() || full == rate_.end() || full->second <= 0) return;
    std::printf("bare read:   %.2f M frames/s\n", bare->second / 1e6);
    std::printf("decode path: %.2f M frames/s\n", full->second / 1e6);
    std::printf("decode path costs %.3fx the bare read per frame (aim: <= 1.3x)\n", bare->second / full->second);
    if (auto d = rate_.find("BM_DecodeOnly"); d != rate_.end() && d->second > 0) {
      std::printf("decoder alone: %.1f ns per frame\n", 1e9 / d->second);
    }
  }

 private:
  std::map<std::string, double> rate_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Image();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio();
  benchmark::Shutdown();
  return 0;
}

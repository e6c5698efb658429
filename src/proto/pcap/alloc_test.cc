// The per-packet path obtains no memory: a real capture is replayed through the full loop
// (libpcap read, handler, decoder, callback) with every allocation of the process counted.
//
// This binary replaces the global operator new/delete and, outside the sanitizer builds (whose
// runtimes own malloc), malloc/calloc/realloc as well, so libpcap's own allocations count too.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/testing/alloc_counter/alloc_counter.h"
#include "proto/pcap/pcap.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QS_COUNT_MALLOC 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define QS_COUNT_MALLOC 0
#endif
#endif
#ifndef QS_COUNT_MALLOC
#define QS_COUNT_MALLOC 1
#endif

// The replacements below pair new with free by design; the compiler cannot see that.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<std::uint64_t> g_mallocs{0};
}  // namespace

#if QS_COUNT_MALLOC
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* malloc(std::size_t n) {
  g_mallocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t m) {
  g_mallocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, m);
}
void* realloc(void* p, std::size_t n) {
  g_mallocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
}
#endif

namespace qs::proto::pcap {
namespace {

namespace fs = std::filesystem;

// Writes the frames of src twice into dst: the first pass warms up (libpcap grows its read
// buffer to the largest frame), the second is measured.
std::size_t WriteTwice(const std::string& src, const std::string& dst) {
  char errbuf[PCAP_ERRBUF_SIZE];
  pcap_t* in = pcap_open_offline(src.c_str(), errbuf);
  EXPECT_NE(in, nullptr) << errbuf;
  if (in == nullptr) return 0;
  struct Frame {
    pcap_pkthdr h;
    std::vector<u_char> b;
  };
  std::vector<Frame> frames;
  pcap_pkthdr* h;
  const u_char* b;
  while (pcap_next_ex(in, &h, &b) == 1) frames.push_back({*h, std::vector<u_char>(b, b + h->caplen)});
  pcap_dumper_t* out = pcap_dump_open(in, dst.c_str());
  for (int pass = 0; pass < 2; ++pass) {
    for (const Frame& f : frames) pcap_dump(reinterpret_cast<u_char*>(out), &f.h, f.b.data());
  }
  pcap_dump_close(out);
  pcap_close(in);
  return frames.size();
}

TEST(AllocationTest, NoAllocationPerPacketAfterWarmUp) {
  const std::string src = std::string(QS_CORPUS_DIR) + "/s2_concurrent.pcap";
  const std::string file = (fs::temp_directory_path() / ("qs_alloc_test_" + std::to_string(::getpid()) + ".pcap")).string();
  const std::size_t per_pass = WriteTwice(src, file);
  ASSERT_GT(per_pass, 1000u);

  auto p = Pcap::OpenOffline(file);
  ASSERT_TRUE(p.has_value()) << p.error().String();
  Pcap& h = **p;
  std::uint64_t segments = 0, payload = 0;
  std::uint64_t news_at = 0, mallocs_at = 0;
  std::uint64_t measured = 0;
  // The callback does what a consumer of the view would: read the record and its payload.
  h.LoopWithCallbackAllocless(0, [&](pkt::TcpPacket& pk) {
    ++segments;
    payload += pk.Payload.size() + pk.Seq % 2;
    if (segments == per_pass + 1) {  // first segment of the second pass
      news_at = qs::core::testing::NewCount();
      mallocs_at = g_mallocs.load();
    }
    if (segments > per_pass) ++measured;
    return false;
  });
  const std::uint64_t news = qs::core::testing::NewCount() - news_at;
  const std::uint64_t mallocs = g_mallocs.load() - mallocs_at;
  auto st = h.Getstats();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->Captured, 2 * per_pass);
  ASSERT_EQ(segments, 2 * per_pass);
  EXPECT_GT(payload, 0u);
  EXPECT_GT(measured, 1000u);
  EXPECT_EQ(news, 0u) << "operator new calls over " << measured << " packets";
  if (QS_COUNT_MALLOC) {
    EXPECT_EQ(mallocs, 0u) << "malloc calls over " << measured << " packets";
  }
  h.Close();
  fs::remove(file);
}

// The counters work: a std::string beyond the small-string buffer is counted.
TEST(AllocationTest, CounterSeesAllocations) {
  const std::uint64_t before = qs::core::testing::NewCount();
  std::string* s = new std::string(100, 'x');
  EXPECT_GE(qs::core::testing::NewCount() - before, 2u);
  delete s;
#if QS_COUNT_MALLOC
  const std::uint64_t m = g_mallocs.load();
  void* raw = std::malloc(10);
  EXPECT_EQ(g_mallocs.load() - m, 1u);
  std::free(raw);
#endif
}

}  // namespace
}  // namespace qs::proto::pcap

// The bare libpcap read of a capture file, the floor the agent's throughput is measured against:
// every frame is read and one byte of it touched, nothing else. Prints the frame count.
#include <pcap/pcap.h>

#include <cstdint>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_pcap_read FILE\n");
    return 2;
  }
  char err[PCAP_ERRBUF_SIZE];
  pcap_t* p = pcap_open_offline(argv[1], err);
  if (p == nullptr) {
    std::fprintf(stderr, "bench_pcap_read: %s\n", err);
    return 1;
  }
  pcap_pkthdr* h = nullptr;
  const u_char* d = nullptr;
  std::uint64_t frames = 0, sum = 0;
  while (pcap_next_ex(p, &h, &d) == 1) {
    if (h->caplen > 0) sum += d[h->caplen - 1];
    ++frames;
  }
  pcap_close(p);
  std::printf("frames %llu (checksum %llu)\n", static_cast<unsigned long long>(frames), static_cast<unsigned long long>(sum));
  return 0;
}

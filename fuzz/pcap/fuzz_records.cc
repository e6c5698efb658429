// Bytes read as a classic capture file twice, by libpcap's own reader and by RecordReader: when
// RecordReader takes the file, both must give the same records (time stamps, lengths, bytes),
// end the same way and word any damage the same.
#include <pcap/pcap.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "proto/pcap/records.h"

namespace qpcap = qs::proto::pcap;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < qpcap::RecordReader::kFileHeader) return 0;
  std::FILE* f = fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
  if (f == nullptr) return 0;
  char err[PCAP_ERRBUF_SIZE] = {};
  pcap_t* p = pcap_fopen_offline(f, err);
  if (p == nullptr) {
    std::fclose(f);
    return 0;
  }
  const auto format = qpcap::ClassicRecordFormat(std::span(data, qpcap::RecordReader::kFileHeader),
                                                 pcap_datalink(p), pcap_snapshot(p));
  if (!format) {
    pcap_close(p);
    return 0;
  }
  const int fd = memfd_create("fuzz_records", 0);
  if (fd < 0 || ::write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
  qpcap::RecordReader reader(fd, qpcap::RecordReader::kFileHeader, *format);
  for (;;) {
    pcap_pkthdr* want = nullptr;
    const u_char* want_data = nullptr;
    const int w = pcap_next_ex(p, &want, &want_data);
    pcap_pkthdr got{};
    const u_char* got_data = nullptr;
    const int g = reader.Next(got, got_data);
    if (w == 1) {
      if (g != 1 || got.ts.tv_sec != want->ts.tv_sec || got.ts.tv_usec != want->ts.tv_usec ||
          got.caplen != want->caplen || got.len != want->len ||
          std::memcmp(got_data, want_data, got.caplen) != 0) {
        std::abort();
      }
      continue;
    }
    if (w == PCAP_ERROR_BREAK && g != 0) std::abort();  // the end of the file
    if (w == PCAP_ERROR && (g != -1 || reader.Error() != pcap_geterr(p))) std::abort();
    break;
  }
  ::close(fd);
  pcap_close(p);
  return 0;
}

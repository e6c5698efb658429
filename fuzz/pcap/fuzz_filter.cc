// Ethernet frames read from a capture file whose filter the loop runs itself, once as it is and
// once told the endpoints the filter admits: both must deliver exactly the same frames. The input
// is a sequence of frames, each one length byte and that many bytes.
#include <pcap/pcap.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "proto/pcap/pcap.h"

namespace qpcap = qs::proto::pcap;

namespace {

constexpr const char* kFilter =
    "tcp and ((dst port 27017 and (dst host 10.0.0.2 or dst host ::1)) or (src port 27017 and (src host 10.0.0.2 or "
    "src host ::1)))";

// Frame numbers (their time stamps) the loop delivers.
std::vector<std::int64_t> Delivered(const std::string& path, bool endpoints) {
  auto p = qpcap::Pcap::OpenOffline(path);
  if (!p) std::abort();
  if (!(*p)->Setfilter(kFilter)) std::abort();
  if (endpoints) {
    (*p)->SetFilterEndpoints({{*qpcap::IPAddress::Parse("10.0.0.2"), 27017}, {*qpcap::IPAddress::Parse("::1"), 27017}});
  }
  std::vector<std::int64_t> out;
  (*p)->LoopWithCallbackAllocless(0, [&](qpcap::pkt::TcpPacket& pk) {
    out.push_back(pk.Timestamp.time_since_epoch().count());
    return false;
  });
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int fd = ::memfd_create("fuzz_pcap_filter", 0);
  if (fd < 0) std::abort();
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  std::vector<std::uint8_t> file;
  auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) file.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  put32(0xA1B2C3D4);
  put32(0x00040002);  // version 2.4
  put32(0);
  put32(0);
  put32(65535);
  put32(DLT_EN10MB);
  std::uint32_t n = 0;
  for (std::size_t at = 0; at < size;) {
    const std::size_t len = std::min<std::size_t>(data[at], size - at - 1);
    put32(1797308384);
    put32(n++);
    put32(static_cast<std::uint32_t>(len));
    put32(static_cast<std::uint32_t>(len));
    file.insert(file.end(), data + at + 1, data + at + 1 + len);
    at += 1 + len;
  }
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, file.data(), file.size(), 0) != static_cast<ssize_t>(file.size())) {
    std::abort();
  }
  if (Delivered(path, false) != Delivered(path, true)) std::abort();
  return 0;
}

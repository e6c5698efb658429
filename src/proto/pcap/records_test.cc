#include "proto/pcap/records.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace qs::proto::pcap {
namespace {

namespace fs = std::filesystem;
using Bytes = std::string;

// What a reader handed over: every record's header and a hash of its bytes, how it ended, and
// the error's words.
struct Reading {
  std::vector<std::string> records;
  int end = 0;  // 0 the end of the file, -1 an error
  std::string error;
  friend bool operator==(const Reading&, const Reading&) = default;
};

std::string RecordText(const pcap_pkthdr& h, const u_char* d) {
  std::uint64_t hash = 1469598103934665603ULL;
  for (std::uint32_t i = 0; i < h.caplen; ++i) hash = (hash ^ d[i]) * 1099511628211ULL;
  return std::to_string(h.ts.tv_sec) + "." + std::to_string(h.ts.tv_usec) + " " + std::to_string(h.caplen) + "/" +
         std::to_string(h.len) + " " + std::to_string(hash);
}

Reading LibpcapReads(const std::string& path) {
  Reading out;
  char err[PCAP_ERRBUF_SIZE] = {};
  pcap_t* p = pcap_open_offline(path.c_str(), err);
  if (p == nullptr) {
    out.end = -1;
    out.error = std::string("open: ") + err;
    return out;
  }
  pcap_pkthdr* h = nullptr;
  const u_char* d = nullptr;
  int r;
  while ((r = pcap_next_ex(p, &h, &d)) == 1) out.records.push_back(RecordText(*h, d));
  if (r == PCAP_ERROR) {
    out.end = -1;
    out.error = pcap_geterr(p);
  }
  pcap_close(p);
  return out;
}

// The same file through RecordReader, which must take it (the file is in the plain format).
Reading OwnReads(const std::string& path, std::uint64_t* offset = nullptr) {
  Reading out;
  char err[PCAP_ERRBUF_SIZE] = {};
  pcap_t* p = pcap_open_offline(path.c_str(), err);
  EXPECT_NE(p, nullptr) << err;
  if (p == nullptr) return out;
  const int dlt = pcap_datalink(p), snapshot = pcap_snapshot(p);
  pcap_close(p);
  const int fd = ::open(path.c_str(), O_RDONLY);
  std::uint8_t header[RecordReader::kFileHeader];
  EXPECT_EQ(::read(fd, header, sizeof header), static_cast<ssize_t>(sizeof header));
  const auto format = ClassicRecordFormat(header, dlt, snapshot);
  EXPECT_TRUE(format.has_value());
  if (format) {
    RecordReader reader(fd, RecordReader::kFileHeader, *format);
    pcap_pkthdr h{};
    const u_char* d = nullptr;
    int r;
    while ((r = reader.Next(h, d)) == 1) out.records.push_back(RecordText(h, d));
    out.end = r;
    out.error = reader.Error();
    if (offset != nullptr) *offset = reader.Offset();
  }
  ::close(fd);
  return out;
}

Bytes Slurp(const std::string& path) {
  Bytes b(fs::file_size(path), '\0');
  std::ifstream(path, std::ios::binary).read(b.data(), static_cast<std::streamsize>(b.size()));
  return b;
}

std::uint32_t Get32(const Bytes& b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
void Put32(Bytes& b, std::size_t at, std::uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

// Where each record starts in a file in this machine's byte order.
std::vector<std::size_t> RecordStarts(const Bytes& b) {
  std::vector<std::size_t> at;
  for (std::size_t i = 24; i + 16 <= b.size(); i += 16 + Get32(b, i + 8)) at.push_back(i);
  return at;
}

// The file rewritten in the other byte order.
Bytes Swapped(Bytes b) {
  const std::vector<std::size_t> starts = RecordStarts(b);
  auto swap32 = [&](std::size_t at) { Put32(b, at, __builtin_bswap32(Get32(b, at))); };
  auto swap16 = [&](std::size_t at) { std::swap(b[at], b[at + 1]); };
  swap32(0);
  swap16(4);
  swap16(6);
  for (std::size_t at = 8; at < 24; at += 4) swap32(at);
  for (std::size_t r : starts) {
    for (std::size_t at = r; at < r + 16; at += 4) swap32(at);
  }
  return b;
}

// The file with nanosecond time stamps: each fraction times 1000 plus extra nanoseconds.
Bytes Nano(Bytes b, std::uint32_t extra) {
  Put32(b, 0, 0xa1b23c4d);
  for (std::size_t r : RecordStarts(b)) Put32(b, r + 4, Get32(b, r + 4) * 1000 + extra);
  return b;
}

// A real capture, read in its plain, byte-swapped and nanosecond forms and damaged in the ways
// libpcap's reader reports, must come out of RecordReader exactly as libpcap reads it: the
// same records, time stamps and lengths, the same end, and the same words for the damage.
TEST(RecordReaderTest, ReadsWhatLibpcapReads) {
  const Bytes real = Slurp(std::string(QS_TESTDATA_DIR) + "/captures/s1_varied.pcap");
  const std::vector<std::size_t> starts = RecordStarts(real);
  ASSERT_GT(starts.size(), 50u);
  const std::size_t r1 = starts[1], r2 = starts[2];
  auto cut = [](Bytes b, std::size_t size) { return b.substr(0, size); };
  auto edit = [](Bytes b, std::size_t at, std::uint32_t v) {
    Put32(b, at, v);
    return b;
  };
  // A record with a captured length over the snapshot: its excess is read and dropped.
  auto snaplen = [&](Bytes b, std::uint32_t s) { return edit(b, 16, s); };
  const std::uint32_t len1 = Get32(real, r1 + 8);
  ASSERT_GT(len1, 40u);
  // Many small records crossing the buffer's refills, and one record as large as allowed.
  Bytes many = real.substr(0, 24);
  while (many.size() < 3 * RecordReader::kBuffer) many += real.substr(24);
  Bytes largest = real.substr(0, 24) + real.substr(r1, 16) + Bytes(262144, 'z');
  Put32(largest, 16, 262144);
  Put32(largest, 24 + 8, 262144);
  Put32(largest, 24 + 12, 262144);
  largest += real.substr(24);
  // The same record behind enough small ones that it begins part-way through a read and has to
  // be joined from several.
  Bytes largest_later = real;
  while (largest_later.size() < RecordReader::kRead + 24) largest_later += real.substr(24);
  largest_later += largest.substr(24);
  Put32(largest_later, 16, 262144);
  const struct {
    const char* name;
    Bytes file;
    bool error;
  } cases[] = {
      {"as captured", real, false},
      {"other byte order", Swapped(real), false},
      {"nanoseconds", Nano(real, 999), false},
      {"nanoseconds, other byte order", Swapped(Nano(real, 1)), false},
      {"no records", cut(real, 24), false},
      {"cut at a record's end", cut(real, r2), false},
      {"cut inside a record's header", cut(real, r2 + 7), true},
      {"cut inside a record's bytes", cut(real, r2 + 16 + 3), true},
      {"cut just before a record's last byte", cut(real, r2 - 1), true},
      {"captured length over the maximum", edit(real, r1 + 8, 262145), true},
      {"captured length over the maximum, other byte order", Swapped(edit(real, r1 + 8, 0x7fffffff)), true},
      {"records cut to a small snapshot length", snaplen(real, 40), false},
      {"cut inside a dropped excess", cut(snaplen(real, 40), r1 + 16 + 41), true},
      {"cut before the snapshot length", cut(snaplen(real, 40), r1 + 16 + 39), true},
      {"snapshot length 0 (the maximum)", snaplen(real, 0), false},
      {"captured length over the length", edit(real, r1 + 12, 3), false},
      {"time stamps with the top bit set", edit(edit(real, r1, 0x80000001), r1 + 4, 0xfffffff0), false},
      {"nanosecond fraction with the top bit set", edit(Nano(real, 0), r1 + 4, 0xfffffff0), false},
      {"across the buffer's refills", many, false},
      // The link types read here, in both byte orders where libpcap leaves their headers alone.
      {"null link type, other byte order", Swapped(edit(real, 20, 0)), false},
      {"raw IP", edit(real, 20, 101), false},
      {"raw IP, other byte order", Swapped(edit(real, 20, 101)), false},
      {"loopback link type, other byte order", Swapped(edit(real, 20, 108)), false},
      {"IPv4 link type", edit(real, 20, 228), false},
      {"IPv6 link type, other byte order", Swapped(edit(real, 20, 229)), false},
      {"cooked link type", edit(real, 20, 113), false},
      {"cooked v2 link type", edit(real, 20, 276), false},
      {"the largest record", largest, false},
      {"the largest record behind smaller ones", largest_later, false},
  };
  char tmpl[] = "/tmp/qs_records_test.XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir / "f.pcap").string();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.file;
    const Reading want = LibpcapReads(path);
    ASSERT_EQ(want.end == -1, c.error) << want.error;
    std::uint64_t offset = 0;
    const Reading got = OwnReads(path, &offset);
    EXPECT_EQ(got.records.size(), want.records.size());
    for (std::size_t i = 0; i < got.records.size() && i < want.records.size(); ++i) {
      if (got.records[i] != want.records[i]) {
        ADD_FAILURE() << "record " << i << ": " << got.records[i] << " against libpcap's " << want.records[i];
        break;
      }
    }
    EXPECT_TRUE(got == want) << "got " << got.records.size() << " records, end " << got.end << " '" << got.error
                             << "'; libpcap " << want.records.size() << ", " << want.end << " '" << want.error << "'";
    // A cut file's reading stops at its end, where libpcap's reads stop.
    if (c.error && std::string(c.name).starts_with("cut")) {
      EXPECT_EQ(offset, c.file.size());
    }
  }
  fs::remove_all(dir);
}

// Formats and link types whose records libpcap changes or reads differently stay with libpcap.
TEST(RecordReaderTest, LeavesOtherFormatsToLibpcap) {
  Bytes header = Slurp(std::string(QS_TESTDATA_DIR) + "/captures/s1_varied.pcap").substr(0, 24);
  auto format = [&](Bytes h, int dlt) {
    return ClassicRecordFormat(std::span(reinterpret_cast<const std::uint8_t*>(h.data()), h.size()), dlt, 65535);
  };
  EXPECT_TRUE(format(header, DLT_EN10MB).has_value());
  EXPECT_TRUE(format(header, DLT_LINUX_SLL).has_value());
  EXPECT_TRUE(format(Swapped(header), DLT_EN10MB).has_value());
  EXPECT_FALSE(format(Swapped(header), DLT_LINUX_SLL).has_value());
  EXPECT_FALSE(format(header, DLT_USB_LINUX_MMAPPED).has_value());
  Bytes patched = header;
  Put32(patched, 0, 0xa1b2cd34);
  EXPECT_FALSE(format(patched, DLT_EN10MB).has_value());
  Bytes old = header;
  old[6] = 3;  // version 2.3
  EXPECT_FALSE(format(old, DLT_EN10MB).has_value());
  Bytes ng = header;
  Put32(ng, 0, 0x0a0d0d0a);
  EXPECT_FALSE(format(ng, DLT_EN10MB).has_value());
  EXPECT_FALSE(format(header.substr(0, 20), DLT_EN10MB).has_value());
}

}  // namespace
}  // namespace qs::proto::pcap

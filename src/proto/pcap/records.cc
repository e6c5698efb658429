#include "proto/pcap/records.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "format/format.h"

namespace qs::proto::pcap {
namespace {

constexpr std::uint32_t kMagicMicro = 0xa1b2c3d4;
constexpr std::uint32_t kMagicNano = 0xa1b23c4d;
// libpcap's limit on a record's captured length for the link types read here.
constexpr std::uint32_t kMaxCaplen = 262144;

std::uint32_t U32(const u_char* p, bool swapped) {
  std::uint32_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return swapped ? __builtin_bswap32(v) : v;
}

}  // namespace

std::optional<RecordFormat> ClassicRecordFormat(std::span<const std::uint8_t> header, int dlt,
                                                std::int32_t snapshot) {
  if (header.size() < RecordReader::kFileHeader || snapshot <= 0) return std::nullopt;
  const std::uint32_t magic = U32(header.data(), false);
  RecordFormat f;
  if (magic == kMagicMicro || magic == kMagicNano) {
    f.nano = magic == kMagicNano;
  } else if (__builtin_bswap32(magic) == kMagicMicro || __builtin_bswap32(magic) == kMagicNano) {
    f.swapped = true;
    f.nano = __builtin_bswap32(magic) == kMagicNano;
  } else {
    return std::nullopt;  // pcapng, the patched formats, not a capture at all
  }
  std::uint16_t major = 0, minor = 0;
  std::memcpy(&major, header.data() + 4, 2);
  std::memcpy(&minor, header.data() + 6, 2);
  if (f.swapped) {
    major = __builtin_bswap16(major);
    minor = __builtin_bswap16(minor);
  }
  // Older versions may have the two lengths the other way round, which libpcap sorts out.
  if (major != 2 || minor != 4) return std::nullopt;
  // Link types whose records libpcap hands over as they are in the file; it rewrites some
  // others' headers (and the cooked headers' fields when the byte order differs).
  switch (dlt) {
    case DLT_EN10MB:
    case DLT_NULL:
    case DLT_LOOP:
    case DLT_RAW:
    case DLT_IPV4:
    case DLT_IPV6:
      break;
    case DLT_LINUX_SLL:
    case DLT_LINUX_SLL2:
      if (f.swapped) return std::nullopt;
      break;
    default:
      return std::nullopt;
  }
  f.snapshot = static_cast<std::uint32_t>(snapshot);
  f.max_caplen = kMaxCaplen;
  return f;
}

RecordReader::RecordReader(int fd, std::uint64_t offset, RecordFormat format)
    : fd_(fd), offset_(offset), read_at_(offset), format_(format),
      limit_(format.snapshot < format.max_caplen ? format.snapshot : format.max_caplen),
      buffer_(std::make_unique_for_overwrite<u_char[]>(kBuffer)) {}

bool RecordReader::Fill(std::size_t n) {
  if (tail_ - head_ >= n) return true;
  // What is left is at most part of one record: it moves to the front before every read.
  if (head_ != 0) {
    std::memmove(buffer_.get(), buffer_.get() + head_, tail_ - head_);
    tail_ -= head_;
    head_ = 0;
  }
  while (tail_ < n) {
    const std::size_t want = std::min(std::max(n - tail_, kRead), kBuffer - tail_);
    const ssize_t got = ::pread(fd_, buffer_.get() + tail_, want, static_cast<off_t>(read_at_));
    if (got == 0) return true;  // the end of the file: the caller sees the short count
    if (got < 0) {
      if (errno == EINTR) continue;
      error_ = format::Sprintf("error reading dump file: %s", std::strerror(errno));
      return false;
    }
    tail_ += static_cast<std::size_t>(got);
    read_at_ += static_cast<std::uint64_t>(got);
  }
  return true;
}

int RecordReader::NextSlow(pcap_pkthdr& header, const u_char*& data) {
  if (!Fill(kRecordHeader)) return -1;
  std::size_t have = tail_ - head_;
  // A failed record consumes what there was of it, as libpcap's reads do.
  auto fail = [&] {
    offset_ += have;
    head_ = tail_;
    return -1;
  };
  if (have < kRecordHeader) {
    if (have == 0) return 0;
    error_ = format::Sprintf("truncated dump file; tried to read %d header bytes, only got %d", kRecordHeader, have);
    return fail();
  }
  Fields(buffer_.get() + head_, header);
  const std::uint32_t caplen = Field(buffer_.get() + head_ + 8);
  if (caplen > format_.max_caplen) {
    if (caplen > format_.snapshot) {
      error_ = format::Sprintf("invalid packet capture length %d, bigger than snaplen of %d", caplen, format_.snapshot);
    } else {
      error_ = format::Sprintf("invalid packet capture length %d, bigger than maximum of %d", caplen,
                               format_.max_caplen);
    }
    have = kRecordHeader;
    return fail();
  }
  if (!Fill(kRecordHeader + caplen)) return -1;
  have = tail_ - head_;
  if (have < kRecordHeader + caplen) {
    // A record longer than the snapshot length is cut to it, its excess read and dropped; cut
    // off before the snapshot length, libpcap names that length rather than the record's.
    const std::uint32_t want = caplen > format_.snapshot && have < kRecordHeader + format_.snapshot ? format_.snapshot : caplen;
    error_ = format::Sprintf("truncated dump file; tried to read %d captured bytes, only got %d", want,
                             have - kRecordHeader);
    return fail();
  }
  data = buffer_.get() + head_ + kRecordHeader;  // the fill may have moved the record
  head_ += kRecordHeader + caplen;
  offset_ += kRecordHeader + caplen;
  header.caplen = caplen > format_.snapshot ? format_.snapshot : caplen;
  return 1;
}

}  // namespace qs::proto::pcap

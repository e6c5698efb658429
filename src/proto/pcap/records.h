// The records of a classic capture file, read straight out of one large buffer.
//
// libpcap reads every record with two stdio reads into a buffer of its own: a copy of every byte
// and a few hundred instructions per frame. A file in the plain classic format (either byte
// order, micro- or nanosecond time stamps, version 2.4) on a link type whose records libpcap
// hands over untouched is read here instead, with the same frames, time stamps, lengths, errors
// and messages libpcap's reader gives; anything else stays with libpcap.
#pragma once

#include <pcap/pcap.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace qs::proto::pcap {

// What the reader needs to know of a file, from its 24-byte header and what libpcap made of it.
struct RecordFormat {
  bool swapped = false;  // written in the other byte order
  bool nano = false;     // nanosecond time stamps, handed over in microseconds as libpcap does
  std::uint32_t snapshot = 0;  // libpcap's snapshot length for the file (pcap_snapshot)
  std::uint32_t max_caplen = 0;  // the largest captured length libpcap accepts for the link type
};

// The format of a file whose header is header when its records can be read here, given libpcap's
// link type and snapshot length for it; nullopt when they are left to libpcap.
std::optional<RecordFormat> ClassicRecordFormat(std::span<const std::uint8_t> header, int dlt,
                                                std::int32_t snapshot);

class RecordReader {
 public:
  // The size of the records' read buffer: several records of the largest size libpcap accepts.
  static constexpr std::size_t kBuffer = std::size_t{1} << 20;
  // What one read asks for, unless a record needs more. Reads start at the front of the buffer,
  // so the part in use stays small next to the core's cache: a read across the whole buffer
  // pushed the decoders' state out of it on every pass.
  static constexpr std::size_t kRead = std::size_t{64} << 10;
  // The length of a classic file's header, where the first record starts.
  static constexpr std::uint64_t kFileHeader = 24;

  // Reads the records of the open file fd from offset on (the file offset is not used).
  RecordReader(int fd, std::uint64_t offset, RecordFormat format);

  // The next record: 1 with header and data set (data valid until the next call), 0 at the
  // end of the file, -1 on damage or a read failure (then Error says what, in libpcap's words).
  int Next(pcap_pkthdr& header, const u_char*& data) {
    // Nearly every record lies whole in the buffer and within the snapshot length.
    const std::size_t have = tail_ - head_;
    if (have >= kRecordHeader) {
      const u_char* r = buffer_.get() + head_;
      const std::uint32_t caplen = Field(r + 8);
      if (caplen <= limit_ && have - kRecordHeader >= caplen) {
        Fields(r, header);
        header.caplen = caplen;
        data = r + kRecordHeader;
        head_ += kRecordHeader + caplen;
        offset_ += kRecordHeader + caplen;
        return 1;
      }
    }
    return NextSlow(header, data);
  }

  const std::string& Error() const { return error_; }
  // Where in the file reading stopped: the end of what a failed record's reads consumed.
  std::uint64_t Offset() const { return offset_; }

 private:
  // Makes at least n bytes available from head_ unless the file ends first; false on a read
  // failure (error_ set).
  bool Fill(std::size_t n);
  int NextSlow(pcap_pkthdr& header, const u_char*& data);
  std::uint32_t Field(const u_char* p) const {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return format_.swapped ? __builtin_bswap32(v) : v;
  }
  // The time stamp and length of the record at r: the fields are signed 32-bit numbers in the
  // file, widened (and a nanosecond fraction divided into microseconds) as libpcap does.
  void Fields(const u_char* r, pcap_pkthdr& header) const {
    const std::uint32_t frac = Field(r + 4);
    header.ts.tv_sec = static_cast<std::int32_t>(Field(r));
    header.ts.tv_usec = format_.nano ? static_cast<std::int32_t>(frac) / 1000 : static_cast<std::int32_t>(frac);
    header.len = Field(r + 12);
  }

  static constexpr std::size_t kRecordHeader = 16;  // seconds, fraction, captured length, length

  int fd_;
  std::uint64_t offset_;   // of the byte at head_
  std::uint64_t read_at_;  // of the byte at tail_
  RecordFormat format_;
  std::uint32_t limit_;  // the largest captured length handed over as it is
  std::unique_ptr<u_char[]> buffer_;
  std::size_t head_ = 0, tail_ = 0;
  std::string error_;
};

}  // namespace qs::proto::pcap

#include "proto/pcap/pcap.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio_ext.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <utility>

#include "core/deferred.h"
#include "format/format.h"
#include "log/log.h"

namespace qs::proto::pcap {
namespace {

constexpr std::string_view kClosed = "pcap handle is closed";

std::string ErrBuf(const char* buf) { return std::string(buf, ::strnlen(buf, PCAP_ERRBUF_SIZE)); }

}  // namespace

// ---- IPAddress --------------------------------------------------------------------------------

IPAddress IPAddress::V4(std::span<const std::uint8_t, 4> b) {
  IPAddress a;
  std::copy(b.begin(), b.end(), a.bytes_.begin());
  a.size_ = 4;
  return a;
}

IPAddress IPAddress::V6(std::span<const std::uint8_t, 16> b) {
  IPAddress a;
  std::copy(b.begin(), b.end(), a.bytes_.begin());
  a.size_ = 16;
  return a;
}

std::optional<IPAddress> IPAddress::Parse(std::string_view s) {
  if (s.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char text[INET6_ADDRSTRLEN] = {};
  std::memcpy(text, s.data(), s.size());
  std::array<std::uint8_t, 16> b{};
  if (::inet_pton(AF_INET, text, b.data()) == 1) return V4(std::span<const std::uint8_t, 4>(b.data(), 4));
  if (::inet_pton(AF_INET6, text, b.data()) == 1) return V6(b);
  return std::nullopt;
}

IPAddress IPAddress::To16() const {
  if (size_ != 4) return *this;
  std::array<std::uint8_t, 16> b{};
  b[10] = b[11] = 0xff;
  std::copy(bytes_.begin(), bytes_.begin() + 4, b.begin() + 12);
  return V6(b);
}

std::string IPAddress::String() const {
  if (size_ == 4) return pkt::IPv4Text({bytes_[0], bytes_[1], bytes_[2], bytes_[3]});
  if (size_ == 16) return pkt::IPv6Text(bytes_);
  return "<nil>";
}

// ---- Opening ----------------------------------------------------------------------------------

Pcap::~Pcap() {
  Close();
  if (has_file_filter_) ::pcap_freecode(&file_filter_);
}

std::expected<std::unique_ptr<Pcap>, Error> Pcap::Create(std::string_view device) {
  std::unique_ptr<Pcap> p(new Pcap());
  p->device_ = std::string(device);
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  p->cptr_ = ::pcap_create(p->device_.c_str(), errbuf);
  if (p->cptr_ == nullptr) return std::unexpected(Error(ErrBuf(errbuf)));
  return p;
}

std::expected<std::unique_ptr<Pcap>, Error> Pcap::OpenOffline(std::string_view file_name, std::FILE* stream) {
  std::unique_ptr<Pcap> p(new Pcap());
  p->file_name_ = std::string(file_name);
  p->offline_ = true;
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  if (stream != nullptr) {
    p->stream_ = true;
    p->cptr_ = ::pcap_fopen_offline(stream, errbuf);
    if (p->cptr_ == nullptr) {
      std::fclose(stream);  // libpcap leaves it open on failure; we took it over
      return std::unexpected(Error(ErrBuf(errbuf)));
    }
  } else {
    if (file_name.empty()) return std::unexpected(Error("OpenOffline() requires a filename or an open stream"));
    // libpcap reads a file through stdio's default buffer, one 4 KiB read system call at a time:
    // a large capture costs hundreds of thousands of them. The file is opened here with a larger
    // buffer instead; whatever this cannot open (standard input, a missing file) is left to
    // libpcap, whose messages stay as they are.
    std::FILE* f = file_name == "-" ? nullptr : std::fopen(p->file_name_.c_str(), "rb");
    std::array<std::uint8_t, RecordReader::kFileHeader> header{};
    bool classic = false;
    if (f != nullptr) {
      // The header's link type is the DLT value for every type read here but raw IP (101).
      std::uint32_t link = 0;
      classic = ::pread(::fileno(f), header.data(), header.size(), 0) == static_cast<ssize_t>(header.size());
      std::memcpy(&link, header.data() + 20, sizeof link);
      if (header[0] == 0xa1) link = __builtin_bswap32(link);  // the magic number's first byte in the other order
      classic = classic && ClassicRecordFormat(header, link == 101 ? DLT_RAW : static_cast<int>(link), 1);
    }
    if (f != nullptr && !classic) {
      // glibc sizes a buffer it allocates itself by the file system's block size, whatever it is
      // asked: the buffer is the handle's. It outlives the stream, which pcap_close closes.
      p->file_buffer_ = std::make_unique_for_overwrite<char[]>(kFileBuffer);
      (void)std::setvbuf(f, p->file_buffer_.get(), _IOFBF, kFileBuffer);
      // libpcap reads the file twice per frame, each read taking and releasing the stream's lock;
      // only the loop's task reads it (Close waits for the loop), so the lock is left out.
      (void)::__fsetlocking(f, FSETLOCKING_BYCALLER);
      (void)::posix_fadvise(::fileno(f), 0, 0, POSIX_FADV_SEQUENTIAL);
      p->cptr_ = ::pcap_fopen_offline(f, errbuf);
      if (p->cptr_ == nullptr) std::fclose(f);  // libpcap leaves it open on failure
    } else if (f != nullptr) {
      // libpcap reads the file's header (and checks it); the records are read here.
      (void)::posix_fadvise(::fileno(f), 0, 0, POSIX_FADV_SEQUENTIAL);
      p->cptr_ = ::pcap_fopen_offline(f, errbuf);
      if (p->cptr_ == nullptr) {
        std::fclose(f);
      } else if (auto format = ClassicRecordFormat(header, ::pcap_datalink(p->cptr_), ::pcap_snapshot(p->cptr_))) {
        p->records_ = std::make_unique<RecordReader>(::fileno(f), RecordReader::kFileHeader, *format);
      }
    } else {
      p->cptr_ = ::pcap_open_offline(p->file_name_.c_str(), errbuf);
    }
    if (p->cptr_ == nullptr) return std::unexpected(Error(ErrBuf(errbuf)));
  }
  p->snaplen_ = ::pcap_snapshot(p->cptr_);
  p->datalink_type_ = ::pcap_datalink(p->cptr_);
  if (p->datalink_type_ < 0) {
    const int dlt = p->datalink_type_;
    ::pcap_close(p->cptr_);
    p->cptr_ = nullptr;
    return std::unexpected(Error(format::Sprintf("invalid DLT %d", dlt)));
  }
  return p;
}

std::expected<void, Error> Pcap::Check(int rc) {
  if (rc != 0) return std::unexpected(Error(format::Sprintf("%s(errnum=%d)", "", rc)));
  return {};
}

std::expected<void, Error> Pcap::SetBufferSize(int bytes) {
  if (bytes < 0) return std::unexpected(Error("negative buffer size"));
  std::lock_guard lk(m_);
  if (cptr_ == nullptr) return std::unexpected(Error(std::string(kClosed)));
  const int rc = ::pcap_set_buffer_size(cptr_, bytes);
  if (rc < 0) return Check(rc);
  return {};
}

std::expected<void, Error> Pcap::SetSnaplen(int bytes) {
  std::lock_guard lk(m_);
  if (cptr_ == nullptr) return std::unexpected(Error(std::string(kClosed)));
  auto r = Check(::pcap_set_snaplen(cptr_, bytes));
  if (r) snaplen_ = bytes;
  return r;
}

std::expected<void, Error> Pcap::SetPromisc(int flag) {
  std::lock_guard lk(m_);
  if (cptr_ == nullptr) return std::unexpected(Error(std::string(kClosed)));
  auto r = Check(::pcap_set_promisc(cptr_, flag));
  if (r) promisc_ = flag;
  return r;
}

std::expected<void, Error> Pcap::SetTimeout(int milliseconds) {
  std::lock_guard lk(m_);
  if (cptr_ == nullptr) return std::unexpected(Error(std::string(kClosed)));
  auto r = Check(::pcap_set_timeout(cptr_, milliseconds));
  if (r) timeout_ = milliseconds;
  return r;
}

std::expected<void, Error> Pcap::Activate() {
  std::lock_guard lk(m_);
  if (cptr_ == nullptr) return std::unexpected(Error(std::string(kClosed)));
  if (auto r = Check(::pcap_activate(cptr_)); !r) return r;
  datalink_type_ = ::pcap_datalink(cptr_);
  if (datalink_type_ < 0) return std::unexpected(Error(format::Sprintf("invalid DLT %d", datalink_type_)));
  return {};
}

// ---- Using ------------------------------------------------------------------------------------

std::int32_t Pcap::Datalink() const {
  // Read once when the handle became usable; a closed handle still answers what it was.
  std::lock_guard lk(m_);
  return datalink_type_;
}

Error Pcap::GetErrLocked() const {
  if (cptr_ == nullptr) return Error(std::string(kClosed));
  return Error(::pcap_geterr(cptr_));
}

Error Pcap::GetErr() const {
  std::lock_guard lk(m_);
  return GetErrLocked();
}

Error FilterError(std::string text) {
  const bool unknown_protocol = text.find("unknown ip proto") != std::string::npos;
  return unknown_protocol ? Error(Error::Kind::kFilterUnknownProtocol, std::move(text)) : Error(std::move(text));
}

std::expected<std::uint32_t, Error> Pcap::Setfilter(std::string_view filter) {
  const std::string text(filter);
  std::lock_guard lk(m_);
  if (cptr_ == nullptr) return std::unexpected(Error(std::string(kClosed)));
  bpf_program prog{};
  if (::pcap_compile(cptr_, &prog, text.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) {
    return std::unexpected(FilterError(GetErrLocked().String()));
  }
  if (offline_ && !stream_) {
    // Applied by the loop, with the same program and lengths libpcap's reader would use.
    if (has_file_filter_) ::pcap_freecode(&file_filter_);
    file_filter_ = prog;
    has_file_filter_ = true;
    v4_endpoints_.clear();
    v6_endpoints_.clear();
    filters_.push_back(text);
    return file_filter_.bf_len;
  }
  if (::pcap_setfilter(cptr_, &prog) != 0) {
    ::pcap_freecode(&prog);
    return std::unexpected(GetErrLocked());
  }
  const std::uint32_t instructions = prog.bf_len;
  ::pcap_freecode(&prog);
  filters_.push_back(text);
  return instructions;
}

void Pcap::SetFilterEndpoints(std::vector<FilterEndpoint> endpoints) {
  std::lock_guard lk(m_);
  v4_endpoints_.clear();
  v6_endpoints_.clear();
  if (!has_file_filter_) return;
  for (const FilterEndpoint& e : endpoints) (e.ip.Is4() ? v4_endpoints_ : v6_endpoints_).push_back(e);
}

bool Pcap::EndpointAdmits(const u_char* b) const {
  // Yes only for a frame whose every test the filter would pass. The decoder found TCP right
  // behind the IP header, the ports and addresses within the captured bytes; left to check are
  // the IP type right after the Ethernet addresses (no VLAN tag), that an IPv4 frame is not a
  // later fragment, and an endpoint's address and port on the same side.
  if (datalink_type_ != DLT_EN10MB) return false;
  const pkt::TcpPacket& p = packet_;
  auto word = [](const std::uint8_t* a) {
    std::uint32_t w;
    std::memcpy(&w, a, sizeof w);
    return w;  // the decoder's address words hold the bytes as they are in memory
  };
  constexpr std::uint32_t kEth = 14;
  const u_char* ip = b + kEth;
  if (p.IsIPv4) {
    if (b[12] != 0x08 || b[13] != 0x00) return false;
    if (((ip[6] & 0x1F) | ip[7]) != 0) return false;  // a later fragment
    for (const FilterEndpoint& e : v4_endpoints_) {
      const std::uint32_t a = word(e.ip.Bytes().data());
      if ((p.Dest == e.port && p.DstAddr0 == a) || (p.Source == e.port && p.SrcAddr0 == a)) return true;
    }
    return false;
  }
  if (b[12] != 0x86 || b[13] != 0xDD) return false;
  for (const FilterEndpoint& e : v6_endpoints_) {
    const std::uint8_t* a = e.ip.Bytes().data();
    const std::uint32_t a0 = word(a), a1 = word(a + 4), a2 = word(a + 8), a3 = word(a + 12);
    if (p.Dest == e.port && p.DstAddr0 == a0 && p.DstAddr1 == a1 && p.DstAddr2 == a2 && p.DstAddr3 == a3) return true;
    if (p.Source == e.port && p.SrcAddr0 == a0 && p.SrcAddr1 == a1 && p.SrcAddr2 == a2 && p.SrcAddr3 == a3) return true;
  }
  return false;
}

bool Pcap::Admits(const pcap_pkthdr* header, const u_char* bytes, pkt::Result r) const {
  if (!has_file_filter_) return true;
  if (r == pkt::Result::kOk && EndpointAdmits(bytes)) return true;
  return ::pcap_offline_filter(&file_filter_, header, bytes) != 0;
}

void Pcap::Handler(u_char* user, const pcap_pkthdr* header, const u_char* bytes) {
  auto* self = reinterpret_cast<Pcap*>(user);
  // Decoded before the filter is asked: the decoded segment shows the endpoints' frames without
  // a second reading of their headers. Decoding changes nothing but packet_.
  const pkt::FrameHeader fh{header->ts.tv_sec, header->ts.tv_usec, header->caplen, header->len};
  const pkt::Result r = pkt::NewPacketAllocless(
      fh, std::span<const std::byte>(reinterpret_cast<const std::byte*>(bytes), header->caplen),
      self->datalink_type_, self->packet_);
  if (!self->Admits(header, bytes, r)) return;
  // The loop's task is the counters' only writer, so a plain load and store are an atomic
  // increment for every reader, without a locked instruction per frame.
  self->pkt_cnt_.store(self->pkt_cnt_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  if (r != pkt::Result::kOk) {
    auto& counter = self->pkt_err_[static_cast<std::size_t>(r)];
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return;
  }
  bool stop = false;
  try {
    stop = self->loop_callback_(self->packet_);
  } catch (...) {
    // A failure must not unwind through libpcap's loop: end the loop and rethrow it from
    // LoopWithCallbackAllocless, on the capture task, once libpcap is out of the way.
    self->loop_failure_ = std::current_exception();
    stop = true;
  }
  if (stop) {
    // The loop's own task: the handle cannot be closed under us while the loop runs.
    ::pcap_breakloop(self->cptr_);
    self->break_.store(true, std::memory_order_relaxed);
  }
}

void Pcap::LoopWithCallbackAllocless(int count, LoopCallback callback) {
  pcap_t* p = nullptr;
  {
    std::lock_guard lk(m_);
    if (cptr_ == nullptr || looping_) return;
    looping_ = true;
    loop_thread_ = std::this_thread::get_id();
    loop_callback_ = callback ? std::move(callback) : LoopCallback([](pkt::TcpPacket&) { return false; });
    loop_failure_ = nullptr;
    p = cptr_;
  }
  // libpcap is driven a batch at a time rather than by one pcap_loop, so that what the packets
  // produced is handed on (core::FlushDeferred) whenever no more input is at hand: before a live
  // read waits for the next buffer, after a slice of a file, before a stream's reader would wait
  // for its writer.
  int left = count > 0 ? count : 0;
  int rc = 0;
  for (;;) {
    int want = -1;  // live: whatever the current buffer holds
    if (stream_) {
      want = 1;
    } else if (offline_) {
      want = kFileSlice;
    }
    if (left > 0 && (want < 0 || left < want)) want = left;
    const std::uint32_t before = pkt_cnt_.load(std::memory_order_relaxed);
    rc = records_ ? DispatchRecords(want) : ::pcap_dispatch(p, want, &Pcap::Handler, reinterpret_cast<u_char*>(this));
    // With the file's filter run here, libpcap counts every frame it read; the count asked for
    // is of frames the filter admitted, as libpcap's own filtering counts them.
    const int admitted =
        has_file_filter_ && rc > 0 ? static_cast<int>(pkt_cnt_.load(std::memory_order_relaxed) - before) : rc;
    if (rc < 0 || !stream_ || !NextRecordBuffered(p)) core::FlushDeferred();
    if (rc < 0) break;  // an error, or the loop was broken
    if (rc == 0 && offline_) break;  // end of the file or stream
    if (left > 0 && (left -= admitted) <= 0) {
      rc = 0;
      break;
    }
  }
  std::string failure;
  if (rc == PCAP_ERROR) {
    failure = records_ ? records_->Error() : std::string(::pcap_geterr(p));
    // A capture file unreadable past a point says where: the operator can cut it there.
    if (std::FILE* f = offline_ ? ::pcap_file(p) : nullptr) {
      if (const off_t at = records_ ? static_cast<off_t>(records_->Offset()) : ::ftello(f); at >= 0) {
        failure += format::Sprintf(" (reading %s stopped at byte %d, after %d frames passed the filter)", file_name_, at,
                                   pkt_cnt_.load(std::memory_order_relaxed));
      }
    }
  }
  {
    std::lock_guard lk(m_);
    looping_ = false;
    loop_thread_ = {};
    if (close_pending_) {
      ::pcap_close(cptr_);
      cptr_ = nullptr;
      close_pending_ = false;
    }
    // Under the lock: a Close waiting for us may destroy this object as soon as it wakes.
    loop_done_.notify_all();
  }
  loop_callback_ = nullptr;
  if (loop_failure_) std::rethrow_exception(std::exchange(loop_failure_, nullptr));
  if (rc == PCAP_ERROR) log::Warnf("pcap_loop failure: %s", failure);
}

int Pcap::DispatchRecords(int count) {
  int n = 0;
  for (;;) {
    if (break_.load(std::memory_order_relaxed)) {
      if (n > 0) return n;  // the break ends the next call
      break_.store(false, std::memory_order_relaxed);
      return PCAP_ERROR_BREAK;
    }
    pcap_pkthdr header;
    const u_char* data = nullptr;
    const int r = records_->Next(header, data);
    if (r < 0) return PCAP_ERROR;
    if (r == 0) return n;
    Handler(reinterpret_cast<u_char*>(this), &header, data);
    if (++n == count) return n;
  }
}

bool Pcap::NextRecordBuffered(pcap_t* p) {
  // Only the classic format's record header is known here; for others every packet counts as
  // the last one at hand.
  if (::pcap_major_version(p) != 2) return false;
  std::FILE* f = ::pcap_file(p);
  if (f == nullptr || f->_IO_read_ptr == nullptr || f->_IO_read_end < f->_IO_read_ptr) return false;
  const auto have = static_cast<std::size_t>(f->_IO_read_end - f->_IO_read_ptr);
  constexpr std::size_t kRecordHeader = 16;  // seconds, fraction, captured length, length
  if (have < kRecordHeader) return false;
  std::uint32_t caplen = 0;
  std::memcpy(&caplen, f->_IO_read_ptr + 8, sizeof caplen);
  if (::pcap_is_swapped(p) != 0) caplen = __builtin_bswap32(caplen);
  return have - kRecordHeader >= caplen;
}

void Pcap::BreakLoop() {
  // Directly under the handle's lock rather than from a separate task: pcap_breakloop only
  // raises a flag (and wakes a blocked read), and the lock keeps Close from freeing the handle
  // meanwhile.
  std::lock_guard lk(m_);
  if (cptr_ != nullptr) {
    ::pcap_breakloop(cptr_);
    break_.store(true, std::memory_order_relaxed);
  }
}

std::expected<stat::Stat, Error> Pcap::Getstats() const {
  stat::Stat s;
  {
    std::lock_guard lk(m_);
    if (cptr_ == nullptr) return std::unexpected(Error(std::string(kClosed)));
    if (offline_) {
      // libpcap keeps no statistics for files and streams: every frame read was received.
      s.Received = pkt_cnt_.load(std::memory_order_relaxed);
    } else {
      pcap_stat ps{};
      if (::pcap_stats(cptr_, &ps) != 0) return std::unexpected(GetErrLocked());
      s.Received = ps.ps_recv;
      s.Dropped = ps.ps_drop;
      s.IfDropped = ps.ps_ifdrop;
    }
  }
  s.Captured = pkt_cnt_.load(std::memory_order_relaxed);
  for (std::size_t i = 1; i < pkt::kResultCount; ++i) {
    const std::uint32_t n = pkt_err_[i].load(std::memory_order_relaxed);
    if (n != 0) s.DecodeErr.emplace(std::string(pkt::ResultName(static_cast<pkt::Result>(i))), n);
  }
  return s;
}

void Pcap::Close() {
  std::unique_lock lk(m_);
  if (cptr_ == nullptr) return;
  if (looping_) {
    ::pcap_breakloop(cptr_);
    break_.store(true, std::memory_order_relaxed);
    if (loop_thread_ == std::this_thread::get_id()) {
      close_pending_ = true;  // called from the callback: the loop closes on its way out
      return;
    }
    loop_done_.wait(lk, [this] { return !looping_; });
    if (cptr_ == nullptr) return;
  }
  ::pcap_close(cptr_);
  cptr_ = nullptr;
}

// ---- Device listing ---------------------------------------------------------------------------

namespace {

std::mutex& DevsLock() {
  static std::mutex m;
  return m;
}

constexpr std::array<std::uint8_t, 6> kLoopbackHardwareAddr = {0x02, 0x00, 0x4c, 0x4f, 0x4f, 0x50};
constexpr std::array<std::uint8_t, 6> kBroadcastHardwareAddr = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

std::optional<IPAddress> FromSockaddr(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, sa, sizeof in);
    std::array<std::uint8_t, 4> b{};
    std::memcpy(b.data(), &in.sin_addr, 4);
    return IPAddress::V4(b);
  }
  if (sa->sa_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, sa, sizeof in6);
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), &in6.sin6_addr, 16);
    return IPAddress::V6(b);
  }
  return std::nullopt;
}

// Adds an address to the loopback record unless its text form is already there.
void AddLoopbackAddress(Interface& loopback, const IPAddress& a) {
  const auto parsed = IPAddress::Parse(a.String());
  if (!parsed) return;
  const std::string text = parsed->String();
  for (const IPAddress& have : loopback.Addresses) {
    if (have.String() == text) return;
  }
  loopback.Addresses.push_back(parsed->To16());
}

}  // namespace

std::expected<std::vector<Interface>, Error> FindAllDevs() {
  std::lock_guard lk(DevsLock());
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_if_t* all = nullptr;
  if (::pcap_findalldevs(&all, errbuf) != 0) return std::unexpected(Error(ErrBuf(errbuf)));
  std::unique_ptr<pcap_if_t, decltype(&::pcap_freealldevs)> guard(all, &::pcap_freealldevs);

  std::vector<Interface> result;
  Interface loopback;
  for (const pcap_if_t* d = all; d != nullptr; d = d->next) {
    if (d->name == nullptr || d->name[0] == '\0') break;
    Interface dev;
    dev.Name = d->name;
    dev.Description = d->description != nullptr ? d->description : "";
    const bool is_loopback = (d->flags & PCAP_IF_LOOPBACK) != 0;
    dev.HardwareAddr = is_loopback ? kLoopbackHardwareAddr : kBroadcastHardwareAddr;
    if ((d->flags & PCAP_IF_UP) != 0) dev.Flags |= Interface::kFlagUp;
    if (is_loopback) dev.Flags |= Interface::kFlagLoopback;
    for (const pcap_addr_t* a = d->addresses; a != nullptr; a = a->next) {
      if (auto ip = FromSockaddr(a->addr)) dev.Addresses.push_back(*ip);
    }
    for (const IPAddress& ip : dev.Addresses) AddLoopbackAddress(loopback, ip);
    // The loopback device becomes the loopback record, which gathers every address and comes
    // last; it is not listed a second time on its own.
    if (is_loopback && loopback.Name.empty()) {
      loopback.Name = dev.Name;
      loopback.Description = dev.Description;
      loopback.HardwareAddr = dev.HardwareAddr;
      loopback.Flags = dev.Flags;
      continue;
    }
    if (!dev.Addresses.empty()) result.push_back(std::move(dev));
  }
  if (!loopback.Name.empty()) {
    AddLoopbackAddress(loopback, *IPAddress::Parse("127.0.0.1"));
    AddLoopbackAddress(loopback, *IPAddress::Parse("::1"));
    result.push_back(std::move(loopback));
  }
  return result;
}

std::expected<Interface, Error> FindOneDev(std::string_view name) {
  auto all = FindAllDevs();
  if (!all) return std::unexpected(Error::Eof());
  for (Interface& d : *all) {
    if (d.Name == name) return std::move(d);
  }
  return std::unexpected(Error::Eof());
}

}  // namespace qs::proto::pcap

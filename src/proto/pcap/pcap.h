// The program's only door to libpcap: capture handles on live devices, capture files and open
// capture streams, capture filters, the capture loop with its allocation-free per-packet path,
// capture statistics, and the list of capture devices.
//
// Per frame, the loop decodes into the handle's one reused TcpPacket and hands it to the
// loop's callback; the payload refers into the capture's read buffer and is valid only until the
// callback returns (copy the record and Save the copy to keep it).
#pragma once

#include <pcap/pcap.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.h"
#include "proto/pcap/pkt/pkt.h"
#include "proto/pcap/records.h"
#include "proto/pcap/stat/stat.h"

namespace qs::proto::pcap {

using core::Error;

// The per-packet function of a running loop. Returning true stops the loop after this frame.
using LoopCallback = std::function<bool(pkt::TcpPacket&)>;

// An IPv4 (4 bytes) or IPv6 (16 bytes) address.
class IPAddress {
 public:
  IPAddress() = default;
  static IPAddress V4(std::span<const std::uint8_t, 4> b);
  static IPAddress V6(std::span<const std::uint8_t, 16> b);
  // Dotted IPv4 or RFC 5952 IPv6 text; nullopt when s is neither.
  static std::optional<IPAddress> Parse(std::string_view s);

  std::span<const std::uint8_t> Bytes() const { return {bytes_.data(), size_}; }
  bool Is4() const { return size_ == 4; }
  // The 16-byte form (IPv4 as ::ffff:a.b.c.d).
  IPAddress To16() const;
  // Dotted for IPv4 and IPv4-mapped, RFC 5952 otherwise; "<nil>" when empty.
  std::string String() const;

  friend bool operator==(const IPAddress& a, const IPAddress& b) {
    return a.size_ == b.size_ && a.bytes_ == b.bytes_;
  }

 private:
  std::array<std::uint8_t, 16> bytes_{};
  std::uint8_t size_ = 0;
};

// One capture device as FindAllDevs reports it. Flags: kFlagUp when libpcap reports the device
// up, kFlagLoopback for the loopback device. HardwareAddr is a placeholder, not the device's
// address: 02:00:4c:4f:4f:50 for loopback, ff:ff:ff:ff:ff:ff otherwise.
struct Interface {
  static constexpr std::uint32_t kFlagUp = 1;
  static constexpr std::uint32_t kFlagLoopback = 4;

  std::string Name;
  std::string Description;
  std::array<std::uint8_t, 6> HardwareAddr{};
  std::vector<IPAddress> Addresses;
  std::uint32_t Flags = 0;
};

// One libpcap capture handle. Created by Create (live) or OpenOffline (file or stream) and used
// from one capture task; BreakLoop, Getstats, Datalink and Close may come from any task.
// The filter compiler's message as an error. libpcap tells its failures apart only by their words,
// so this is the one place that reads them: a protocol name it does not know (which a caller may
// retry in a plainer spelling) gets kind kFilterUnknownProtocol, anything else stays generic.
Error FilterError(std::string text);

// A server endpoint (address and port) whose TCP frames, both ways, a capture filter admits.
struct FilterEndpoint {
  IPAddress ip;
  std::uint16_t port = 0;
};

class Pcap {
 public:
  Pcap(const Pcap&) = delete;
  Pcap& operator=(const Pcap&) = delete;
  ~Pcap();

  // A live handle on device (named as libpcap lists it), not yet activated. On failure no
  // handle exists and the error is libpcap's message.
  static std::expected<std::unique_ptr<Pcap>, Error> Create(std::string_view device);

  // A handle reading a capture file, or, when stream is given, the capture stream behind it (a
  // pipe from the capture helper); file_name then only names it. The handle owns stream from
  // here on, also on failure.
  static std::expected<std::unique_ptr<Pcap>, Error> OpenOffline(std::string_view file_name,
                                                                 std::FILE* stream = nullptr);

  // Live-handle settings, before Activate. Failures read "(errnum=N)" with libpcap's result.
  std::expected<void, Error> SetBufferSize(int bytes);
  std::expected<void, Error> SetSnaplen(int bytes);
  std::expected<void, Error> SetPromisc(int flag);
  std::expected<void, Error> SetTimeout(int milliseconds);
  // Any non-zero libpcap result fails, warnings included; then the link type is read.
  std::expected<void, Error> Activate();

  // The link type (DLT value); -1 until known.
  std::int32_t Datalink() const;

  // Compiles and installs filter; returns the compiled program's instruction count. A filter
  // naming a protocol the compiler does not know fails with kind kFilterUnknownProtocol. A file's
  // filter is applied by the loop itself (install it before the loop runs).
  std::expected<std::uint32_t, Error> Setfilter(std::string_view filter);

  // Tells a file's loop that the installed filter admits every TCP segment in a plain Ethernet
  // frame (no VLAN tag; IPv4 not a later fragment) to or from one of endpoints, so that such
  // frames pass without the filter program being interpreted; any other frame still goes through
  // it. The caller vouches for that: the endpoints must be a part of what the filter admits. A
  // later Setfilter forgets them. Live handles and streams ignore them.
  void SetFilterEndpoints(std::vector<FilterEndpoint> endpoints);

  // Runs libpcap's loop for count frames (0: until the source ends or the loop is broken),
  // calling callback with each decoded TCP segment. A loop failure is logged as a warning.
  // An exception from callback ends the loop and leaves this call once libpcap has returned.
  void LoopWithCallbackAllocless(int count, LoopCallback callback);

  // Stops a running loop after its current frame. Safe from any task, inside the callback
  // included, and against a concurrent Close.
  void BreakLoop();

  // Statistics so far: frames handed over, decode errors by name, and libpcap's counters.
  std::expected<stat::Stat, Error> Getstats() const;

  // libpcap's message for the last failure on this handle.
  Error GetErr() const;

  // Closes the handle once; later calls do nothing. If a loop is running on another task it
  // is broken first and the close waits for it to return; from inside the loop's own callback
  // the close happens as soon as the loop returns.
  void Close();

  const std::string& FileName() const { return file_name_; }
  const std::string& Device() const { return device_; }
  const std::vector<std::string>& Filters() const { return filters_; }
  std::int32_t Snaplen() const { return snaplen_; }
  std::int32_t Promisc() const { return promisc_; }
  std::int32_t Timeout() const { return timeout_; }

 private:
  Pcap() = default;
  static void Handler(u_char* user, const pcap_pkthdr* header, const u_char* bytes);
  // Whether the file's own filter admits the frame (true when there is none), decoded into
  // packet_ with result r.
  bool Admits(const pcap_pkthdr* header, const u_char* bytes, pkt::Result r) const;
  // Whether the frame, decoded into packet_ without failure, is one the endpoints vouch for.
  bool EndpointAdmits(const u_char* bytes) const;
  // A stream's next record lies wholly in the reader's buffer: reading it will not wait.
  static bool NextRecordBuffered(pcap_t* p);
  // pcap_dispatch for a file whose records are read by records_: the same frames, counts, break
  // and error results.
  int DispatchRecords(int count);
  // Frames of a capture file handled between two hand-overs of what they produced. Reading a
  // file never waits, so the hand-over only has to come now and then: the decoders' own batches
  // fill up first, and every partial batch handed over wakes the consumers once more.
  static constexpr int kFileSlice = 4096;
  // The read buffer of a capture file opened by name whose records libpcap reads.
  static constexpr std::size_t kFileBuffer = std::size_t{256} << 10;
  std::expected<void, Error> Check(int rc);
  Error GetErrLocked() const;

  std::string file_name_;
  std::string device_;
  std::vector<std::string> filters_;
  LoopCallback loop_callback_;
  std::exception_ptr loop_failure_;
  // The read buffer of a file opened by name; freed with the handle, after Close closed the file.
  std::unique_ptr<char[]> file_buffer_;
  // The records of a classic capture file opened by name, read without libpcap's reader.
  std::unique_ptr<RecordReader> records_;
  // A break asked for while records_ is read, as libpcap keeps it for its own loop.
  std::atomic<bool> break_{false};
  pcap_t* cptr_ = nullptr;
  // A file's filter, run by the loop: libpcap would interpret it for every frame, at a cost
  // several times that of decoding the frame. Set and read on the capture task only.
  bpf_program file_filter_{};
  bool has_file_filter_ = false;
  std::vector<FilterEndpoint> v4_endpoints_, v6_endpoints_;
  mutable std::mutex m_;
  pkt::TcpPacket packet_;
  std::int32_t datalink_type_ = -1;
  std::int32_t snaplen_ = 0;
  std::int32_t promisc_ = 0;
  std::int32_t timeout_ = 0;
  std::atomic<std::uint32_t> pkt_cnt_{0};
  std::array<std::atomic<std::uint32_t>, pkt::kResultCount> pkt_err_{};

  // Loop bookkeeping, under m_: which task runs the loop, and a close asked for meanwhile.
  bool offline_ = false;
  bool stream_ = false;  // offline, from a pipe: reading may wait for the writer
  bool looping_ = false;
  std::thread::id loop_thread_;
  bool close_pending_ = false;
  std::condition_variable loop_done_;
};

// Lists the capture devices with their addresses. Devices without addresses are left out,
// except the loopback device, which comes last and carries every listed address plus
// 127.0.0.1 and ::1. One listing at a time in the process.
std::expected<std::vector<Interface>, Error> FindAllDevs();

// The device of FindAllDevs named exactly name; the end-of-input error when there is none.
std::expected<Interface, Error> FindOneDev(std::string_view name);

}  // namespace qs::proto::pcap

// The connection table: sits between one capture source and the protocol decoder. For every
// captured TCP packet it decides the direction (towards a watched server endpoint or away from
// it), finds or creates the tracked connection (keyed by the client endpoint; bounded by a
// least-recently-used order), reports openings and closings, and hands the packet to the
// connection's stream reassembly, inline on the capture task or on the connection's worker.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "core/queue.h"
#include "core/signal.h"
#include "core/workerpool/workerpool.h"
#include "proto/pcap/generator.h"
#include "proto/tcp/sniffer/bind.h"
#include "proto/tcp/sniffer/connection.h"
#include "proto/tcp/sniffer/flatmap.h"
#include "proto/tcp/sniffer/handler.h"
#include "proto/utils/u64dllist/u64dllist.h"

namespace qs::proto::tcp::sniffer {

using common::Error;

// The largest "max-conn" a table accepts: its usage list and connection index are sized from
// it up front.
inline constexpr std::int64_t kMaxConnLimit = 1 << 20;
// "max-conn" as a table capacity, or the error that refuses it.
std::expected<std::uint32_t, Error> CheckMaxConn(std::int64_t max_conn);

// A table set-up or creation error; ipv6issue marks a filter failure on a device whose binds
// include an IPv6 address (ErrorIPv6issue), after which live capture is retried without IPv6.
struct SnifferError {
  Error err;
  bool ipv6issue = false;
  const std::string& String() const { return err.String(); }
};

// What a table is told once, at construction; fixed for the table's life.
struct SnifferSettings {
  bool reportIncompletePayload = false;
  CapSyncMode syncMode = CapSyncModeSync;
  core::Queue<ConnectionState> ConnectionEvent;            // nil: events are not sent
  core::Queue<std::chrono::nanoseconds> synResponseChan;  // nil: first-response latencies are not sent
  std::optional<core::Signal> exitedCh;                   // raised when Run has finished
  ReassemblyConfig reassembly;                            // "stream-length-limit", "stream-buffer-budget"
  std::size_t asyncWorkers = 0;                           // 0: a small number from the processor count
  // First wait of an asynchronous connection holding an incomplete message; doubles while
  // nothing comes, and 25 times it (5 s by default) forces the data out.
  std::chrono::milliseconds asyncFirstWait{200};
};

class TcpConnectionSniffer : public std::enable_shared_from_this<TcpConnectionSniffer> {
 public:
  // A table driving handle (which it owns from now on).
  static std::shared_ptr<TcpConnectionSniffer> New(std::unique_ptr<pcap::TcpPacketGenerator> handle,
                                                   SnifferSettings settings = {});
  ~TcpConnectionSniffer();
  TcpConnectionSniffer(const TcpConnectionSniffer&) = delete;
  TcpConnectionSniffer& operator=(const TcpConnectionSniffer&) = delete;

  // Composes and installs the capture filter for device and binds, then readies the table.
  // On failure the packet source is closed.
  std::expected<void, SnifferError> setup(bool supportIPv6, int vlanLevel, int vlanId, TcpConnectionHandlerFactory factory,
                                   unsigned subsampling, bool captureResponses, const std::string& device,
                                   std::vector<Bind> binds, bool isLoopback, const std::optional<Error>& deviceErr);

  const SnifferSettings& Settings() const { return settings_; }

  // Runs the capture loop until the source stops, then flushes and closes every connection.
  // Called once. An invalid limit, or a failure on the capture task, is returned after the
  // table has been shut down.
  std::expected<void, Error> Run(std::int64_t connLimit);

  // The per-packet function; always answers false (keep capturing).
  bool onPacket(pcap::pkt::TcpPacket& p);

  // The source's statistics with ConnTracked filled in; the end-of-data error when the table
  // is not registered (not running) or has no source.
  std::expected<pcap::stat::Stat, Error> GetPacketStats();

  // The source's statistics as they stood when Run closed it (ConnTracked filled in); absent
  // before Run has ended or when the source could not tell.
  std::optional<pcap::stat::Stat> FinalStats() const;
  // Link type of the source, read at set-up; -1 before.
  std::int32_t LinkType() const { return linkType_; }

  const std::string& Device() const { return device_; }
  const std::vector<Bind>& Bindings() const { return bindings_; }
  bool SupportIPv6() const { return supportIPv6_; }
  std::size_t ConnectionCount() const;
  int ActiveAsyncConns() const { return activeAsyncConns_->load(); }
  // Connections dropped because their decoder failed.
  std::uint64_t DecoderFailures() const { return decoderFailures_.load(); }
  // Connections closed early to make room in a full table (least recently used first).
  std::uint64_t EvictedConnections() const { return evictedConnections_.load(std::memory_order_relaxed); }
  // The bytes the table's streams hold buffered, their peak, and what was given up to keep
  // them within "stream-buffer-budget".
  const BufferBudget& Buffered() const { return *budget_; }
  // Segments that arrived after their connection was reset and were not taken for a new one.
  std::uint64_t LateAfterReset() const { return lateAfterReset_.load(std::memory_order_relaxed); }

  // For tests that drive the per-packet function directly: readies the table as setup does,
  // without a filter.
  void SetupForTest(std::string device, std::vector<Bind> binds, TcpConnectionHandlerFactory factory);
  // Steps 2-4 and 6-8 of Run around a caller-driven packet loop.
  std::expected<void, Error> StartForTest(std::int64_t connLimit);
  void StopForTest();

 private:
  TcpConnectionSniffer() = default;
  class Worker;
  friend class Worker;

  std::expected<void, Error> start(std::int64_t connLimit);
  void shutdown();
  void exitHandling();
  void sendEvent(ConnectionState s) { (void)settings_.ConnectionEvent.Put(s); }
  void handshake(tcpConnection& c, const pcap::pkt::TcpPacket& p);
  // A frame for a known connection, with neither SYN nor FIN; false when it ends there: a pure
  // ACK only notes the handshake's acknowledgement, and refreshes the connection only while a
  // request is outstanding.
  bool touch(tcpConnection& c, const pcap::pkt::TcpPacket& p);
  // onPacket for a frame that opens, ends or finds no connection, or for a table with workers:
  // under the lock.
  void onPacketLocked(pcap::pkt::TcpPacket& p, std::uint64_t key);
  // Passes the frame to the connection's reassembly, here or on its worker.
  void handOver(tcpConnection& c, pcap::pkt::TcpPacket& p);
  void setAsyncMode(const std::shared_ptr<tcpConnection>& c);
  void close(tcpConnection& c);
  void disposeConnection(std::uint64_t key);
  void contain(const std::shared_ptr<tcpConnection>& c);
  // Removes c from the index if it is still the one under its key (sniffersLock held).
  bool removeIfCurrentLocked(const tcpConnection& c);
  tcpConnection* findLocked(std::uint64_t key) {
    auto* f = connections_.Find(key);
    return f != nullptr ? *f : nullptr;
  }
  std::shared_ptr<tcpConnection> takeLocked(std::uint64_t key);
  bool isBound(std::uint64_t key) const;

  std::shared_ptr<pcap::TcpPacketGenerator> handle_;
  SnifferSettings settings_;
  TcpConnectionHandlerFactory handlerFactory_;
  std::string device_;
  std::vector<Bind> bindings_;
  std::vector<std::uint64_t> bindingKeys_;  // sorted
  bool supportIPv6_ = false;
  bool captureResponses_ = true;
  bool isLoopback_ = false;
  std::int32_t linkType_ = -1;
  std::optional<pcap::stat::Stat> finalStats_;  // guarded by the sniffers lock

  // Guarded by the process-wide sniffers lock.
  // Key to connection; the connections themselves are owned by owners_, indexed by their slot
  // in the usage list, so index entries stay small.
  internal::FlatMap<tcpConnection*> connections_;
  std::vector<std::shared_ptr<tcpConnection>> owners_;
  utils::u64dllist::List idleConnByUsage_;
  bool running_ = false;

  PacketPool pool_;  // spare packet records of inline connections (capture task only)
  std::unique_ptr<core::workerpool::WorkerPool> workers_;
  std::shared_ptr<std::atomic<int>> activeAsyncConns_ = std::make_shared<std::atomic<int>>(0);
  std::atomic<std::uint64_t> decoderFailures_{0};
  std::atomic<std::uint64_t> evictedConnections_{0};
  std::shared_ptr<BufferBudget> budget_ = std::make_shared<BufferBudget>();

  // Connections recently ended by a reset (sniffers lock): a segment still in flight for one of
  // them must not open a connection that never had a request's beginning or a reply.
  struct ResetMark {
    std::uint64_t key = 0;
    std::uint32_t clientSeq = 0;  // the client's next sequence number at the reset
    Timestamp at{};
    bool used = false;
  };
  static constexpr std::size_t kResetMarks = 64;
  static constexpr std::chrono::seconds kResetQuiet{30};
  std::array<ResetMark, kResetMarks> recentResets_{};
  std::size_t nextResetMark_ = 0;
  std::atomic<std::uint64_t> lateAfterReset_{0};

  // Bytes of the packets this table handled towards servers and from them (GetGlobalStats).
  // The capture task is their only writer: a plain load and store are an atomic increment for
  // every reader, without a locked instruction per frame.
  std::atomic<std::uint64_t> requestBytes_{0};
  std::atomic<std::uint64_t> responseBytes_{0};
  friend std::pair<std::uint64_t, std::uint64_t> GetGlobalStats();
};

namespace internal {
// The process-wide lock over all tables, the registry and the list of tables whose bytes
// GetGlobalStats adds up.
std::mutex& SniffersLock();
}  // namespace internal

// Asks every running table to stop its capture loop: when one capture ends, all end.
void nukeAllSniffers();

// Bytes (payload plus TCP/IP headers) of every captured packet towards servers and from them,
// since the process started.
std::pair<std::uint64_t, std::uint64_t> GetGlobalStats();

// Set to 1 whenever a packet with payload is handled in that direction; the network watchdog
// reads and clears them.
extern std::atomic<std::uint64_t> sawRequestPayload;
extern std::atomic<std::uint64_t> sawResponsePayload;

}  // namespace qs::proto::tcp::sniffer

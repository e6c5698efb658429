// One tracked connection: its two stream buffers, its decoder, and the reassembly that decides
// when the decoder sees which data. Used by the connection table; a connection's streams and
// decoder are used by one task at a time (the capture task, or the connection's worker).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/workerpool/workerpool.h"
#include "proto/tcp/sniffer/handler.h"
#include "proto/tcp/sniffer/reader.h"

namespace qs::proto::tcp::sniffer {

enum SyncStatus : std::uint32_t {
  statusSync = 0,           // processed inline by the capture task
  statusSyncStopped = 1,    // inline, decoder said stop: packets are ignored
  statusAsync = 2,          // processed by the connection's worker
  statusAsyncStopped = 3,   // asynchronous, decoder said stop
  statusAsyncClosing = 4,   // close requested; the worker is finishing
  statusClosed = 5,         // buffers and decoder released
};

struct PushResult {
  bool incomplete = false;  // buffered data awaits more packets or a later push-out
  bool stop = false;        // the decoder answered DecoderStop
};

// Answers of _sendPartialPayload.
enum PartialResult : int {
  kPartialFail = 0,     // nothing delivered; try later
  kPartialSent = 1,     // something delivered, data remains
  kPartialNothing = 2,  // nothing left
};

// Reassembly settings of a table.
struct ReassemblyConfig {
  std::uint32_t streamLimit = 400;  // "stream-length-limit": packets per direction, 0 = no limit
  // "stream-buffer-budget": bytes of payload all connections of a table may hold buffered
  // together, 0 = no bound. The packet count alone bounds nothing when segments are large.
  std::size_t bufferBudget = std::size_t{64} << 20;
  // A segment the decoder can read at once is handed to it in place, and copied into the
  // stream only when the decoder leaves part of it buffered; false: every segment is copied
  // first (the plain way, kept to compare against).
  bool inPlace = true;
};

// A sequence jump beyond this many bytes from what a direction expects is taken for the
// connection starting over rather than for a retransmission or a gap.
inline constexpr std::uint32_t kSeqWindow = 1u << 26;

// Out-of-order packets a non-forced push-out waits for before giving up on a gap.
inline constexpr std::size_t kGapTolerance = 16;

class alignas(64) tcpConnection : public std::enable_shared_from_this<tcpConnection> {
 public:
  // budget: the table's shared account of buffered bytes; null: buffering is not bounded.
  tcpConnection(std::uint64_t key, std::unique_ptr<TcpConnectionHandler> handler, PacketPool* pool,
                std::shared_ptr<BufferBudget> budget = nullptr);
  tcpConnection(const tcpConnection&) = delete;
  tcpConnection& operator=(const tcpConnection&) = delete;

  // Files one packet and calls the decoder when due. p may be adjusted (a retransmitted prefix
  // cut off). When movable, a saved p may give up its payload to the buffer.
  PushResult pushPacket(TcpPacket& p, const ReassemblyConfig& cfg, bool movable = false);
  // Pushes the buffered data of one direction to the decoder.
  PartialResult _sendPartialPayload(bool request, bool force, bool useLastTimestamp);
  // Pushes out both directions at the end of an exchange.
  void pushFIN(bool useLastTimestampForResponses, bool responseAlreadyHandled);
  // Ends an inline connection: flushes (unless stopped), clears the decoder and releases the
  // buffers and the decoder, whatever the decoder throws meanwhile.
  void closeInline();
  // Releases the decoder and both buffers.
  void release();

  // Moves the streams' spare records to another pool (a connection that moves to a worker).
  void SetPool(PacketPool* pool);

  // The table touches the first cache line on every packet, the reassembly one stream's line
  // and the other's emptiness: the fields are laid out for that.
  std::uint64_t key;
  std::uint32_t usageListNode = 0;
  std::uint32_t nextSequenceNumber = 0;
  std::atomic<std::uint32_t> syncStatus{statusSync};
  bool seenAck = false;
  bool lastOpWasARequest = false;
  bool processingResponse = false;
  // Directions that sent a FIN (1 client, 2 server) and whether the close event went out;
  // guarded by the table's lock.
  std::uint8_t finDirs = 0;
  bool closeSent = false;
  std::unique_ptr<TcpConnectionHandler> handler;
  alignas(64) tcpStream request;
  alignas(64) tcpStream response;
  std::int64_t synTs = 0;  // Unix nanoseconds of the client's SYN, 0 = not seen
  std::int64_t ackTs = 0;  // Unix nanoseconds of the client's first pure ACK
  // The connection's packet queue, once it is processed by a worker.
  std::shared_ptr<core::workerpool::Mailbox<TcpPacket>> pktChan;

 private:
  // Keeps the account alive for as long as the streams report to it.
  std::shared_ptr<BufferBudget> budget_;
  enum class Screen { kNew, kStale, kTrimmed, kRestart };
  Screen screen(tcpStream& same, TcpPacket& p, bool& movable) const;
  void startOver();
  void noteFin(const TcpPacket& p, std::uint32_t at);
  // Makes room under the budget for n more bytes in one direction: what that direction holds is
  // delivered as far as it goes and the rest dropped as a gap. False when the bytes still do
  // not fit (other connections hold the budget).
  bool makeRoom(bool request, std::size_t n, const ReassemblyConfig& cfg, bool behindHole);
  // Gives up a packet that did not fit: the direction continues after it as after lost data.
  void dropOverBudget(tcpStream& same, const TcpPacket& p);
  bool fitBetweenNeighbours(tcpStream& same, std::size_t pos, TcpPacket& p, bool& movable);
  DecoderResponse deliver(bool request, Timestamp ts, TcpReader* reader);
  // Discards what p carries of the rest of a message being skipped (true: all of it; else p
  // was narrowed to what follows the message).
  bool skipRest(tcpStream& same, TcpPacket& p, bool& movable);
  bool wakeDue(const tcpStream& same, std::size_t pos, bool gapBefore) const;
};

// Unix-epoch nanoseconds of a capture time.
inline std::int64_t UnixNanos(Timestamp t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace qs::proto::tcp::sniffer

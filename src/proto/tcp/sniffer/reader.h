// One direction of a tracked connection as a list of whole packets in sequence order, and the
// reader through which a decoder sees it as one byte stream.
//
// A reader crosses from one packet into the next only while they are contiguous: same
// acknowledgement number and the next sequence number where the previous payload ends. The
// bytes from the cursor to the first gap are the "readable run"; no read goes past it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "proto/pcap/pkt/pkt.h"

namespace qs::proto::tcp::sniffer {

using pcap::pkt::TcpPacket;

// Serial-number arithmetic on 32-bit sequence numbers: a precedes b when the signed
// difference is negative, so order survives the wrap at 2^32.
inline bool SeqLess(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) < 0; }
inline bool SeqLessEq(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) <= 0; }

// Spare packet records, so buffering a packet reuses a record and its payload storage instead
// of obtaining new memory. Used by one task at a time.
class PacketPool {
 public:
  explicit PacketPool(std::size_t max_spare = 256) : max_spare_(max_spare) {}
  std::unique_ptr<TcpPacket> Get();
  void Put(std::unique_ptr<TcpPacket> p);
  std::size_t Spare() const { return spare_.size(); }

 private:
  std::vector<std::unique_ptr<TcpPacket>> spare_;
  std::size_t max_spare_;
};

// The bytes that the streams of one table hold in their own storage (copied out of the capture
// buffer while they wait for more data), shared by the table's tasks. gaps and droppedBytes
// count what was given up to stay within the budget.
struct BufferBudget {
  std::atomic<std::int64_t> used{0};
  std::atomic<std::int64_t> peak{0};
  std::atomic<std::uint64_t> gaps{0};
  std::atomic<std::uint64_t> droppedBytes{0};
  // Messages too long to hold whose remainder was discarded as it arrived (after the decoder
  // took what it needed from their beginning), and the bytes so discarded.
  std::atomic<std::uint64_t> skippedMessages{0};
  std::atomic<std::uint64_t> skippedBytes{0};
  // Of those, the ones the decoder could not decode from their beginning: their events are lost.
  std::atomic<std::uint64_t> undecodedMessages{0};
  void Add(std::int64_t n) {
    const std::int64_t now = used.fetch_add(n, std::memory_order_relaxed) + n;
    std::int64_t p = peak.load(std::memory_order_relaxed);
    while (now > p && !peak.compare_exchange_weak(p, now, std::memory_order_relaxed)) {
    }
  }
  void Sub(std::int64_t n) { used.fetch_sub(n, std::memory_order_relaxed); }
  std::int64_t Used() const { return used.load(std::memory_order_relaxed); }
};

// A saved reader position, kept by a decoder between calls. Valid until the stream is changed
// by the connection (a push-out, reset or clear tells the decoder).
struct Offset {
  std::uint32_t packetIx = 0;
  std::uint32_t packetOffset = 0;
  void Reset() { packetIx = 0, packetOffset = 0; }
  bool AtStart() const { return packetIx == 0 && packetOffset == 0; }
  friend bool operator==(const Offset&, const Offset&) = default;
};

// One direction of one connection (its fields are managed by the connection).
class tcpStream {
 public:
  explicit tcpStream(PacketPool* pool, BufferBudget* budget = nullptr) : pool_(pool), budget_(budget) {}
  tcpStream(const tcpStream&) = delete;
  tcpStream& operator=(const tcpStream&) = delete;
  ~tcpStream() { Clear(); }

  std::size_t Count() const { return packets_.size() - head_; }
  bool Empty() const { return packets_.size() == head_; }
  const TcpPacket& At(std::size_t i) const { return *packets_[head_ + i]; }
  // True when packet i+1 continues packet i.
  bool Contiguous(std::size_t i) const;

  // Removes the first n packets (all when n >= Count), returning their records to the pool.
  void PopFront(std::size_t n);
  void Clear() {
    if (Empty()) return;  // most calls find the stream empty: no call then
    // Next most common: only the segment lent for one decoder call, which it read whole.
    if (lent_ != nullptr && packets_.size() == head_ + 1 && packets_[head_] == lent_) {
      dropLent();
      return;
    }
    PopFront(Count());
  }
  // Inserts a copy of p at position i, referring to p's payload (see SaveAt).
  void InsertAt(std::size_t i, const TcpPacket& p);
  void InsertAt(std::size_t i, TcpPacket&& p);
  // Makes an empty stream hold p itself rather than a copy: the common segment that the decoder
  // reads whole and the stream drops right after needs no record of the stream's own. p must
  // stay alive and unchanged until the stream drops it (PopFront, Clear) or keeps a copy of it
  // (SaveAt, SaveAll), which the connection does before its decoder call returns.
  void Lend(TcpPacket& p) {
    packets_.push_back(&p);
    lent_ = &p;
  }
  // Makes the buffered copy at i own its payload.
  void SaveAt(std::size_t i) { save(head_ + i); }
  // Makes every buffered copy own its payload (those that do already are left alone).
  void SaveAll() {
    for (std::size_t i = head_; i < packets_.size(); ++i) save(i);
  }
  // Payload bytes this stream holds in its own storage.
  std::size_t SavedBytes() const { return saved_; }
  BufferBudget* Budget() const { return budget_; }
  // After a packet was inserted at i: moves `expected` over it and over the buffered packets
  // behind it that it made reachable without a gap.
  void AdvanceExpected(std::size_t i);
  void SetPool(PacketPool* pool) { pool_ = pool; }

  // Fields of the reassembly (see the connection).
  std::uint32_t lastAck = 0;
  std::uint32_t lastSeq = 0;
  // Sequence number right after the last byte that arrived in order (delivered, buffered
  // or dropped as lost); meaningful only when expectedKnown. Retransmissions end at or before
  // it; a packet that begins after it has a gap before it.
  std::uint32_t expected = 0;
  bool expectedKnown = false;
  // The rest of a message the decoder gave up on reading ends just before skipUntil: what
  // arrives before it is counted and discarded, never buffered (see TcpReader::SkipAhead).
  bool skipping = false;
  std::uint32_t skipUntil = 0;
  // The decoder dropped what it read and stands inside the first packet, holding its position as
  // an index into this stream: a late segment put in front of that packet would shift every
  // index under it (and its bytes lie before what was read), so none is. Cleared whenever the
  // first packet goes.
  bool headPartlyRead = false;
  // The decoder wants to be called again once the readable run from the start holds this many
  // bytes, even though the message began in an earlier packet; 0: only when due anyway. Reset
  // before every decoder call.
  std::size_t wakeAt = 0;
  // What the connection will hold of one direction before it pushes the data out: packets
  // (0: no limit) and bytes (0: no limit). A decoder uses it to tell a message it can wait
  // for from one it must read as it goes.
  std::size_t holdPackets = 0;
  std::size_t holdBytes = 0;
  // Skipped messages and bytes of this stream (also added to the budget's counts, if any).
  std::uint64_t skippedMessages = 0;
  std::uint64_t skippedBytes = 0;
  std::uint64_t undecodedMessages = 0;
  void CountSkipped(std::uint64_t messages, std::uint64_t bytes, bool undecoded = false) {
    skippedMessages += messages;
    skippedBytes += bytes;
    if (undecoded) undecodedMessages += messages;
    if (budget_ != nullptr) {
      if (messages != 0) budget_->skippedMessages.fetch_add(messages, std::memory_order_relaxed);
      if (bytes != 0) budget_->skippedBytes.fetch_add(bytes, std::memory_order_relaxed);
      if (undecoded && messages != 0) budget_->undecodedMessages.fetch_add(messages, std::memory_order_relaxed);
    }
  }

 private:
  // packets_[head_...] are the buffered packets; the slots before head_ are spent and are
  // compacted away now and then, so dropping from the front is cheap.
  void save(std::size_t k) {
    if (packets_[k] == lent_) keepLent(k);
    TcpPacket& p = *packets_[k];
    if (p.Saved) return;
    p.Save();
    account(p);
  }
  // What PopFront does for a stream that holds only the lent packet: no record to give back,
  // no saved bytes to account.
  void dropLent() {
    passed(*lent_);
    headPartlyRead = false;
    lent_ = nullptr;
    packets_.clear();
    head_ = 0;
  }
  // p is read and dropped: the next byte expected lies at its end or beyond.
  void passed(const TcpPacket& p) {
    const std::uint32_t end = p.Seq + static_cast<std::uint32_t>(p.Payload.size());
    if (!expectedKnown || SeqLess(expected, end)) expected = end;
    expectedKnown = true;
  }
  // Replaces the lent packet at slot k by a record of the stream's own.
  void keepLent(std::size_t k);
  std::unique_ptr<TcpPacket> record() { return pool_ != nullptr ? pool_->Get() : std::make_unique<TcpPacket>(); }
  void recycle(TcpPacket* p) {
    std::unique_ptr<TcpPacket> r(p);
    if (pool_ != nullptr) pool_->Put(std::move(r));
  }
  void account(const TcpPacket& p) {
    if (!p.Saved) return;
    saved_ += p.Payload.size();
    if (budget_ != nullptr) budget_->Add(static_cast<std::int64_t>(p.Payload.size()));
  }

  // The stream's own records (from the pool, given back to it), except lent_.
  std::vector<TcpPacket*> packets_;
  TcpPacket* lent_ = nullptr;
  std::size_t head_ = 0;
  std::size_t saved_ = 0;
  PacketPool* pool_;
  BufferBudget* budget_;
};

// Checks a position a decoder wants to restore; throws core::Panic when it is not valid.
void validateStream(const tcpStream& s, std::uint32_t ix, std::uint32_t offset);

// Result of a read that may come up short: n bytes were read (or skipped); eof is set when
// fewer than asked were available (the end-of-data error) and then the cursor did not move.
struct ReadResult {
  std::size_t n = 0;
  bool eof = false;
  std::optional<common::Error> Err() const {
    return eof ? std::optional<common::Error>(common::Error::Eof()) : std::nullopt;
  }
};

struct PayloadStatsResult {
  std::size_t remainingPackets = 0;
  std::size_t readablePackets = 0;
  std::size_t readableBytes = 0;
};

// A cursor over one stream; the stream is shared, not copied. Created at (0, 0) for every
// decoder call and used only during it.
class TcpReader {
 public:
  explicit TcpReader(tcpStream* s) : s_(s) {}

  // Copies exactly buf.size() bytes and advances; when fewer are readable, copies what there
  // is to the front of buf, reports eof and stays.
  ReadResult Read(std::span<std::byte> buf);
  // The next n (> 0) bytes as a view into the one packet that holds them all, and advances
  // past them as Read would; empty, with the cursor unmoved, when they are not all in the rest of
  // one packet (Read copies them then). The view is valid until the stream changes.
  std::span<const std::byte> ReadInPlace(std::size_t n) {
    // Most messages lie whole in the cursor's packet: no walk over the run for them.
    if (ix_ < s_->Count()) {
      const auto& payload = s_->At(ix_).Payload;
      if (offset_ < payload.size()) {
        if (n == 0 || payload.size() - offset_ < n) return {};
        const auto view = payload.subspan(offset_, n);
        offset_ += static_cast<std::uint32_t>(n);
        return view;
      }
    }
    return readInPlaceAcross(n);
  }
  std::expected<std::byte, common::Error> ReadByte();
  // Everything up to and including delim; end-of-data error (cursor unchanged) when the
  // readable run does not hold it.
  std::expected<std::vector<std::byte>, common::Error> ReadBytes(std::byte delim);
  // The same for a delimiter of several bytes; an empty delimiter reads nothing.
  std::expected<std::vector<std::byte>, common::Error> ReadMultiBytes(std::string_view delim);
  // whence 0: from (0, 0); 1: from the cursor; else 0 and end-of-data. Skips offset bytes
  // of the readable run; the count is what was skipped.
  ReadResult Seek(std::int64_t offset, int whence);
  PayloadStatsResult PayloadStats() const {
    // The cursor in the last buffered packet (the common case: one segment, one message) needs
    // no walk over the run.
    if (ix_ + std::size_t{1} == s_->Count()) {
      const std::size_t size = s_->At(ix_).Payload.size();
      if (offset_ >= size) return {};
      return {1, 1, size - offset_};
    }
    return payloadStatsAcross();
  }

  // The current position, to keep between calls.
  Offset Tell() const { return {ix_, offset_}; }
  // Moves to a saved position, checked with validateStream.
  void Restore(const Offset& o);
  // Drops the packets before the cursor's packet, which the decoder has fully consumed; the
  // cursor's packet becomes the first (the cursor moves to (0, offset)). Positions saved
  // before this call are no longer valid.
  void DropConsumed();
  // The decoder is done with the message at the cursor except for its next n bytes: they are
  // passed over now as far as they are readable, and the rest is discarded by the connection
  // as it arrives, counted and never buffered. Reading resumes at the next message. Packets
  // buffered behind a gap are left alone (the decoder's answer decides their fate).
  // undecoded: the decoder could not make anything of the message (its event is lost).
  void SkipAhead(std::uint64_t n, bool undecoded = false);
  // Asks to be called again once n more bytes are readable from the cursor.
  void WakeWhenReadable(std::size_t n);
  // The most bytes of one message the stream can be expected to hold before the connection
  // pushes them out, estimated from the largest buffered segment; 0: no bound.
  std::size_t HoldCapacity() const;
  // The first buffered packet (the decoder takes the client endpoint from it); null when the
  // stream is empty.
  const TcpPacket* FirstPacket() const { return s_->Empty() ? nullptr : &s_->At(0); }

 private:
  // Bytes readable from (ix, off) to the end of the readable run.
  std::size_t Readable(std::uint32_t ix, std::uint32_t off) const;
  // ReadInPlace and PayloadStats for a cursor that may have to cross into later packets.
  std::span<const std::byte> readInPlaceAcross(std::size_t n);
  PayloadStatsResult payloadStatsAcross() const;
  // Walks the readable run from the cursor; f(span) returns how many bytes of it it used and
  // whether to go on.
  tcpStream* s_;
  std::uint32_t ix_ = 0;
  std::uint32_t offset_ = 0;
};

}  // namespace qs::proto::tcp::sniffer

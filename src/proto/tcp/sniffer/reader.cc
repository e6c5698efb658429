/*
 * Implements one direction's packet buffer and the cursor that decoders read it through. tcpStream
 * keeps pointers in a vector with a moving head index; PopFront gives records back to the
 * PacketPool, takes their saved bytes off the stream and the BufferBudget, and moves `expected`
 * past them. Each TcpReader operation builds a RunWalker at the cursor (ix_, offset_), walks the
 * readable run one chunk at a time, and writes the walker's position back only on success, so a
 * short read or seek leaves the cursor where it was. DropConsumed and SkipAhead are the reader
 * calls that change the stream itself.
 */
#include "proto/tcp/sniffer/reader.h"

#include <algorithm>
#include <cstring>

#include "core/panic.h"
#include "format/format.h"

namespace qs::proto::tcp::sniffer {

std::unique_ptr<TcpPacket> PacketPool::Get() {
  // Hands out the record returned most recently; a fresh one is made only when none is spare.
  if (spare_.empty()) return std::make_unique<TcpPacket>();
  auto p = std::move(spare_.back());
  spare_.pop_back();
  return p;
}

void PacketPool::Put(std::unique_ptr<TcpPacket> p) {
  // A record past max_spare_ is not kept: it is freed when p goes out of scope.
  if (spare_.size() < max_spare_) spare_.push_back(std::move(p));
}

bool tcpStream::Contiguous(std::size_t i) const {
  const TcpPacket& a = At(i);
  const TcpPacket& b = At(i + 1);
  // Sequence addition wraps modulo 2^32. Example: a.Seq=1000 with 500 bytes and b.Seq=1500, both
  // with the same AckSeq, gives true.
  return a.AckSeq == b.AckSeq && a.Seq + static_cast<std::uint32_t>(a.Payload.size()) == b.Seq;
}

void tcpStream::PopFront(std::size_t n) {
  n = std::min(n, Count());
  if (n == 0) return;
  headPartlyRead = false;
  for (std::size_t i = head_; i < head_ + n; ++i) {
    TcpPacket* const p = packets_[i];
    packets_[i] = nullptr;
    // passed reads Seq and the payload size, so it must run before the record is recycled.
    passed(*p);
    // The lent packet belongs to the caller: it was never accounted and must not go to the pool.
    if (p == lent_) {
      lent_ = nullptr;
      continue;
    }
    if (p->Saved) {
      saved_ -= p->Payload.size();
      if (budget_ != nullptr) budget_->Sub(static_cast<std::int64_t>(p->Payload.size()));
    }
    recycle(p);
  }
  head_ += n;
  // All slots spent: reset outright. Otherwise the spent prefix is erased only once it is at least
  // 64 slots and half the vector, which keeps erasure cost amortized. Example: size 100 and head
  // 64 erase; head 40 waits.
  if (head_ == packets_.size()) {
    packets_.clear();
    head_ = 0;
  } else if (head_ >= 64 && head_ * 2 >= packets_.size()) {
    packets_.erase(packets_.begin(), packets_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
}

void tcpStream::AdvanceExpected(std::size_t i) {
  auto end_of = [](const TcpPacket& p) { return p.Seq + static_cast<std::uint32_t>(p.Payload.size()); };
  // With no earlier packet, the first one sets the baseline at its own end.
  if (!expectedKnown) {
    expected = end_of(At(i));
    expectedKnown = true;
  }
  // Uses SeqLessEq, so a packet starting exactly at expected extends it. Example: expected 1000
  // and packets [900,1100), [1100,1200), [1300,1400) give 1200; the gap at 1200 stops the walk.
  for (std::size_t j = i; j < Count() && SeqLessEq(At(j).Seq, expected); ++j) {
    if (SeqLess(expected, end_of(At(j)))) expected = end_of(At(j));
  }
}

void tcpStream::InsertAt(std::size_t i, const TcpPacket& p) {
  auto rec = record();
  *rec = p;
  packets_.insert(packets_.begin() + static_cast<std::ptrdiff_t>(head_ + i), rec.get());
  // Release happens only after the insert succeeded, so an insert that throws frees the record.
  // account counts only saved payloads.
  account(*rec.release());
}

void tcpStream::InsertAt(std::size_t i, TcpPacket&& p) {
  auto rec = record();
  *rec = std::move(p);
  packets_.insert(packets_.begin() + static_cast<std::ptrdiff_t>(head_ + i), rec.get());
  account(*rec.release());
}

void tcpStream::keepLent(std::size_t k) {
  auto rec = record();
  *rec = *lent_;
  packets_[k] = rec.release();
  lent_ = nullptr;
}

void validateStream(const tcpStream& s, std::uint32_t ix, std::uint32_t offset) {
  const std::size_t n = s.Count();
  if (ix > n) throw core::Panic(format::Sprintf("validateStream ix=%d > len(packets)=%d ; ofs=%d", ix, n, offset));
  // ix == Count is the end position, valid only with offset 0.
  if (ix == n) {
    if (offset == 0) return;
    throw core::Panic(
        format::Sprintf("validateStream ix=%d len(packets)=%d ; ofs=%d > len(payload)=%d", ix, n, offset, 0));
  }
  const std::size_t len = s.At(ix).Payload.size();
  if (offset > len) {
    throw core::Panic(
        format::Sprintf("validateStream ix=%d len(packets)=%d ; ofs=%d > len(payload)=%d", ix, n, offset, len));
  }
}

namespace {

// Walks the readable run of a stream from a position, one chunk (the rest of a packet) at a
// time.
class RunWalker {
 public:
  RunWalker(const tcpStream& s, std::uint32_t ix, std::uint32_t off) : s_(s), ix_(ix), off_(off) {}

  // The next non-empty chunk of the run, or an empty span at its end. Afterwards Pos() is the
  // end of the returned chunk.
  std::span<const std::byte> Next() {
    while (ix_ < s_.Count()) {
      const auto& payload = s_.At(ix_).Payload;
      if (off_ < payload.size()) {
        auto chunk = payload.subspan(off_);
        // Moving off_ to the payload end makes Ix/Off the end of the returned chunk.
        off_ = static_cast<std::uint32_t>(payload.size());
        return chunk;
      }
      // A used-up packet leads on only to a contiguous successor; the last packet or a gap ends
      // the run.
      if (ix_ + 1 >= s_.Count() || !s_.Contiguous(ix_)) return {};
      ++ix_;
      off_ = 0;
    }
    return {};
  }
  std::uint32_t Ix() const { return ix_; }
  std::uint32_t Off() const { return off_; }
  // Moves back so that the last chunk ends k bytes before where it ended.
  void Unread(std::size_t k) { off_ -= static_cast<std::uint32_t>(k); }

 private:
  const tcpStream& s_;
  std::uint32_t ix_;
  std::uint32_t off_;
};

}  // namespace

std::size_t TcpReader::Readable(std::uint32_t ix, std::uint32_t off) const {
  RunWalker w(*s_, ix, off);
  std::size_t n = 0;
  for (auto c = w.Next(); !c.empty(); c = w.Next()) n += c.size();
  return n;
}

ReadResult TcpReader::Read(std::span<std::byte> buf) {
  RunWalker w(*s_, ix_, offset_);
  std::size_t n = 0;
  while (n < buf.size()) {
    auto c = w.Next();
    if (c.empty()) break;
    const std::size_t k = std::min(c.size(), buf.size() - n);
    std::memcpy(buf.data() + n, c.data(), k);
    n += k;
    // Steps back over the uncopied tail so the walker stands right after the last copied byte.
    if (k < c.size()) w.Unread(c.size() - k);
  }
  // Example: buf of 10 with 6 readable gives {6, true}, and ix_/offset_ stay as they were.
  if (n < buf.size()) return {n, true};
  ix_ = w.Ix();
  offset_ = w.Off();
  return {n, false};
}

std::span<const std::byte> TcpReader::readInPlaceAcross(std::size_t n) {
  RunWalker w(*s_, ix_, offset_);
  const auto c = w.Next();
  // The n bytes must lie in the rest of one packet, which is the first chunk.
  if (n == 0 || c.size() < n) return {};
  // Example: a 100-byte chunk with n=30 steps back 70, leaving the cursor 30 bytes in.
  w.Unread(c.size() - n);
  ix_ = w.Ix();
  offset_ = w.Off();
  return c.first(n);
}

std::expected<std::byte, common::Error> TcpReader::ReadByte() {
  std::byte b;
  if (Read(std::span<std::byte>(&b, 1)).eof) return std::unexpected(common::Error::Eof());
  return b;
}

std::expected<std::vector<std::byte>, common::Error> TcpReader::ReadBytes(std::byte delim) {
  RunWalker w(*s_, ix_, offset_);
  std::size_t n = 0;
  for (auto c = w.Next(); !c.empty(); c = w.Next()) {
    auto it = std::find(c.begin(), c.end(), delim);
    if (it != c.end()) {
      n += static_cast<std::size_t>(it - c.begin()) + 1;
      // Exactly n bytes were counted as readable, so this Read cannot come up short.
      std::vector<std::byte> out(n);
      (void)Read(out);
      return out;
    }
    n += c.size();
  }
  return std::unexpected(common::Error::Eof());
}

std::expected<std::vector<std::byte>, common::Error> TcpReader::ReadMultiBytes(std::string_view delim) {
  if (delim.empty()) return std::vector<std::byte>{};
  if (delim.size() == 1) return ReadBytes(static_cast<std::byte>(delim[0]));
  // Linear offsets into the readable run; the run is walked again for each candidate, which
  // is fine for the short delimiters decoders use.
  const std::size_t total = Readable(ix_, offset_);
  // Moves only forward through chunks, so each walker must see non-decreasing k; this is why every
  // candidate gets its own w2.
  auto byte_at = [&](std::size_t k, RunWalker& w, std::span<const std::byte>& chunk, std::size_t& chunk_start) {
    while (k >= chunk_start + chunk.size()) {
      chunk_start += chunk.size();
      chunk = w.Next();
    }
    return chunk[k - chunk_start];
  };
  const auto first = static_cast<std::byte>(delim[0]);
  RunWalker w(*s_, ix_, offset_);
  std::span<const std::byte> chunk = w.Next();
  std::size_t chunk_start = 0;
  for (std::size_t k = 0; k < total; ++k) {
    if (byte_at(k, w, chunk, chunk_start) != first) continue;
    // Every later candidate is closer to the end, so none can fit either.
    if (k + delim.size() > total) break;  // the data ends inside a candidate match
    RunWalker w2(*s_, ix_, offset_);
    std::span<const std::byte> chunk2 = w2.Next();
    std::size_t start2 = 0;
    bool match = true;
    for (std::size_t j = 1; j < delim.size() && match; ++j) {
      match = byte_at(k + j, w2, chunk2, start2) == static_cast<std::byte>(delim[j]);
    }
    if (match) {
      // The result includes the delimiter.
      std::vector<std::byte> out(k + delim.size());
      (void)Read(out);
      return out;
    }
  }
  return std::unexpected(common::Error::Eof());
}

ReadResult TcpReader::Seek(std::int64_t offset, int whence) {
  if (whence == 0) {
    ix_ = 0;
    offset_ = 0;
  } else if (whence != 1) {
    return {0, true};
  }
  if (offset < 0) return {0, true};
  if (offset == 0) return {0, false};  // a decoder's rewind to the start: nothing to walk
  RunWalker w(*s_, ix_, offset_);
  std::size_t n = 0;
  const auto want = static_cast<std::size_t>(offset);
  while (n < want) {
    auto c = w.Next();
    // A short seek reports how far it got but does not commit the cursor.
    if (c.empty()) return {n, true};
    const std::size_t k = std::min(c.size(), want - n);
    n += k;
    if (k < c.size()) w.Unread(c.size() - k);
  }
  ix_ = w.Ix();
  offset_ = w.Off();
  return {n, false};
}

PayloadStatsResult TcpReader::payloadStatsAcross() const {
  PayloadStatsResult r;
  const std::size_t count = s_->Count();
  if (ix_ >= count) return r;
  // A cursor at its packet's end does not count that packet as remaining, and the readable bytes
  // start at the next contiguous one.
  const bool at_end = offset_ >= s_->At(ix_).Payload.size();
  r.remainingPackets = count - ix_ - (at_end ? 1 : 0);
  std::size_t j = ix_;
  if (!at_end) {
    r.readablePackets = 1;
    r.readableBytes = s_->At(j).Payload.size() - offset_;
  }
  for (; j + 1 < count && s_->Contiguous(j); ++j) {
    r.readablePackets += 1;
    r.readableBytes += s_->At(j + 1).Payload.size();
  }
  return r;
}

void TcpReader::Restore(const Offset& o) {
  // The start is a valid position of every stream, and the one most restores ask for.
  if (o.AtStart()) {
    ix_ = 0;
    offset_ = 0;
    return;
  }
  // validateStream throws core::Panic on an out-of-range position before the cursor changes.
  validateStream(*s_, o.packetIx, o.packetOffset);
  ix_ = o.packetIx;
  offset_ = o.packetOffset;
}

void TcpReader::SkipAhead(std::uint64_t n, bool undecoded) {
  const std::size_t now = std::min<std::uint64_t>(n, Readable(ix_, offset_));
  (void)Seek(static_cast<std::int64_t>(now), 1);
  // Counted as one message even when bytes remain to be discarded later.
  s_->CountSkipped(1, now, undecoded);
  const std::uint64_t rest = n - now;
  if (rest == 0) return;
  // The cursor stands at the end of the readable run: the sequence number there is where
  // the discarded rest begins.
  std::uint32_t at = 0;
  // The cursor's sequence number: Seq plus offset inside its packet, or the end of the last packet
  // when the cursor is past all of them.
  if (ix_ < s_->Count()) {
    at = s_->At(ix_).Seq + offset_;
  } else if (s_->Count() > 0) {
    const TcpPacket& last = s_->At(s_->Count() - 1);
    at = last.Seq + static_cast<std::uint32_t>(last.Payload.size());
  } else {
    // An empty stream gives no sequence number to start from, so the rest is not marked for
    // skipping.
    return;
  }
  s_->skipping = true;
  // Example: at=5000 and rest=3000 give skipUntil=8000; the addition wraps like sequence numbers.
  s_->skipUntil = at + static_cast<std::uint32_t>(rest);
}

void TcpReader::WakeWhenReadable(std::size_t n) {
  std::size_t before = offset_;
  // wakeAt is a byte count from the stream's start, not from the cursor. Example: packets of 100
  // and 200, cursor (2, 0), n=50 gives 350.
  for (std::uint32_t i = 0; i < ix_ && i < s_->Count(); ++i) before += s_->At(i).Payload.size();
  s_->wakeAt = before + n;
}

std::size_t TcpReader::HoldCapacity() const {
  std::size_t seg = 0;
  for (std::size_t i = 0; i < s_->Count(); ++i) seg = std::max(seg, s_->At(i).Payload.size());
  std::size_t cap = 0;
  // The bound is the smaller of the set limits. Example: holdPackets 10 with a largest segment of
  // 1448 gives 14480, and holdBytes 8000 lowers it to 8000.
  if (s_->holdPackets > 0) cap = s_->holdPackets * seg;
  if (s_->holdBytes > 0 && (cap == 0 || s_->holdBytes < cap)) cap = s_->holdBytes;
  return cap;
}

void TcpReader::DropConsumed() {
  if (s_->wakeAt != 0) {
    std::size_t popped = 0;
    for (std::uint32_t i = 0; i < ix_ && i < s_->Count(); ++i) popped += s_->At(i).Payload.size();
    // Rebased, since popping shifts the start. Example: wakeAt 5000 with 3000 popped gives 2000.
    // It stays at least 1, because 0 means no wake.
    s_->wakeAt = s_->wakeAt > popped ? s_->wakeAt - popped : 1;
  }
  s_->PopFront(ix_);
  ix_ = 0;
  // The offset is kept, so the cursor is now (0, offset_); the flag shields that index from late
  // segments inserted ahead of it.
  s_->headPartlyRead = offset_ > 0 && !s_->Empty();
}

}  // namespace qs::proto::tcp::sniffer

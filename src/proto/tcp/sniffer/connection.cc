#include "proto/tcp/sniffer/connection.h"

#include <algorithm>

#include "log/log.h"

namespace qs::proto::tcp::sniffer {

using pcap::pkt::kFlagFin;
using pcap::pkt::kFlagSyn;

tcpConnection::tcpConnection(std::uint64_t k, std::unique_ptr<TcpConnectionHandler> h, PacketPool* pool,
                             std::shared_ptr<BufferBudget> budget)
    : key(k), handler(std::move(h)), request(pool, budget.get()), response(pool, budget.get()), budget_(std::move(budget)) {}

void tcpConnection::SetPool(PacketPool* pool) {
  request.SetPool(pool);
  response.SetPool(pool);
}

DecoderResponse tcpConnection::deliver(bool req, Timestamp ts, TcpReader* reader) {
  (req ? request : response).wakeAt = 0;
  return req ? handler->OnRequest(ts, reader) : handler->OnResponse(ts, reader);
}

namespace {

// Narrows p's payload to [from, to) in sequence space.
void Narrow(TcpPacket& p, std::uint32_t from, std::uint32_t to, bool& movable) {
  p.Payload = p.Payload.subspan(from - p.Seq, to - from);
  p.Seq = from;
  if (p.Saved) {
    // The payload is now a view into p's own storage; the buffer must copy it.
    p.Saved = false;
    movable = false;
  }
}

}  // namespace

// Classifies a payload packet against what its direction expects next. Retransmitted data
// must never reach the decoder a second time, and a connection that wrapped its sequence
// numbers must not look like one that started over.
tcpConnection::Screen tcpConnection::screen(tcpStream& same, TcpPacket& p, bool& movable) const {
  const auto len = static_cast<std::uint32_t>(p.Payload.size());
  if (!same.expectedKnown || len == 0) return Screen::kNew;
  const std::uint32_t end = p.Seq + len;
  const std::uint32_t e = same.expected;
  if (SeqLessEq(end, e) && e - end < kSeqWindow) return Screen::kStale;
  if (SeqLess(p.Seq, e) && SeqLess(e, end) && e - p.Seq < kSeqWindow) {
    // A retransmission that also carries new bytes: keep only the new ones.
    Narrow(p, e, end, movable);
    return Screen::kTrimmed;
  }
  if (SeqLessEq(e, p.Seq) && p.Seq - e < kSeqWindow) return Screen::kNew;
  return Screen::kRestart;
}


// Bytes a buffered neighbour already holds are cut off p, so buffered packets never overlap
// and contiguity stays exact. False when nothing of p is left.
bool tcpConnection::fitBetweenNeighbours(tcpStream& same, std::size_t pos, TcpPacket& p, bool& movable) {
  if (p.Payload.empty()) return true;
  std::uint32_t from = p.Seq;
  std::uint32_t to = p.Seq + static_cast<std::uint32_t>(p.Payload.size());
  if (pos > 0) {
    const TcpPacket& prev = same.At(pos - 1);
    const std::uint32_t prev_end = prev.Seq + static_cast<std::uint32_t>(prev.Payload.size());
    if (SeqLess(from, prev_end)) from = prev_end;
  }
  if (pos < same.Count()) {
    const std::uint32_t next = same.At(pos).Seq;
    if (SeqLess(next, to)) to = next;
  }
  if (SeqLessEq(to, from)) return false;
  if (from != p.Seq || to != p.Seq + static_cast<std::uint32_t>(p.Payload.size())) Narrow(p, from, to, movable);
  return true;
}

// A FIN takes one sequence number after the data: a reply to the client's last request
// acknowledges it too, and a retransmission of it is not new data.
void tcpConnection::noteFin(const TcpPacket& p, std::uint32_t at) {
  tcpStream& same = p.IsRequest ? request : response;
  if (same.expectedKnown && same.expected == at) same.expected = at + 1;
  if (p.IsRequest && nextSequenceNumber == at) nextSequenceNumber = at + 1;
}

bool tcpConnection::skipRest(tcpStream& same, TcpPacket& p, bool& movable) {
  const auto len = static_cast<std::uint32_t>(p.Payload.size());
  const std::uint32_t end = p.Seq + len;
  const std::uint32_t until = same.skipUntil;
  if (SeqLess(p.Seq, until) && until - p.Seq <= kSeqWindow) {
    // Only bytes that did not arrive before count; a retransmission is not skipped twice.
    const std::uint32_t from = same.expectedKnown && SeqLess(p.Seq, same.expected) ? same.expected : p.Seq;
    if (SeqLessEq(end, until)) {
      if (SeqLess(from, end)) same.CountSkipped(0, end - from);
      if (!same.expectedKnown || SeqLess(same.expected, end)) same.expected = end;
      same.expectedKnown = true;
      same.lastSeq = p.Seq;
      if (p.IsRequest && (nextSequenceNumber == 0 || SeqLess(nextSequenceNumber, end))) nextSequenceNumber = end;
      return true;
    }
    if (SeqLess(from, until)) same.CountSkipped(0, until - from);
    // The next message begins inside this packet.
    Narrow(p, until, end, movable);
  }
  // Whatever of the skipped part never arrived is not waited for.
  same.skipping = false;
  if (!same.expectedKnown || SeqLess(same.expected, until)) same.expected = until;
  same.expectedKnown = true;
  return false;
}

// The stream jumped far from anything it could continue: the connection is starting over.
void tcpConnection::startOver() {
  pushFIN(false, false);
  handler->OnClear();
  processingResponse = false;
  request.Clear();
  response.Clear();
  request.expectedKnown = false;
  response.expectedKnown = false;
  request.skipping = false;
  response.skipping = false;
  nextSequenceNumber = 0;
}

bool tcpConnection::makeRoom(bool req, std::size_t n, const ReassemblyConfig& cfg, bool behindHole) {
  tcpStream& s = req ? request : response;
  BufferBudget* b = s.Budget();
  if (b == nullptr || cfg.bufferBudget == 0) return true;
  // Data behind a hole may take only three quarters of the budget, so that connections that
  // lost nothing can still put their messages together while others wait on holes.
  auto limit = static_cast<std::int64_t>(cfg.bufferBudget);
  if (behindHole) limit -= limit / 4;
  if (b->Used() + static_cast<std::int64_t>(n) <= limit) return true;
  if (!s.Empty()) {
    // Delivered run by run as at the end of an exchange; whatever the decoder could not take
    // is what the gap cost.
    const std::size_t held = s.SavedBytes();
    for (bool first = true; _sendPartialPayload(req, true, first) != kPartialNothing; first = false) {
    }
    s.Clear();
    b->gaps.fetch_add(1, std::memory_order_relaxed);
    b->droppedBytes.fetch_add(held, std::memory_order_relaxed);
  }
  return b->Used() + static_cast<std::int64_t>(n) <= limit;
}

void tcpConnection::dropOverBudget(tcpStream& same, const TcpPacket& p) {
  BufferBudget* b = same.Budget();
  b->gaps.fetch_add(1, std::memory_order_relaxed);
  b->droppedBytes.fetch_add(p.Payload.size(), std::memory_order_relaxed);
  const std::uint32_t end = p.Seq + static_cast<std::uint32_t>(p.Payload.size());
  if (!same.expectedKnown || SeqLess(same.expected, end)) same.expected = end;
  same.expectedKnown = true;
  same.lastSeq = p.Seq;
  (void)deliver(p.IsRequest, Timestamp{}, nullptr);
  if (p.IsRequest && (nextSequenceNumber == 0 || SeqLess(nextSequenceNumber, end))) nextSequenceNumber = end;
}

// A decoder reading a long message as it arrives is called again for a packet that continues
// the message once the bytes it asked for are readable.
bool tcpConnection::wakeDue(const tcpStream& same, std::size_t pos, bool gapBefore) const {
  if (same.wakeAt == 0 || gapBefore || pos == 0 || !same.Contiguous(pos - 1)) return false;
  return TcpReader(const_cast<tcpStream*>(&same)).PayloadStats().readableBytes >= same.wakeAt;
}

PushResult tcpConnection::pushPacket(TcpPacket& p, const ReassemblyConfig& cfg, bool movable) {
  tcpStream& same = p.IsRequest ? request : response;
  tcpStream& other = p.IsRequest ? response : request;
  const bool syn = (p.Flags & kFlagSyn) != 0;
  const bool fin = (p.Flags & kFlagFin) != 0;
  if (fin && p.Payload.empty()) {
    noteFin(p, p.Seq);
    return {};
  }
  if (fin) {
    // The data is filed as usual; the FIN's own sequence number follows it.
    const std::uint32_t end = p.Seq + static_cast<std::uint32_t>(p.Payload.size());
    TcpPacket data = p;
    data.Flags = static_cast<std::uint16_t>(data.Flags & ~kFlagFin);
    const PushResult r = pushPacket(data, cfg, false);
    noteFin(p, end);
    return r;
  }

  same.holdPackets = cfg.streamLimit;
  same.holdBytes = budget_ != nullptr ? cfg.bufferBudget / 2 : 0;
  if (same.skipping && !syn && !p.Payload.empty() && skipRest(same, p, movable)) return {};

  if (!syn) {
    switch (screen(same, p, movable)) {
      case Screen::kStale:
        return {};
      case Screen::kRestart:
        startOver();
        break;
      case Screen::kNew:
      case Screen::kTrimmed:
        break;
    }
  }

  std::size_t pos = 0;
  const bool new_run = !other.Empty() || p.AckSeq != same.lastAck || (p.IsRequest && processingResponse);
  if (new_run) {
    if (!request.Empty() || !response.Empty()) {
      const bool same_had = !same.Empty();
      const bool response_was = processingResponse;
      if (p.IsRequest || same_had || processingResponse) {
        pushFIN(true, false);
      } else {
        // A response to buffered requests: when it acknowledges exactly the buffered request
        // bytes, the exchange is already complete and nothing older is pending.
        TcpReader probe(&request);
        const std::size_t readable = probe.PayloadStats().readableBytes;
        const bool handled = same.lastAck == 0 ||
                             (SeqLess(same.lastAck, p.AckSeq) && readable == p.AckSeq - same.lastAck);
        pushFIN(true, handled);
      }
      if (p.IsRequest) {
        handler->OnReset();
        processingResponse = false;
        nextSequenceNumber = 0;
      } else if (same_had || response_was) {
        handler->OnReset();
        processingResponse = false;
      }
    } else if (p.IsRequest || processingResponse) {
      if (p.IsRequest != processingResponse && p.AckSeq != same.lastAck) pushFIN(true, false);
      handler->OnReset();
      processingResponse = false;
    }
    other.Clear();
    same.lastAck = p.AckSeq;
    same.lastSeq = p.Seq;
    pos = 0;
  } else {
    if (cfg.streamLimit > 0 && same.Count() == cfg.streamLimit && !same.At(0).Payload.empty()) {
      (void)_sendPartialPayload(p.IsRequest, true, true);
    }
    const std::size_t b = same.Count();
    if (b > 0 && SeqLess(same.At(b - 1).Seq, p.Seq)) {
      pos = b;
      same.lastSeq = p.Seq;
    } else if (b > 0) {
      std::size_t lo = 0, hi = b;
      while (lo < hi) {
        const std::size_t mid = (lo + hi) / 2;
        if (SeqLess(same.At(mid).Seq, p.Seq)) {
          lo = mid + 1;
        } else {
          hi = mid;
        }
      }
      if (same.At(lo).Seq == p.Seq) return {};  // a copy of a buffered packet
      if (lo == 0 && same.headPartlyRead) return {};  // before what the decoder already read
      pos = lo;
      const bool fills_gap =
          lo == 0 && same.expectedKnown && !p.Payload.empty() && SeqLessEq(same.expected, p.Seq);
      if (lo == 0 && !fills_gap) {
        // Data before everything buffered that no gap explains: start over from it.
        pushFIN(false, false);
        handler->OnClear();
        processingResponse = false;
        other.Clear();
        nextSequenceNumber = 0;
        same.expectedKnown = false;
        same.skipping = false;
      }
    } else {
      if (p.Seq == same.lastSeq && same.lastSeq != 0) return {};  // retransmission
      same.lastSeq = p.Seq;
      pos = 0;
    }
  }

  if (syn) {
    pushFIN(false, false);
    handler->OnClear();
    processingResponse = false;
    if (p.IsRequest) {
      nextSequenceNumber = p.Seq + 1;
      other.expectedKnown = false;
    }
    same.expected = p.Seq + 1;
    same.expectedKnown = true;
    same.skipping = false;
    return {};
  }

  // Nothing buffered in this direction: no neighbour to fit between.
  if (!same.Empty() && !fitBetweenNeighbours(same, pos, p, movable)) return {};
  bool gap_before = pos == 0 && same.expectedKnown && SeqLess(same.expected, p.Seq);
  if ((pos != 0 || gap_before) && !makeRoom(p.IsRequest, p.Payload.size(), cfg, true)) {
    dropOverBudget(same, p);
    return {};
  }
  if (same.Empty()) {
    // Making room may have emptied the direction.
    pos = 0;
    gap_before = same.expectedKnown && SeqLess(same.expected, p.Seq);
  }
  // A segment that begins a direction's data with nothing missing before it goes straight to
  // the decoder: the stream refers to p itself for that call, and keeps a copy only if the
  // decoder leaves something of it buffered.
  const bool lend = cfg.inPlace && pos == 0 && !gap_before && same.Empty() && !p.Saved;
  if (p.IsRequest) {
    PushResult r;
    if (lend) {
      same.Lend(p);
    } else if (movable && p.Saved) {
      same.InsertAt(pos, std::move(p));
    } else {
      same.InsertAt(pos, p);
    }
    const TcpPacket& stored = same.At(pos);
    const std::uint32_t seq = stored.Seq;
    const std::uint32_t end = seq + static_cast<std::uint32_t>(stored.Payload.size());
    const Timestamp ts = stored.Timestamp;
    same.AdvanceExpected(pos);
    if ((pos != 0 || gap_before) && !wakeDue(same, pos, gap_before)) {
      same.SaveAt(pos);
      r.incomplete = true;
    } else {
      TcpReader reader(&same);
      DecoderResponse answer;
      same.wakeAt = 0;
      try {
        answer = handler->OnRequest(ts, &reader);
      } catch (...) {
        // The packet may still refer to the capture buffer; whoever cleans up after the
        // failure must find bytes of its own.
        same.SaveAll();
        throw;
      }
      switch (answer) {
        case DecoderNeedMore:
          same.SaveAll();
          r.incomplete = true;
          if (!makeRoom(true, 0, cfg, false)) same.Clear();  // lost; the stream goes on after it
          if (same.Empty()) r.incomplete = false;
          break;
        case DecoderStop:
          same.Clear();
          r.stop = true;
          break;
        default:
          same.Clear();
          break;
      }
    }
    other.Clear();
    processingResponse = false;
    // Every request byte seen so far; a response is accepted only when it acknowledges them.
    if (nextSequenceNumber == 0 || SeqLess(nextSequenceNumber, end)) nextSequenceNumber = end;
    return r;
  }

  if (p.AckSeq != nextSequenceNumber) {
    if (!request.Empty() || !response.Empty()) {
      log::Debugf("pushPacket discarded this.nextSequenceNumber=%d packet.AckSeq=%d i=%d cntPackets=%d cntOtherPackets=%d",
                  nextSequenceNumber, p.AckSeq, pos, same.Count(), other.Count());
    }
    pushFIN(true, false);
    handler->OnReset();
    processingResponse = false;
    nextSequenceNumber = 0;
    return {};
  }
  PushResult r;
  if (lend) {
    same.Lend(p);
  } else if (movable && p.Saved) {
    same.InsertAt(pos, std::move(p));
  } else {
    same.InsertAt(pos, p);
  }
  const Timestamp ts = same.At(pos).Timestamp;
  same.AdvanceExpected(pos);
  if ((pos != 0 || gap_before) && !wakeDue(same, pos, gap_before)) {
    same.SaveAt(pos);
    r.incomplete = true;
  } else {
    TcpReader reader(&same);
    DecoderResponse answer;
    same.wakeAt = 0;
    try {
      answer = handler->OnResponse(ts, &reader);
    } catch (...) {
      same.SaveAll();
      throw;
    }
    if (answer == DecoderDone) {
      same.Clear();
    } else {
      same.SaveAll();
      r.incomplete = true;
      if (!makeRoom(false, 0, cfg, false)) same.Clear();
      if (same.Empty()) r.incomplete = false;
    }
  }
  other.Clear();
  processingResponse = true;
  return r;
}

PartialResult tcpConnection::_sendPartialPayload(bool req, bool force, bool useLastTimestamp) {
  tcpStream& s = req ? request : response;
  // Rounds after the first continue behind lost data, not forced and without a time; a loop
  // rather than recursion, so a long run of gaps cannot grow the stack.
  for (bool first = true;; first = false) {
    if (s.Empty()) return kPartialNothing;
    const std::size_t c = s.Count();
    const std::size_t d = std::max<std::size_t>(TcpReader(&s).PayloadStats().readablePackets, 1);
    const Timestamp ts = first && useLastTimestamp ? s.At(d - 1).Timestamp : Timestamp{};
    TcpReader reader(&s);
    if (deliver(req, ts, &reader) == DecoderDone) s.Clear();
    processingResponse = !req;
    if (s.Count() != c) return s.Empty() ? kPartialNothing : kPartialSent;
    if ((!first || !force) && c - d <= kGapTolerance) return first ? kPartialFail : kPartialSent;
    // The decoder cannot use the readable data and the gap behind it will not fill: that data
    // is lost, and the decoder is told so.
    s.PopFront(d);
    (void)deliver(req, ts, nullptr);
  }
}

void tcpConnection::pushFIN(bool useLastTimestampForResponses, bool responseAlreadyHandled) {
  const bool request_was_empty = request.Empty();
  if (!request.Empty()) {
    for (bool first = true; _sendPartialPayload(true, true, first) != kPartialNothing; first = false) {
    }
  }
  request.Clear();
  if (responseAlreadyHandled) {
    response.Clear();
    return;
  }
  if (request_was_empty && !response.Empty()) {
    for (bool first = true; _sendPartialPayload(false, true, useLastTimestampForResponses && first) != kPartialNothing;
         first = false) {
    }
  }
  (void)handler->OnResponse(Timestamp{}, nullptr);
  response.Clear();
}

void tcpConnection::release() {
  handler.reset();
  request.Clear();
  response.Clear();
  syncStatus.store(statusClosed);
}

void tcpConnection::closeInline() {
  try {
    if (handler != nullptr) {
      if (syncStatus.load() == statusSync) pushFIN(false, false);
      handler->OnClear();
    }
    processingResponse = false;
  } catch (...) {
    // The connection is going away; a decoder failing now has nothing left to spoil.
  }
  release();
}

}  // namespace qs::proto::tcp::sniffer

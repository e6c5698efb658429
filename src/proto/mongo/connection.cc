/*
 * Drives MongoDB decoding for one connection. The connection table calls OnRequest and OnResponse
 * as each direction's reassembled bytes arrive, and both hand the reader to ProcessLoop.
 * ProcessLoop cuts the bytes into messages and runs the opcode table's processors over the
 * ProcessorContext in ctx_. The state_ field records how far the exchange got, so a call can
 * resume a message cut short at startingOffset_, pass over a corrupted stream until the other side
 * speaks, or stay silent once HTTP was seen. Processors leave requests pending in the context
 * until a reply takes them, and OnReset, OnClear and end of stream send whatever is still pending.
 */
#include "proto/mongo/connection.h"

#include <algorithm>
#include <array>
#include <atomic>

#include "core/deferred.h"
#include "format/format.h"
#include "log/log.h"
#include "proto/mongo/mongodigest/mongodigest.h"

namespace qs::proto::mongo {

namespace {

// Indexed by MongoDBTransactionState value. The two HTTP states, 8 and 9, have no entry, so
// StateName answers them with an empty view.
constexpr std::array<std::string_view, 8> kStateNames = {
    "ST_INIT",           "ST_RESET",          "ST_REQ_PROCESSING", "ST_REQ_PROCESSED",
    "ST_RSP_PROCESSING", "ST_RSP_PROCESSED",  "ST_CORRUPTED_REQ",  "ST_CORRUPTED_RSP",
};

// Read by the validators through MaxImportantSampleLength. Configure replaces it for the whole
// process, as the test's Settings{.maxImportantSampleLength = 100} does until it restores the
// default.
std::atomic<std::int64_t> max_important_sample_length{16384};

// Process-wide: decoders come and go with their connections, the counts outlive them.
std::atomic<std::uint64_t> corrupted_streams{0};
// Each counter mirrors one DecoderDrops field. DecoderDropCounts loads them one at a time, so a
// snapshot taken while decoders run need not agree across fields.
std::atomic<std::uint64_t> discarded_requests{0};
std::atomic<std::uint64_t> evicted_requests{0};
std::atomic<std::uint64_t> unmatched_replies{0};
std::atomic<std::uint64_t> evicted_cursors{0};

// Relaxed ordering is enough because the counts are only summed and read for reporting; nothing
// else is ordered by them.
void Count(std::atomic<std::uint64_t>& n, std::uint64_t by = 1) { n.fetch_add(by, std::memory_order_relaxed); }

bool DebugOn() { return log::internal::Enabled(log::kDebug); }

// The decoder's debug lines format their arguments in here, out of line: inline, the compiler
// readied the formatting of every line of a function in its prologue, debug logging on or off,
// which cost ProcessLoop more than its own work.
template <class... A>
[[gnu::cold, gnu::noinline]] void DebugOut(const log::Fmt& f, const A&... a) {
  log::Debugf(f, a...);
}
template <class... A>
void DebugLine(const log::Fmt& f, const A&... a) {
  // The level check stays inline, so a disabled debug line costs one test and never enters the
  // cold DebugOut.
  if (DebugOn()) [[unlikely]] DebugOut(f, a...);
}

// Renders an offset as "{packetIx packetOffset}", for example "{2 17}", for the debug lines.
std::string OffsetText(const Offset& o) { return format::Sprintf("{%d %d}", o.packetIx, o.packetOffset); }

}  // namespace

std::string_view StateName(MongoDBTransactionState s) {
  // Bounded by the table's size rather than the enum, so values 8 and 9, or any other out-of-range
  // byte, give an empty view.
  return s < kStateNames.size() ? kStateNames[s] : std::string_view();
}

DecoderDrops DecoderDropCounts() {
  DecoderDrops d;
  d.corruptedStreams = corrupted_streams.load(std::memory_order_relaxed);
  d.discardedRequests = discarded_requests.load(std::memory_order_relaxed);
  d.evictedRequests = evicted_requests.load(std::memory_order_relaxed);
  d.unmatchedReplies = unmatched_replies.load(std::memory_order_relaxed);
  d.evictedCursors = evicted_cursors.load(std::memory_order_relaxed);
  return d;
}

std::string DecoderDrops::Text() const {
  return format::Sprintf("corrupted-streams=%d discarded-requests=%d evicted-requests=%d unmatched-replies=%d evicted-cursors=%d",
                         corruptedStreams, discardedRequests, evictedRequests, unmatchedReplies, evictedCursors);
}

// Set once at start-up. Readers load the value relaxed, since nothing else depends on seeing it at
// a particular moment.
void Configure(const Settings& s) { max_important_sample_length.store(s.maxImportantSampleLength); }
std::int64_t MaxImportantSampleLength() { return max_important_sample_length.load(std::memory_order_relaxed); }

MongoDBConnectionState::MongoDBConnectionState(EventQueue events) : ctx_(std::move(events)) {}

DecoderResponse MongoDBConnectionState::OnRequest(Timestamp t, TcpReader* reader) {
  // A corrupted request stream stays skipped for the rest of its exchange. Only a response, which
  // OnResponse turns into ST_CORRUPTED_RSP, lets the next request start afresh.
  if (state_ == ST_CORRUPTED_REQ) {
    resetOffset();
    return tcp::sniffer::DecoderDone;
  }
  if (state_ == ST_NUKED || state_ == ST_NUKED_DONE) return tcp::sniffer::DecoderDone;
  // Origin and server are taken once per connection from the first request-direction packet, so
  // origin is the client's source address and server its destination. peers_ is dropped so that
  // the next newEvent shares the new pair.
  if (ctx_.origin_.empty() && reader != nullptr) {
    if (const auto* p = reader->FirstPacket()) {
      ctx_.origin_ = p->GetSrc();
      ctx_.server_ = p->GetDst();
      ctx_.peers_.reset();
    }
  }
  // Recovers from a response stream that was given up: what was pending then can no longer be
  // answered, so it is discarded and the exchange restarts from ST_RESET.
  if (state_ == ST_CORRUPTED_RSP) {
    DebugLine("{%s} #### OnRequest recovering from ST_CORRUPTED_RSP", ctx_.origin_);
    resetOffset();
    ctx_.onRequestFinishTs_ = {};
    ctx_.onResponseFinishTs_ = {};
    state_ = ST_RESET;
    ctx_.deleteAllPendings();
  } else if (state_ == ST_INIT) {
    DebugLine("{%s} #### OnRequest state %d %s", ctx_.origin_, static_cast<int>(state_), StateName(state_));
    state_ = ST_RESET;
  } else if (DebugOn()) {
    DebugLine("{%s} #### OnRequest state %d %s ofs=%v reader=%t", ctx_.origin_, static_cast<int>(state_),
                StateName(state_), OffsetText(startingOffset_), reader != nullptr);
  }
  // A null reader marks the end of the request stream. Nothing more is read, and what is pending
  // is left for OnResponse or OnClear to send.
  if (reader == nullptr) {
    resetOffset();
    if (!ctx_.pending_.empty()) DebugLine("{%s} *** OnRequest EOF and %d pendings", ctx_.origin_, ctx_.pending_.size());
    return tcp::sniffer::DecoderDone;
  }
  if (state_ == ST_RESET) {
    // A reply normally took what was pending: no call for an empty list.
    if (!ctx_.pending_.empty()) ctx_.sendAllPendings("OnRequest overdue");
  } else if (state_ == ST_REQ_PROCESSING) {
    // A request message cut short by the previous call's kNeedMore is reread from its first byte,
    // which was saved in startingOffset_.
    reader->Restore(startingOffset_);
  }
  state_ = ST_REQ_PROCESSING;
  // Events take the time of the last request packet. For a message split over packets at 1000,
  // 1001 and 1002 ms, the event carries 1002.
  ctx_.onRequestFinishTs_ = t;
  return ProcessLoop(*reader, true);
}

DecoderResponse MongoDBConnectionState::OnResponse(Timestamp t, TcpReader* reader) {
  if (state_ == ST_NUKED_DONE) return tcp::sniffer::DecoderDone;
  // After HTTP, the first response releases the single error event that addCustomErrorQuery left
  // pending, with its duration measured up to this response. Every later call does nothing.
  if (state_ == ST_NUKED) {
    state_ = ST_NUKED_DONE;
    ctx_.onResponseFinishTs_ = t;
    ctx_.sendAllPendings("OnResponse NUKED");
    return tcp::sniffer::DecoderDone;
  }
  // Either kind of corruption becomes ST_CORRUPTED_RSP without any reading, which is what lets
  // OnRequest recover on the next request.
  if (state_ == ST_CORRUPTED_REQ || state_ == ST_CORRUPTED_RSP) {
    state_ = ST_CORRUPTED_RSP;
    resetOffset();
    return tcp::sniffer::DecoderDone;
  }
  if (DebugOn()) {
    DebugLine("{%s} #### OnResponse state %d %s ofs=%v", ctx_.origin_, static_cast<int>(state_), StateName(state_),
                OffsetText(startingOffset_));
  }
  // At the end of the response stream, every pending operation is sent with its duration up to t,
  // since no reply can now complete it.
  if (reader == nullptr) {
    ctx_.onResponseFinishTs_ = t;
    resetOffset();
    ctx_.sendAllPendings("OnResponse EOF");
    return tcp::sniffer::DecoderDone;
  }
  // Replies are read only after the request side was fully processed. ST_RSP_PROCESSING here means
  // the previous call needed more data, so the reader goes back to the saved offset. In ST_INIT,
  // ST_RESET or mid-request, the response is passed over.
  switch (state_) {
    case ST_REQ_PROCESSED:
    case ST_RSP_PROCESSING:
    case ST_RSP_PROCESSED:
      state_ = ST_RSP_PROCESSING;
      ctx_.onResponseFinishTs_ = t;
      reader->Restore(startingOffset_);
      return ProcessLoop(*reader, false);
    default:
      resetOffset();
      return tcp::sniffer::DecoderDone;
  }
}

void MongoDBConnectionState::OnReset() {
  if (state_ == ST_NUKED || state_ == ST_NUKED_DONE) return;
  DebugLine("{%s} #### OnReset state %d %s", ctx_.origin_, static_cast<int>(state_), StateName(state_));
  // Called on every new request, when the reply has normally taken what was pending.
  if (!ctx_.pending_.empty()) ctx_.sendAllPendings("OnReset");
  // The timestamps are cleared only after sending, so overdue operations still get a duration up
  // to the last response of their exchange.
  resetOffset();
  ctx_.onRequestFinishTs_ = {};
  ctx_.onResponseFinishTs_ = {};
  state_ = ST_RESET;
}

void MongoDBConnectionState::OnClear() {
  DebugLine("{%s} #### OnClear state %d %s", ctx_.origin_, static_cast<int>(state_), StateName(state_));
  // Sending first leaves nothing for clearConnection's deleteAllPendings, so closing a connection
  // is never counted as discarded requests.
  ctx_.sendAllPendings("OnClear");
  clearConnection();
}

// Returns the decoder to ST_INIT as if new. The cursor table and its LRU are freed, and
// rememberCursor makes them again on demand.
void MongoDBConnectionState::clearConnection() {
  resetOffset();
  skippedReqIDs_.clear();
  ctx_.onRequestFinishTs_ = {};
  ctx_.onResponseFinishTs_ = {};
  ctx_.origin_.clear();
  ctx_.server_.clear();
  ctx_.deleteAllPendings();
  ctx_.cursors_.reset();
  ctx_.cursorLru_.reset();
  ctx_.user_ = "unknown_user";
  ctx_.peers_.reset();
  state_ = ST_INIT;
}

namespace {

// Message bodies live only while one ProcessLoop call handles them, so one set of buffers per
// thread serves every connection that thread decodes: a table of thousands of connections
// holds no body buffers of its own. Two, because a legacy write reads the next message before
// it is processed. The two message records are kept here too: made afresh on every call, they
// were zeroed whole (several hundred bytes) each time.
struct ThreadBuffers {
  MsgBuffers bufs[2];
  mongoMsgType msgs[2];
  int next = 0;
  // Alternates between the two sets, returning bufs[0], bufs[1], bufs[0] and so on. A message read
  // ahead therefore never shares a buffer with the message it follows. Trim readies the reused
  // set.
  MsgBuffers& Take() {
    MsgBuffers& b = bufs[next];
    next ^= 1;
    b.Trim();
    return b;
  }
};
// Each decoding thread has its own pair. This is why nothing in them may be relied on from one
// ProcessLoop call to the next.
thread_local ThreadBuffers thread_buffers;

}  // namespace

DecoderResponse MongoDBConnectionState::ProcessLoop(TcpReader& reader, bool request) {
  // Only labels the debug and corruption messages.
  const std::string_view word = request ? std::string_view("Request") : std::string_view("Response");
  // Counts the messages read in this call, skipped ones included. It indexes the log lines and
  // tells whether an HTTP fault came on the first message.
  int i = 0;
  // Records are read in place into these two, in turn: the second holds the message a legacy
  // write read ahead when it turned out not to be the write's getlasterror. ReadMsg fills every
  // field a caller reads; what a previous call left in them is never looked at.
  mongoMsgType* const slots = thread_buffers.msgs;
  // cur selects the slot being read into. read_ahead says that slots[cur] already holds a message
  // a legacy write read, to be processed without reading again.
  int cur = 0;
  bool read_ahead = false;
  for (;;) {
    mongoMsgType& msg = slots[cur];
    if (read_ahead) {
      read_ahead = false;
    } else {
      // All buffered bytes are consumed, so this side is marked processed, which lets OnResponse
      // read replies, and the loop ends normally.
      if (reader.PayloadStats().readableBytes == 0) {
        DebugLine("{%s} %s consumed packets containing %d msg", ctx_.origin_, word, i);
        if (state_ == ST_REQ_PROCESSING) state_ = ST_REQ_PROCESSED;
        if (state_ == ST_RSP_PROCESSING) state_ = ST_RSP_PROCESSED;
        break;
      }
      if (auto failed = ReadMsg(reader, request, thread_buffers.Take(), msg)) {
        const FrameFault kind = failed->Kind();
        // TLS cannot be decoded: DecoderStop is returned at once, which the push reports as stop.
        if (kind == FrameFault::kTLS) return tcp::sniffer::DecoderStop;
        if (kind == FrameFault::kNeedMore) {
          // Bytes already read are released and the start of the incomplete message is saved, so
          // the next delivery restores to it.
          reader.DropConsumed();
          startingOffset_ = reader.Tell();
          return tcp::sniffer::DecoderNeedMore;
        }
        if (kind == FrameFault::kSkipped) {
          // Its reply, when one comes, answers nothing that waits and is passed over too.
          if (request) rememberSkipped(msg.reqID);
          ++i;
          continue;
        }
        // HTTP counts only on the very first message of a call. Later in a stream it is handled as
        // ordinary corruption.
        if (i == 0 && kind == FrameFault::kHTTP) {
          DebugLine("{%s} ### HTTP detected, conn nuked: %s", ctx_.origin_, failed->String());
          addCustomErrorQuery("HTTP_TO_NATIVE_PORT", failed->String(), "http detected in native driver port");
          state_ = ST_NUKED;
          break;
        }
        // Any other fault gives the stream up. The steps below then see state_ corrupted, skip
        // processing and log the bytes.
        setCorrupted("ProcessLoop", failed->String());
      }
    }

    // A reply to a request that was passed over undecoded is consumed silently instead of being
    // taken for a reply to nothing. The emptiness test comes first to keep the search off the
    // usual path.
    if (!request && state_ < ST_CORRUPTED_REQ && !skippedReqIDs_.empty() && forgetSkipped(msg.rspTo)) {
      ++i;
      continue;
    }
    if (state_ < ST_CORRUPTED_REQ) {
      const mongoPayloadType* row = LookupOpcode(msg.op, request);
      if (row != nullptr && row->processor != nullptr) {
        // For a legacy write, the write gets reqID 0 and the next message is read at once. If that
        // message is an OP_QUERY getlasterror, the write takes its request id, so the
        // getlasterror's reply completes the write. Any other message stays in the other slot and
        // is processed on the next pass without reading.
        if (row->needGetLastErr) {
          msg.reqID = 0;
          mongoMsgType& next = slots[cur ^ 1];
          auto ahead = ReadMsg(reader, request, thread_buffers.Take(), next);
          // A skipped read-ahead message is consumed here; only its id is kept, so that its reply
          // is passed over.
          if (ahead && ahead->Kind() == FrameFault::kSkipped) rememberSkipped(next.reqID);
          if (!ahead) {
            const auto* q = std::get_if<opQuery>(&next.opArgs);
            if (next.op == OP_QUERY && next.reqID != 0 && q != nullptr && q->method == "getlasterror") {
              msg.reqID = next.reqID;
            } else {
              read_ahead = true;
            }
          }
        }
        // A processor error, such as a reply matching no pending request, gives the stream up with
        // a message naming the opcode, the ids and the arguments.
        if (auto err = row->processor(ctx_, msg)) {
          setCorrupted("ProcessLoop",
                       format::Sprintf("corruption detected processing %s[%d] op=[%s] reqID=%d rspTo=%d args=%s err=[%s]",
                                       word, i, mongoOpcode{msg.op}.GoString(), msg.reqID, msg.rspTo,
                                       GoString(msg.opArgs), err->String()));
        }
      }
      if (state_ < ST_CORRUPTED_REQ && DebugOn()) {
        DebugLine("{%s} %s[%d] processed op=[%s] reqID=%d rspTo=%d args=%s", ctx_.origin_, word, i,
                    mongoOpcode{msg.op}.GoString(), msg.reqID, msg.rspTo, GoString(msg.opArgs));
      }
    }

    ++i;
    // i was already advanced, so i - 1 is the index of the message that failed.
    if (state_ >= ST_CORRUPTED_REQ) {
      logCorrupted(reader, word, i - 1);
      break;
    }
    // Switches to the slot holding the read-ahead message; the slot just processed is free for the
    // next read.
    if (read_ahead) cur ^= 1;
  }
  // The batch ended with nothing partial, so no resume offset is kept.
  resetOffset();
  reader.Seek(0, 0);
  return tcp::sniffer::DecoderDone;
}

void MongoDBConnectionState::rememberSkipped(std::uint32_t reqID) {
  // Id 0 means no request and is never remembered. The list is bounded by kMaxPending: at 32 ids,
  // the oldest is dropped first.
  if (reqID == 0) return;
  if (skippedReqIDs_.size() >= kMaxPending) skippedReqIDs_.erase(skippedReqIDs_.begin());
  skippedReqIDs_.push_back(reqID);
}

bool MongoDBConnectionState::forgetSkipped(std::uint32_t rspTo) {
  // Searches at most kMaxPending ids. A found id is removed, so a second reply carrying the same
  // rspTo is not passed over again.
  auto it = std::find(skippedReqIDs_.begin(), skippedReqIDs_.end(), rspTo);
  if (it == skippedReqIDs_.end()) return false;
  skippedReqIDs_.erase(it);
  return true;
}

void MongoDBConnectionState::logCorrupted(TcpReader& reader, std::string_view word, int i) {
  if (!DebugOn()) return;
  // Rewinds to the batch start and shows at most its first 100 bytes. For example, bytes 41 00
  // print as "A." and "4100".
  reader.Restore(startingOffset_);
  const std::size_t n = reader.PayloadStats().readableBytes;
  std::array<std::byte, 100> head;
  const std::size_t k = std::min<std::size_t>(n, head.size());
  if (reader.Read(std::span<std::byte>(head.data(), k)).eof) return;
  std::string printable, hex;
  for (std::size_t j = 0; j < k; ++j) {
    const auto b = static_cast<unsigned char>(head[j]);
    printable += (b >= 32 && b <= 126) ? static_cast<char>(b) : '.';
    hex += format::Sprintf("%02x", b);
  }
  DebugLine("{%s} %s[%d] ### corrupted %d:[%s][%s]", ctx_.origin_, word, i, n, printable, hex);
}

void MongoDBConnectionState::setCorrupted(std::string_view fn, const std::string& text) {
  // Only the first fault counts: a stream already corrupted is neither counted nor emptied again.
  if (state_ >= ST_CORRUPTED_REQ) return;
  // The side being read picks the state: a response in progress gives ST_CORRUPTED_RSP, and
  // anything else gives ST_CORRUPTED_REQ.
  state_ = (state_ == ST_RSP_PROCESSING || state_ == ST_RSP_PROCESSED) ? ST_CORRUPTED_RSP : ST_CORRUPTED_REQ;
  Count(corrupted_streams);
  // Pending operations can no longer be paired with replies, so they are counted as discarded. In
  // the unmatched-reply test, this is the request for "a".
  ctx_.deleteAllPendings();
  // With a function name the detail goes to debug only; without one it is printed at the normal
  // level.
  if (!fn.empty()) {
    DebugLine("{%s} FN=%s ERR=[%s]", ctx_.origin_, fn, text);
  } else {
    log::Printf("{%s} ERR=%s", ctx_.origin_, text);
  }
}

void ProcessorContext::addPending(runningCommand&& cmd) {
  // At kMaxPending the oldest operation is sent unanswered before the new one joins. In a burst of
  // 33, the 1st is sent and 32 remain.
  if (pending_.size() >= kMaxPending) {
    Count(evicted_requests);
    runningCommand oldest = std::move(pending_.front());
    pending_.erase(pending_.begin());
    sendCustomEvent(oldest);
  }
  pending_.push_back(std::move(cmd));
}

void ProcessorContext::sendCustomEvent(runningCommand& cmd) {
  // A command without an event cannot be sent, so it is dropped with a warning.
  if (!cmd.params || cmd.params->evt == nullptr) {
    log::Warnf("sendCustomEvent: params nil");
    return;
  }
  QueryEvent& e = *cmd.params->evt;
  // The duration runs from the request time to the last response, clamped at zero. It stays unset
  // while no response time is known.
  if (onResponseFinishTs_ != Timestamp{}) {
    e.SetDuration(std::max(std::chrono::nanoseconds(0),
                           std::chrono::duration_cast<std::chrono::nanoseconds>(onResponseFinishTs_ - e.GetTimestamp())));
  }
  // Held back and handed over in batches on a capture task (see core/deferred.h).
  core::PutDeferred(events_, std::move(cmd.params->evt));
}

void ProcessorContext::sendAllPendings(std::string_view reason) {
  if (pending_.empty()) return;
  DebugLine("{%s} *** %s has %d pending", origin_, reason, pending_.size());
  // Sending may wait for a full queue; the list is taken first so that nothing sees it half sent.
  std::vector<runningCommand> all;
  // The final swap gives pending_ back its original allocation, now empty, so a busy connection
  // does not reallocate its list on every exchange.
  all.swap(pending_);
  for (runningCommand& c : all) sendCustomEvent(c);
  all.clear();
  pending_.swap(all);
}

void ProcessorContext::deleteAllPendings() {
  DebugLine("deleteAllPendings %d", pending_.size());
  if (!pending_.empty()) Count(discarded_requests, pending_.size());
  pending_.clear();
}

void MongoDBConnectionState::addCustomErrorQuery(std::string_view code, std::string_view text,
                                                 std::string_view digest) {
  // Gets its own Peers with "unknown_user" instead of the shared peers_. It goes through
  // addPending, so OnResponse sends it on the first response.
  auto e = std::make_shared<QueryEvent>();
  e->SetQueryID(mongodigest::QueryID(digest));
  e->SetPeers(std::make_shared<const Peers>(Peers{ctx_.origin_, ctx_.server_, "unknown_user"}));
  e->SetDigest(digest);
  e->SetText(text);
  e->SetError(code);
  e->SetAction(ActionKind::kQuery);
  e->SetVerb("invalid");
  e->SetDatabase("unknown_database");
  e->SetTimestamp(ctx_.onRequestFinishTs_);
  runningCommand cmd;
  cmd.command = 0;
  cmd.params.emplace();
  cmd.params->evt = std::move(e);
  ctx_.addPending(std::move(cmd));
}

runningCommand* ProcessorContext::takePending(std::uint32_t rspTo, std::optional<Error>& err) {
  // Scans in insertion order, so when several pending requests share the same id as rspTo, the
  // oldest is the one answered.
  for (runningCommand& c : pending_) {
    if (c.params && c.params->reqID == rspTo) return &c;
  }
  Count(unmatched_replies);
  err = Error(format::Sprintf("processor_reply unmatched rspTo=%d pendingCount=%d", rspTo, pending_.size()));
  return nullptr;
}

void ProcessorContext::dropPending(runningCommand* cmd) {
  // cmd must point into pending_ exactly as takePending returned it, with no addition or removal
  // in between; otherwise the computed index is wrong.
  pending_.erase(pending_.begin() + (cmd - pending_.data()));
}

std::shared_ptr<QueryEvent> ProcessorContext::newEvent(std::size_t n, std::byte** room) const {
  auto e = NewQueryEvent(n, room);
  // Built lazily and shared by every later event until setUser, OnRequest or clearConnection
  // resets it.
  if (!peers_) peers_ = std::make_shared<const Peers>(Peers{origin_, server_, user_});
  e->SetPeers(peers_);
  e->SetTimestamp(onRequestFinishTs_);
  return e;
}

const mongoCursoredQuery* ProcessorContext::findCursor(std::uint64_t id) const {
  // There is no table until the first rememberCursor call.
  if (!cursors_) return nullptr;
  auto it = cursors_->find(id);
  return it == cursors_->end() ? nullptr : &it->second;
}

void ProcessorContext::forgetCursor(std::uint64_t id) {
  if (!cursors_) return;
  cursors_->erase(id);
  cursorLru_->Evict(id);
}

void ProcessorContext::rememberCursor(std::uint64_t id, const QueryEvent& evt, bool ownCursor) {
  // Made on first use, with an LRU bounded to kMaxCursors ids.
  if (!cursors_) {
    cursors_ = std::make_unique<std::unordered_map<std::uint64_t, mongoCursoredQuery>>();
    cursorLru_ = std::make_unique<utils::u64lru::Lru>();
    (void)cursorLru_->Init(kMaxCursors);
  }
  // When a cursor the connection already knows is met again by its own fetch, it keeps its first
  // query; only its LRU position is refreshed.
  if (ownCursor && cursors_->contains(id)) {
    (void)cursorLru_->Push(id);
    return;
  }
  (*cursors_)[id] = mongoCursoredQuery{evt.QueryID(), evt.Digest(), evt.Verb()};
  const auto r = cursorLru_->Push(id);
  // When Push evicts an id, that least recently used id leaves the map too. After 257 cursors,
  // 10001 is gone and 256 remain.
  if (r.outcome == utils::u64lru::Outcome::kAddedEvicted) {
    cursors_->erase(r.evicted);
    Count(evicted_cursors);
  }
}

}  // namespace qs::proto::mongo

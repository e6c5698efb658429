// The MongoDB decoder of one tracked TCP connection: cuts both reassembled streams into
// messages, runs each opcode's validator and processor, pairs replies with the requests they
// answer and sends one QueryEvent per completed operation. A small state machine keeps it in
// step with the exchange and lets it recover from lost or garbled data.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "proto/mongo/query_event.h"
#include "proto/mongo/wire.h"
#include "proto/tcp/sniffer/handler.h"
#include "proto/tcp/sniffer/reader.h"
#include "proto/utils/u64lru/u64lru.h"

namespace qs::proto::mongo {

using tcp::sniffer::DecoderResponse;
using tcp::sniffer::Offset;
using tcp::sniffer::Timestamp;

enum MongoDBTransactionState : std::uint8_t {
  ST_INIT = 0,             // fresh or cleared connection
  ST_RESET = 1,            // between exchanges
  ST_REQ_PROCESSING = 2,   // request messages are being read
  ST_REQ_PROCESSED = 3,    // every buffered request message was processed
  ST_RSP_PROCESSING = 4,   // response messages are being read
  ST_RSP_PROCESSED = 5,    // every buffered response message was processed
  ST_CORRUPTED_REQ = 6,    // the request stream cannot be decoded
  ST_CORRUPTED_RSP = 7,    // the response stream cannot be decoded
  ST_NUKED = 8,            // HTTP was seen: everything is ignored until the connection is cleared
  ST_NUKED_DONE = 9,       // as ST_NUKED, after the first response
};
// "ST_INIT" ... "ST_CORRUPTED_RSP"; empty for the two HTTP states.
std::string_view StateName(MongoDBTransactionState s);

// Settings read by the validators and processors, set once at start-up.
struct Settings {
  // "max-important-sample-length": request documents longer than this are not kept for the
  // full text.
  std::int64_t maxImportantSampleLength = 16384;
};
void Configure(const Settings& s);
std::int64_t MaxImportantSampleLength();

// Most operations awaiting their reply on one connection; a newer one pushes the oldest out.
inline constexpr std::size_t kMaxPending = 32;
// Most cursors remembered per connection (least recently used forgotten first).
inline constexpr std::uint64_t kMaxCursors = 256;

// What the decoders of this process gave up on since it started, by kind, so that an operator
// chasing a missing query can read where it went. Each is counted where it happens, which is
// never on the per-message path of a healthy stream.
struct DecoderDrops {
  std::uint64_t corruptedStreams = 0;   // a stream found not decodable: the rest of its exchange is skipped
  std::uint64_t discardedRequests = 0;  // requests awaiting their reply when their stream was given up
  std::uint64_t evictedRequests = 0;    // requests pushed out by a newer one, sent without their reply
  std::uint64_t unmatchedReplies = 0;   // replies to no request awaiting one
  std::uint64_t evictedCursors = 0;     // cursors forgotten for room: their later fetches lose their query
  // "corrupted-streams=%d discarded-requests=%d evicted-requests=%d unmatched-replies=%d
  // evicted-cursors=%d"
  std::string Text() const;
};
DecoderDrops DecoderDropCounts();

struct queryState {
  std::shared_ptr<QueryEvent> evt;
  // Whether the event's verb is the command name the reply processors go by (for the others,
  // legacy writes and fetches, the name is empty): the name is then not kept twice.
  bool verbIsMethod = false;
  std::string metArg;  // the command's argument text (the authenticating user)
  std::uint64_t cursorID = 0;
  std::uint32_t reqID = 0;  // 0: none

  std::string_view method() const { return verbIsMethod ? std::string_view(evt->Verb()) : std::string_view(); }
};

struct runningCommand {
  std::int32_t command = 0;
  std::optional<queryState> params;
};

struct mongoCursoredQuery {
  std::uint64_t queryId = 0;
  std::string digest;
  std::string verb;
};

// What an opcode's processor may do to its connection: make events carrying what the
// connection knows, leave them pending for their reply or send them, take the pending one a
// reply answers, keep the cursor table and adopt the authenticated user. The connection's state
// machine and its streams stay out of the processors' reach.
class ProcessorContext {
 public:
  explicit ProcessorContext(EventQueue events) : events_(std::move(events)) {}

  // A new event carrying what the connection knows (origin, user, request time).
  std::shared_ptr<QueryEvent> newEvent() const { return newEvent(0, nullptr); }
  // The same with room for n bytes of its own (see NewQueryEvent).
  std::shared_ptr<QueryEvent> newEvent(std::size_t n, std::byte** room) const;
  // Leaves cmd awaiting its reply; at kMaxPending the oldest is sent without one.
  void addPending(runningCommand&& cmd);
  // Sends cmd's event now, its duration up to the last response.
  void sendCustomEvent(runningCommand& cmd);
  // The oldest pending operation whose request id is rspTo, left in place for the reply's
  // processor to complete and then dropPending; null (and the unmatched-reply error in err) when
  // none. Answered in place: moving an operation out costs more than completing it.
  runningCommand* takePending(std::uint32_t rspTo, std::optional<Error>& err);
  // Removes what takePending answered (and nothing else came between).
  void dropPending(runningCommand* cmd);

  // Cursor table.
  const mongoCursoredQuery* findCursor(std::uint64_t id) const;
  void forgetCursor(std::uint64_t id);
  void rememberCursor(std::uint64_t id, const QueryEvent& evt, bool ownCursor);
  bool hasCursorTable() const { return cursors_ != nullptr; }

  void setUser(std::string u) {
    user_ = std::move(u);
    peers_.reset();
  }

 private:
  friend class MongoDBConnectionState;

  void sendAllPendings(std::string_view reason);
  void deleteAllPendings();

  EventQueue events_;
  Timestamp onRequestFinishTs_{};
  Timestamp onResponseFinishTs_{};
  std::string origin_;
  std::string server_;
  std::string user_ = "unknown_user";
  // The three above as the events share them; made on the first event after any of them changed.
  mutable PeersPtr peers_;
  std::vector<runningCommand> pending_;
  std::unique_ptr<std::unordered_map<std::uint64_t, mongoCursoredQuery>> cursors_;
  std::unique_ptr<utils::u64lru::Lru> cursorLru_;
};

class MongoDBConnectionState final : public tcp::sniffer::TcpConnectionHandler {
 public:
  explicit MongoDBConnectionState(EventQueue events);
  ~MongoDBConnectionState() override = default;

  DecoderResponse OnRequest(Timestamp t, TcpReader* reader) override;
  DecoderResponse OnResponse(Timestamp t, TcpReader* reader) override;
  void OnReset() override;
  void OnClear() override;
  // Connection information from the metrics agent: nothing to do.
  void OnConninfo() {}

  DecoderResponse ProcessLoop(TcpReader& reader, bool request);

  // What the connection holds, for those who watch it.
  MongoDBTransactionState state() const { return state_; }
  const std::string& origin() const { return ctx_.origin_; }
  const std::string& user() const { return ctx_.user_; }
  std::size_t pendingCount() const { return ctx_.pending_.size(); }
  std::size_t cursorCount() const { return ctx_.cursors_ ? ctx_.cursors_->size() : 0; }
  bool hasCursorTable() const { return ctx_.hasCursorTable(); }
  const mongoCursoredQuery* findCursor(std::uint64_t id) const { return ctx_.findCursor(id); }
  Timestamp onRequestFinishTs() const { return ctx_.onRequestFinishTs_; }

 private:
  void resetOffset() { startingOffset_.Reset(); }
  void logCorrupted(TcpReader& reader, std::string_view word, int i);
  void setCorrupted(std::string_view fn, const std::string& text);
  void addCustomErrorQuery(std::string_view code, std::string_view text, std::string_view digest);
  void clearConnection();
  // Requests passed over undecoded (too long to hold): their replies are passed over as well
  // instead of being taken for replies to nothing.
  void rememberSkipped(std::uint32_t reqID);
  bool forgetSkipped(std::uint32_t rspTo);

  ProcessorContext ctx_;
  std::vector<std::uint32_t> skippedReqIDs_;
  MongoDBTransactionState state_ = ST_INIT;
  Offset startingOffset_;
};

}  // namespace qs::proto::mongo

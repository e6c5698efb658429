// The query event: one completed MongoDB operation (a request and, when one came, its reply),
// as the decoder hands it to analytics on the events queue.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/digest/tag.h"
#include "core/queue.h"
#include "proto/mongo/mongodigest/bson_stringer.h"

namespace qs::proto::mongo {

// Who talks to whom on one connection, as its decoder knows it. Every event of the connection
// shares one (the decoder makes a new one when any of it changes, never changing one in place):
// copying three strings into each event cost more than the event's other connection-level work.
struct Peers {
  std::string origin;
  std::string server;
  std::string user;
};
using PeersPtr = std::shared_ptr<const Peers>;

// What an operation did, as Action() names it.
enum class ActionKind : std::uint8_t { kNone, kQuery, kFetch, kClose };

// The record is filled by the request and reply processors of one connection and is read-only
// once sent; the full text is rendered on first demand, by whichever task asks first.
class QueryEvent {
 public:
  using Timestamp = std::chrono::system_clock::time_point;

  // Provided rather than defaulted: an event is made per operation, and value-initialising one
  // made with make_shared would first zero all of it only to construct every member over that.
  QueryEvent() {}

  // Read through accessors only. The accessors that answer zero or empty name what other
  // sources of query events report and the wire protocol does not carry.
  std::uint64_t QueryID() const { return query; }  // QueryID of Digest()
  const std::string& Database() const { return database; }
  const std::string& Collection() const { return collection; }
  const std::string& Origin() const { return peers().origin; }
  const std::string& Server() const { return peers().server; }  // the server endpoint, in the same text form as Origin()
  const std::string& User() const { return peers().user; }
  // "query", "fetch", "close": shared texts, so that no event carries a copy.
  const std::string& Action() const { return kActionTexts[static_cast<std::size_t>(action_)]; }
  const std::string& Verb() const { return verb; }
  const std::string& Digest() const { return digest; }
  const std::vector<core::digest::Tag>& Tags() const { return tags; }
  Timestamp GetTimestamp() const { return timestamp; }
  std::chrono::nanoseconds Duration() const { return duration; }
  std::uint32_t Warnings() const { return warnings; }
  const std::string& Error() const { return errors; }
  bool DigestIsTruncated() const { return truncated; }
  bool ItsAfind() const { return itsAfind; }
  // "payload-too-long" when the request document was not kept, or why a rendered text was
  // withheld (credentials); empty otherwise.
  std::string_view TextEmptyReason() const;
  // The reason as the decoder set it, without rendering anything.
  const std::string& TextEmptyReasonAsSet() const { return textEmptyReason; }
  // The full text: text when set, else the lazily rendered text of the request document.
  const std::string& Text() const;
  bool TextIsEmpty() const;
  bool SlowQueryFlag() const;
  // The request document as kept for rendering; null when none was kept.
  const mongodigest::LazyQueryText* UncookedText() const { return uncookedText ? &*uncookedText : nullptr; }
  std::string_view ApplicationName() const { return {}; }
  std::string_view ConnectionId() const { return {}; }
  std::uint64_t AffectedRows() const { return 0; }
  std::uint64_t ExaminedRows() const { return 0; }
  std::uint64_t SentRows() const { return 0; }
  std::chrono::nanoseconds LockTime() const { return std::chrono::nanoseconds(0); }
  bool BadIndexFlag() const { return false; }
  bool NoIndexFlag() const { return false; }
  bool IsCursorOp() const { return false; }
  bool IsBlacklisted() const { return false; }

  // Written by the decoder that makes the event (and by tests), before it is sent.
  template <class S>
  void SetDatabase(S&& v) { database = std::forward<S>(v); }
  template <class S>
  void SetCollection(S&& v) { collection = std::forward<S>(v); }
  void SetPeers(PeersPtr p) { peers_ = std::move(p); }
  // One of the three alone: a copy of the shared ones with that one changed.
  void SetOrigin(std::string v);
  void SetServer(std::string v);
  void SetUser(std::string v);
  void SetAction(ActionKind a) { action_ = a; }
  template <class S>
  void SetVerb(S&& v) { verb = std::forward<S>(v); }
  template <class S>
  void SetText(S&& v) { text = std::forward<S>(v); }
  template <class S>
  void SetDigest(S&& v) { digest = std::forward<S>(v); }
  template <class S>
  void SetError(S&& v) { errors = std::forward<S>(v); }
  template <class S>
  void SetTextEmptyReason(S&& v) { textEmptyReason = std::forward<S>(v); }
  void SetTags(std::vector<core::digest::Tag> v) { tags = std::move(v); }
  void SetQueryID(std::uint64_t v) { query = v; }
  void SetTimestamp(Timestamp v) { timestamp = v; }
  void SetDuration(std::chrono::nanoseconds v) { duration = v; }
  void SetWarnings(std::uint32_t v) { warnings = v; }
  void SetDigestIsTruncated(bool v) { truncated = v; }
  void SetItsAfind(bool v) { itsAfind = v; }
  template <class... A>
  void SetUncookedText(A&&... a) { uncookedText.emplace(std::forward<A>(a)...); }

  // "bson" (the raw request document), "collection" (when not empty) and "find" (a single
  // byte 1, when itsAfind) for full-text rendering elsewhere; empty when no raw document was
  // kept.
  struct Internal {
    std::span<const std::byte> bson;
    std::string_view collection;
    bool find = false;
    bool present = false;
  };
  Internal GetInternal() const;

 private:
  std::uint64_t query = 0;
  std::string database;
  std::string collection;
  // An event made without peers (a test's) answers empty ones.
  static const Peers kNoPeers;
  const Peers& peers() const { return peers_ ? *peers_ : kNoPeers; }
  Peers& OwnPeers();

  static const std::string kActionTexts[4];

  PeersPtr peers_;
  std::string verb;
  std::string text;
  std::string digest;
  std::string errors;
  std::vector<core::digest::Tag> tags;
  // Inline rather than a separate object: one allocation fewer per event.
  std::optional<mongodigest::LazyQueryText> uncookedText;
  Timestamp timestamp{};
  std::chrono::nanoseconds duration{0};
  std::uint32_t warnings = 0;
  bool truncated = false;
  bool itsAfind = false;
  ActionKind action_ = ActionKind::kNone;
  std::string textEmptyReason;
};

using QueryEventPtr = std::shared_ptr<const QueryEvent>;

// A new event with room for n bytes of its own in the same allocation, at *room (valid, and
// unchanged by the event, for as long as the event lives): an event that keeps a copy of its
// request document then costs one allocation rather than two.
std::shared_ptr<QueryEvent> NewQueryEvent(std::size_t n, std::byte** room);
// The shared events queue (capacity 1024) every connection's decoder sends to.
using EventQueue = core::Queue<QueryEventPtr>;

// Events slower than this are flagged slow. Process-wide; starts at "slow-query-time".
std::chrono::nanoseconds SlowQueryThreshold();
void SetSlowQueryThreshold(std::chrono::nanoseconds d);

}  // namespace qs::proto::mongo

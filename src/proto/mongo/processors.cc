// Processors: request processors turn a record into a query event (sent at once or left
// pending for its reply); reply processors complete the pending event they answer.
#include <algorithm>
#include <charconv>
#include <cstring>

#include "proto/mongo/connection.h"
#include "proto/mongo/mongodigest/mongodigest.h"
#include "proto/mongo/opcodes.h"
#include "proto/mongo/parsebson/parsebson.h"

namespace qs::proto::mongo {

namespace {

using mongodigest::BsonStringer;

// The request document copied into the room its event was made with: the event owns the bytes,
// so the stringer only views them.
std::span<const std::byte> KeepIn(std::byte* room, std::span<const std::byte> doc) {
  std::memcpy(room, doc.data(), doc.size());
  return {room, doc.size()};
}

runningCommand Command(std::int32_t op, std::shared_ptr<QueryEvent> evt, std::uint32_t reqID, bool verbIsMethod = false,
                       std::string metArg = {}) {
  runningCommand c;
  c.command = op;
  c.params.emplace(std::move(evt), verbIsMethod, std::move(metArg), 0, reqID);
  return c;
}

// Operations without a reply are sent at once; the others wait for it.
void PendOrSend(ProcessorContext& c, runningCommand&& cmd) {
  if (cmd.params->reqID != 0) {
    c.addPending(std::move(cmd));
  } else {
    c.sendCustomEvent(cmd);
  }
}

// A legacy write: digest text from names only, cut to the digest limit.
std::optional<Error> LegacyWrite(ProcessorContext& c, mongoMsgType& m, std::int32_t op, std::string text,
                                 const std::string& collection, std::string_view verb, bool cut) {
  auto e = c.newEvent();
  if (cut) e->SetDigestIsTruncated(mongodigest::CutToMaxDigestLength(text));
  e->SetQueryID(mongodigest::QueryID(text));
  e->SetDatabase(collection);
  e->SetAction(ActionKind::kQuery);
  e->SetVerb(verb);
  e->SetDigest(std::move(text));
  PendOrSend(c, Command(op, std::move(e), m.reqID));
  return std::nullopt;
}

// Authentication and user-management commands carry passwords or their proofs: their raw
// bytes are not kept with the event at all, so no later stage can render or forward them.
bool CarriesCredentials(std::string_view method) {
  static constexpr std::string_view kNames[] = {"authenticate", "saslstart",       "saslcontinue", "getnonce",
                                                "copydbgetnonce", "copydbsaslstart", "createuser",   "updateuser"};
  // Asked of every command: the everyday ones (find, insert, update, getmore) are shorter than
  // any of these, and their length alone answers.
  static constexpr std::size_t kShortest = std::ranges::min(kNames, {}, &std::string_view::size).size();
  if (method.size() < kShortest) return false;
  for (std::string_view n : kNames) {
    if (method == n) return true;
  }
  return false;
}

void AdoptUser(ProcessorContext& c, const queryState& q, bool clean) {
  if (!clean || q.metArg.empty()) return;
  if (q.method() == "authenticate" || q.method() == "saslstart") c.setUser(q.metArg);
}

}  // namespace

std::optional<Error> processQuery(ProcessorContext& c, mongoMsgType& m) {
  auto& q = std::get<opQuery>(m.opArgs);
  std::string text = std::move(q.query);
  bool truncated = q.digestTruncated;
  if (!truncated && !q.fields.empty()) {
    text += " : ";
    text += q.fields;
    truncated = mongodigest::CutToMaxDigestLength(text);
    q.queryId.reset();
  }
  const bool withheld = !q.find && CarriesCredentials(q.method);
  std::byte* room = nullptr;
  auto e = c.newEvent(withheld ? 0 : q.bson.size(), &room);
  e->SetQueryID(q.queryId ? *q.queryId : mongodigest::QueryID(text));
  e->SetDatabase(std::move(q.database));
  e->SetItsAfind(q.find);
  e->SetAction(ActionKind::kQuery);
  e->SetVerb(std::move(q.method));
  e->SetDigest(std::move(text));
  e->SetDigestIsTruncated(truncated);
  e->SetTags(std::move(q.tags));
  if (withheld) {
    e->SetTextEmptyReason(mongodigest::kCredentialsWithheld);
  } else if (!q.bson.empty()) {
    e->SetUncookedText(BsonStringer::View{}, KeepIn(room, q.bson), q.collection, q.wrapped, q.find);
  } else {
    e->SetTextEmptyReason("payload-too-long");
  }
  // Moved only now: the text above keeps a copy of its own.
  e->SetCollection(std::move(q.collection));
  auto cmd = Command(OP_QUERY, std::move(e), m.reqID, true, std::move(q.args));
  if (q.moreToCome) {
    // The server answers nothing: the operation is complete as sent.
    c.sendCustomEvent(cmd);
  } else {
    c.addPending(std::move(cmd));
  }
  return std::nullopt;
}

std::optional<Error> processCommand(ProcessorContext& c, mongoMsgType& m) {
  auto& q = std::get<opDbCommand>(m.opArgs);
  if (q.command == "killcursors" && c.hasCursorTable()) {
    std::string_view args = q.args;
    while (!args.empty()) {
      const std::size_t comma = args.find(',');
      const std::string_view part = args.substr(0, comma);
      std::uint64_t id = 0;
      const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), id);
      if (ec == std::errc() && end == part.data() + part.size() && !part.empty()) c.forgetCursor(id);
      if (comma == std::string_view::npos) break;
      args.remove_prefix(comma + 1);
    }
  }
  const bool withheld = CarriesCredentials(q.command);
  std::byte* room = nullptr;
  auto e = c.newEvent(withheld ? 0 : q.bsonQuery.size(), &room);
  e->SetQueryID(q.queryId ? *q.queryId : mongodigest::QueryID(q.queryDigest));
  e->SetDatabase(std::move(q.database));
  e->SetAction(ActionKind::kQuery);
  e->SetVerb(std::move(q.command));
  e->SetDigest(std::move(q.queryDigest));
  e->SetDigestIsTruncated(q.digestTruncated);
  e->SetTags(std::move(q.tags));
  if (withheld) {
    e->SetTextEmptyReason(mongodigest::kCredentialsWithheld);
  } else if (!q.bsonQuery.empty()) {
    e->SetUncookedText(BsonStringer::View{}, KeepIn(room, q.bsonQuery), q.collection, q.wrapped, false);
  } else {
    e->SetTextEmptyReason("payload-too-long");
  }
  PendOrSend(c, Command(OP_COMMAND, std::move(e), m.reqID, true, std::move(q.args)));
  return std::nullopt;
}

std::optional<Error> processInsert(ProcessorContext& c, mongoMsgType& m) {
  const auto& q = std::get<opInsert>(m.opArgs);
  return LegacyWrite(c, m, OP_INSERT, "insert into " + q.collection, q.collection, "insert", false);
}

std::optional<Error> processUpdate(ProcessorContext& c, mongoMsgType& m) {
  const auto& q = std::get<opUpdate>(m.opArgs);
  return LegacyWrite(c, m, OP_UPDATE, "update " + q.collection + " where " + q.selector + " set " + q.update,
                     q.collection, "update", true);
}

std::optional<Error> processDelete(ProcessorContext& c, mongoMsgType& m) {
  const auto& q = std::get<opDelete>(m.opArgs);
  std::string text = "delete from " + q.collection;
  if (!q.condition.empty()) text += " where " + q.condition;
  if (q.singleRow) text += " limit 1";
  return LegacyWrite(c, m, OP_DELETE, std::move(text), q.collection, "delete", true);
}

std::optional<Error> processGetMore(ProcessorContext& c, mongoMsgType& m) {
  const auto& q = std::get<opGetMore>(m.opArgs);
  auto e = c.newEvent();
  if (const mongoCursoredQuery* cur = c.findCursor(q.cursorID)) {
    e->SetQueryID(cur->queryId);
    e->SetDigest(cur->digest);
    e->SetVerb(cur->verb);
  } else {
    e->SetDigest(q.collection + ".find(unknown args)");
    e->SetQueryID(mongodigest::QueryID(e->Digest()));
    e->SetVerb("find");
  }
  e->SetDatabase(q.collection);
  e->SetAction(ActionKind::kFetch);
  auto cmd = Command(OP_QUERY, std::move(e), m.reqID);
  cmd.params->cursorID = q.cursorID;
  c.addPending(std::move(cmd));
  return std::nullopt;
}

std::optional<Error> processKillCursors(ProcessorContext& c, mongoMsgType& m) {
  const auto& q = std::get<opKillCursors>(m.opArgs);
  auto e = c.newEvent();
  e->SetQueryID(mongodigest::QueryID("kill cursors"));
  e->SetAction(ActionKind::kClose);
  e->SetVerb("kill");
  e->SetDigest("kill cursors");
  auto cmd = Command(OP_KILL_CURSORS, std::move(e), 0);
  c.sendCustomEvent(cmd);
  if (c.hasCursorTable()) {
    for (std::uint64_t id : q.cursorID) c.forgetCursor(id);
  }
  return std::nullopt;
}

std::optional<Error> processReply(ProcessorContext& c, mongoMsgType& m) {
  const auto& r = std::get<opReply>(m.opArgs);
  std::optional<Error> err;
  runningCommand* cmd = c.takePending(m.rspTo, err);
  if (cmd == nullptr) return err;
  queryState& p = *cmd->params;
  QueryEvent& e = *p.evt;
  e.SetError(r.errorCode);
  if (!r.warnCode.empty()) {
    const auto* desc = parsebson::LookupMethod(p.method());
    if (desc == nullptr || !desc->ignore_warnings) e.SetWarnings(1);
  }
  AdoptUser(c, p, e.Error().empty() && e.Warnings() == 0);
  if (r.cursorID == 0) {
    if (c.hasCursorTable()) c.forgetCursor(p.cursorID);
  } else {
    const bool own = p.cursorID == r.cursorID;
    if (!own && c.hasCursorTable()) c.forgetCursor(p.cursorID);
    c.rememberCursor(r.cursorID, e, own);
  }
  c.sendCustomEvent(*cmd);
  c.dropPending(cmd);
  return std::nullopt;
}

std::optional<Error> processCommandReply(ProcessorContext& c, mongoMsgType& m) {
  const auto& r = std::get<opDbCommandreply>(m.opArgs);
  std::optional<Error> err;
  runningCommand* cmd = c.takePending(m.rspTo, err);
  if (cmd == nullptr) return err;
  QueryEvent& e = *cmd->params->evt;
  e.SetError(r.errorCode);
  if (r.warnings) e.SetWarnings(1);
  if (m.op == OP_MSG) AdoptUser(c, *cmd->params, e.Error().empty() && e.Warnings() == 0);
  c.sendCustomEvent(*cmd);
  c.dropPending(cmd);
  return std::nullopt;
}

}  // namespace qs::proto::mongo

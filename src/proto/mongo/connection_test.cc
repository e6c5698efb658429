// The decoder driven through the real stream reassembly of one connection, packet by packet,
// as the connection table drives it.
#include "proto/mongo/connection.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>

#include "proto/mongo/digestlevel/digestlevel.h"
#include "proto/mongo/document.h"
#include "proto/mongo/mongodigest/mongodigest.h"
#include "proto/mongo/opcodes.h"
#include "proto/mongo/testutil.h"
#include "proto/tcp/sniffer/connection.h"
#include "proto/tcp/sniffer/testutil/testutil.h"

namespace qs::proto::mongo {
namespace {

using namespace testutil;
using mongodigest::QueryID;
using tcp::sniffer::PushResult;

// Feeds one client/server exchange through a real tcpConnection holding the decoder under test,
// and collects what that decoder sends.
class Conn {
 public:
  // conn_ takes ownership of the decoder MakeDecoder builds. decoder_ is declared before conn_, so
  // its nullptr initializer runs before MakeDecoder sets it.
  Conn() : conn_(1, MakeDecoder(), &pool_) {}

  // ms is the packet time in milliseconds; event timestamps and durations are checked against
  // these values.
  PushResult Req(const std::string& bytes, std::int64_t ms) { return Push(true, bytes, ms); }
  PushResult Rsp(const std::string& bytes, std::int64_t ms) { return Push(false, bytes, ms); }
  // The client closes: everything buffered is pushed out and the decoder cleared.
  void Close() { conn_.closeInline(); }
  // The reference is good only while conn_ still holds the decoder.
  MongoDBConnectionState& Decoder() const { return *decoder_; }

  // Drains without blocking: it returns what has reached the queue so far, in the order sent, and
  // leaves the queue empty.
  std::vector<QueryEventPtr> Events() {
    std::vector<QueryEventPtr> out;
    while (auto e = events_.TryGet()) out.push_back(std::move(*e));
    return out;
  }

 private:
  std::unique_ptr<MongoDBConnectionState> MakeDecoder() {
    auto d = std::make_unique<MongoDBConnectionState>(events_);
    // Starts from the cleared state, ST_INIT with unknown_user, as a decoder fresh from the table
    // would.
    d->OnClear();
    decoder_ = d.get();
    return d;
  }
  PushResult Push(bool request, const std::string& bytes, std::int64_t ms) {
    tcp::sniffer::testutil::Segment s;
    s.request = request;
    // Each direction keeps its own sequence number and acknowledges the other's, so successive
    // pushes form contiguous in-order segments.
    s.seq = request ? cseq_ : sseq_;
    s.ack = request ? sseq_ : cseq_;
    s.payload = bytes;
    s.ts_ms = ms;
    (request ? cseq_ : sseq_) += static_cast<std::uint32_t>(bytes.size());
    pcap::pkt::TcpPacket p;
    tcp::sniffer::testutil::Fill(s, p);
    return conn_.pushPacket(p, cfg_);
  }

  // Events() is the only reader and runs only between pushes, so the queue must hold everything a
  // step produces.
  EventQueue events_{4096};
  tcp::sniffer::PacketPool pool_;
  tcp::sniffer::ReassemblyConfig cfg_;
  MongoDBConnectionState* decoder_ = nullptr;
  tcp::sniffer::tcpConnection conn_;
  std::uint32_t cseq_ = 1000, sseq_ = 900000;
};

// A find on database shop with the filter {age: 30}. For coll "users", its digest is
// "users.find(filter:{age:?})".
Doc Find(std::string_view coll) {
  return Doc().Str("find", coll).Sub("filter", Doc().I32("age", 30)).Str("$db", "shop");
}
Doc Ok() { return Doc().Dbl("ok", 1); }

TEST(ConnectionTest, RequestAndReplyMakeOneEvent) {
  Conn c;
  // A request at 1000 ms and a reply at 1003 ms give the 3 ms duration and the 1000 ms timestamp
  // checked below.
  c.Req(OpMsg(5, 0, Find("users")), 1000);
  c.Rsp(OpMsg(77, 5, Ok()), 1003);
  auto ev = c.Events();
  ASSERT_EQ(ev.size(), 1u);
  const QueryEvent& e = *ev[0];
  EXPECT_EQ(e.Origin(), "10.0.0.1:40000");
  EXPECT_EQ(e.Server(), "10.0.0.5:27017");
  EXPECT_EQ(e.Database(), "shop");
  EXPECT_EQ(e.Collection(), "users");
  EXPECT_EQ(e.Verb(), "find");
  EXPECT_EQ(e.Action(), "query");
  EXPECT_EQ(e.User(), "unknown_user");
  EXPECT_EQ(e.Digest(), "users.find(filter:{age:?})");
  EXPECT_EQ(e.QueryID(), QueryID("users.find(filter:{age:?})"));
  EXPECT_TRUE(e.ItsAfind());
  EXPECT_EQ(e.Error(), "");
  EXPECT_EQ(e.Warnings(), 0u);
  EXPECT_EQ(e.Duration(), std::chrono::milliseconds(3));
  EXPECT_EQ(e.GetTimestamp(), Timestamp(std::chrono::milliseconds(1000)));
  EXPECT_FALSE(e.TextIsEmpty());
  EXPECT_NE(e.Text().find("users"), std::string::npos);
}

// An event keeps its own copy of the request document: the decoder's message buffers are
// reused for the next messages long before anybody renders the text.
TEST(ConnectionTest, EventsKeepTheirOwnRequestDocument) {
  // Three OP_MSG commands and a legacy OP_QUERY, none of them answered, so Close sends all four.
  const Doc docs[] = {Find("users"), Find("orders"), Doc().Str("count", "items").Str("$db", "shop")};
  Conn c;
  std::uint32_t id = 1;
  for (const Doc& d : docs) {
    c.Req(OpMsg(id, 0, d), 1000 + id);
    ++id;
  }
  c.Req(OpQuery(id++, "shop.users", Doc().I32("age", 7)), 1010);
  c.Close();
  auto ev = c.Events();
  ASSERT_EQ(ev.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    // The kept document must be exactly the request's bytes, and rendering those bytes afresh with
    // the event's stringer settings must give the event's text.
    const std::string want = i < 3 ? docs[i].Bytes() : Doc().I32("age", 7).Bytes();
    const auto in = ev[i]->GetInternal();
    ASSERT_TRUE(in.present) << i;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(in.bson.data()), in.bson.size()), want) << i;
    const auto* s = ev[i]->UncookedText()->Stringer();
    const auto fresh = mongodigest::BsonStringer::FromBytes(std::as_bytes(std::span(want)), s->collection(),
                                                            s->wrapped(), s->find());
    EXPECT_EQ(ev[i]->Text(), fresh.String()) << i;
    EXPECT_NE(ev[i]->Text().find(i == 1 ? "orders" : i == 2 ? "items" : "users"), std::string::npos) << i;
  }
}

TEST(ConnectionTest, MessagesSplitAcrossPacketsAndSharingOne) {
  Conn c;
  const std::string a = OpMsg(1, 0, Find("a")), b = OpMsg(2, 0, Find("b"));
  const std::string both = a + b;
  // The cuts fall inside the first 16-byte header and then across the message boundary, so reading
  // must resume mid-message twice.
  c.Req(both.substr(0, 7), 1000);  // inside the first header
  c.Req(both.substr(7, 60), 1001);
  c.Req(both.substr(67), 1002);
  // The second reply fails with code 2, which becomes the event's error "2".
  const std::string ra = OpMsg(10, 1, Ok()), rb = OpMsg(11, 2, Doc().Dbl("ok", 0).I32("code", 2).Str("errmsg", "bad"));
  const std::string replies = ra + rb;
  c.Rsp(replies.substr(0, 30), 1010);
  c.Rsp(replies.substr(30), 1012);
  c.Req(OpMsg(3, 0, Find("c")), 1020);  // pushes the exchange out
  auto ev = c.Events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0]->Collection(), "a");
  EXPECT_EQ(ev[1]->Collection(), "b");
  EXPECT_EQ(ev[1]->Error(), "2");
  // Both requests were complete at the last request packet, the replies at the last reply one.
  EXPECT_EQ(ev[0]->GetTimestamp(), Timestamp(std::chrono::milliseconds(1002)));
  // 1012 − 1002 = 10 ms: each end is the last packet of its side.
  EXPECT_EQ(ev[1]->Duration(), std::chrono::milliseconds(10));
}

TEST(ConnectionTest, UnansweredRequestIsSentWhenTheNextExchangeStarts) {
  Conn c;
  c.Req(OpMsg(1, 0, Find("a")), 1000);
  c.Req(OpMsg(2, 0, Find("b")), 1001);  // pipelined: the same exchange
  // Both finds wait, since the same exchange holds both requests.
  EXPECT_EQ(c.Decoder().pendingCount(), 2u);
  // The reply names only request 2, so "b" completes and "a" keeps waiting.
  c.Rsp(OpMsg(50, 2, Ok()), 1005);
  auto ev = c.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Collection(), "b");
  c.Req(OpMsg(3, 0, Find("c")), 2000);  // a new exchange: "a" will never be answered
  ev = c.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Collection(), "a");
  // It lasted at least until the exchange it belonged to ended.
  EXPECT_EQ(ev[0]->Duration(), std::chrono::milliseconds(5));
  c.Close();
  ev = c.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Collection(), "c");
  // No reply was ever seen for "c", and its event is expected with zero duration.
  EXPECT_EQ(ev[0]->Duration(), std::chrono::nanoseconds(0));
  // Closing released the decoder (it must not be read again); what the event was made with
  // stays with the event.
  EXPECT_EQ(ev[0]->Origin(), "10.0.0.1:40000");
  EXPECT_EQ(ev[0]->Server(), "10.0.0.5:27017");
}

// The drop counters are process-wide: a test reads what its own steps added.
DecoderDrops Since(const DecoderDrops& before) {
  // Subtracts field by field, so counts added by other tests in the same process cancel out.
  const DecoderDrops now = DecoderDropCounts();
  return {now.corruptedStreams - before.corruptedStreams, now.discardedRequests - before.discardedRequests,
          now.evictedRequests - before.evictedRequests, now.unmatchedReplies - before.unmatchedReplies,
          now.evictedCursors - before.evictedCursors};
}

// Replies need not come in the order of their requests: each completes the request it names,
// wherever that waits, and the others keep waiting untouched.
TEST(ConnectionTest, RepliesOutOfOrderCompleteTheirOwnRequests) {
  const DecoderDrops before = DecoderDropCounts();
  Conn c;
  // Four pipelined requests, ids 1 to 4, arrive in a single segment.
  c.Req(OpMsg(1, 0, Find("c1")) + OpMsg(2, 0, Find("c2")) + OpMsg(3, 0, Find("c3")) + OpMsg(4, 0, Find("c4")), 1000);
  EXPECT_EQ(c.Decoder().pendingCount(), 4u);
  const Doc failed = Doc().Dbl("ok", 0).I32("code", 2).Str("errmsg", "bad");
  struct Step {
    std::uint32_t rspTo;
    Doc reply;
    const char* collection;
    const char* error;
    std::size_t left;
  };
  // Each step answers one request by its rspTo, out of order. Durations are 1 to 4 ms after 1000,
  // and the pending count falls 3, 2, 1, 0.
  const Step steps[] = {{3, failed, "c3", "2", 3}, {1, Ok(), "c1", "", 2}, {4, Ok(), "c4", "", 1}, {2, failed, "c2", "2", 0}};
  int ms = 1;
  for (const Step& s : steps) {
    c.Rsp(OpMsg(100 + s.rspTo, s.rspTo, s.reply), 1000 + ms);
    auto ev = c.Events();
    ASSERT_EQ(ev.size(), 1u) << s.collection;
    EXPECT_EQ(ev[0]->Collection(), s.collection);
    EXPECT_EQ(ev[0]->Error(), s.error) << s.collection;
    EXPECT_EQ(ev[0]->Duration(), std::chrono::milliseconds(ms)) << s.collection;
    EXPECT_EQ(c.Decoder().pendingCount(), s.left) << s.collection;
    ++ms;
  }
  EXPECT_EQ(Since(before).Text(),
            "corrupted-streams=0 discarded-requests=0 evicted-requests=0 unmatched-replies=0 evicted-cursors=0");
}

TEST(ConnectionTest, The33rdPendingRequestPushesTheOldestOut) {
  const DecoderDrops before = DecoderDropCounts();
  Conn c;
  std::string burst;
  // 33 requests with ids 1 to 33 arrive in one segment; the 33rd addPending sends c1 at once.
  for (std::uint32_t i = 1; i <= 33; ++i) burst += OpMsg(i, 0, Find("c" + std::to_string(i)));
  c.Req(burst, 1000);
  auto ev = c.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Collection(), "c1");
  EXPECT_EQ(c.Decoder().pendingCount(), kMaxPending);
  c.Rsp(OpMsg(100, 33, Ok()), 1005);
  ev = c.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Collection(), "c33");
  // 1005 − 1000 = 5 ms for the request that was kept.
  EXPECT_EQ(ev[0]->Duration(), std::chrono::milliseconds(5));
  EXPECT_EQ(Since(before).Text(),
            "corrupted-streams=0 discarded-requests=0 evicted-requests=1 unmatched-replies=0 evicted-cursors=0");
}

TEST(ConnectionTest, UnmatchedReplyCorruptsTheResponseAndTheNextRequestRecovers) {
  const DecoderDrops before = DecoderDropCounts();
  Conn c;
  c.Req(OpMsg(1, 0, Find("a")), 1000);
  // rspTo 999 names no pending request, so takePending fails and the response stream is given up.
  c.Rsp(OpMsg(50, 999, Ok()), 1001);
  EXPECT_EQ(c.Decoder().state(), ST_CORRUPTED_RSP);
  EXPECT_EQ(c.Decoder().pendingCount(), 0u);
  c.Req(OpMsg(2, 0, Find("b")), 1100);
  c.Rsp(OpMsg(51, 2, Ok()), 1102);
  auto ev = c.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Collection(), "b");
  // The recovered exchange is timed normally: 1102 − 1100 = 2 ms.
  EXPECT_EQ(ev[0]->Duration(), std::chrono::milliseconds(2));
  // The reply to nothing gives up the response stream, and with it the request awaiting "a".
  EXPECT_EQ(Since(before).Text(),
            "corrupted-streams=1 discarded-requests=1 evicted-requests=0 unmatched-replies=1 evicted-cursors=0");
}

TEST(ConnectionTest, GarbledRequestIsDroppedUntilTheServerAnswers) {
  const DecoderDrops before = DecoderDropCounts();
  Conn c;
  // A 40-byte body of 'x' is not a valid OP_MSG body, so the request side is marked corrupted.
  c.Req(Msg(OP_MSG, 1, 0, std::string(40, 'x')), 1000);
  EXPECT_EQ(c.Decoder().state(), ST_CORRUPTED_REQ);
  c.Req(OpMsg(2, 0, Find("lost")), 1001);  // same exchange: still dropped
  c.Rsp(OpMsg(50, 2, Ok()), 1002);
  // The response is not read at all, because OnResponse moves straight to ST_CORRUPTED_RSP. That
  // is why no unmatched reply is counted.
  EXPECT_EQ(c.Decoder().state(), ST_CORRUPTED_RSP);
  c.Req(OpMsg(3, 0, Find("b")), 1100);
  c.Rsp(OpMsg(51, 3, Ok()), 1101);
  auto ev = c.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Collection(), "b");
  EXPECT_EQ(Since(before).corruptedStreams, 1u);
  EXPECT_EQ(Since(before).unmatchedReplies, 0u);
}

TEST(ConnectionTest, HTTPOnTheMongoPortGivesOneEventThenSilence) {
  Conn c;
  // HTTP as the first message nukes the connection. Its one error event waits, pending, for the
  // first response.
  c.Req("GET / HTTP/1.1\r\nHost: x\r\nCookie: session=secret\r\n\r\n", 1000);
  EXPECT_TRUE(c.Events().empty());
  c.Rsp("HTTP/1.0 200 OK\r\n\r\nIt looks like you are trying to access MongoDB over HTTP", 1001);
  auto ev = c.Events();
  ASSERT_EQ(ev.size(), 1u);
  const QueryEvent& e = *ev[0];
  EXPECT_EQ(e.Verb(), "invalid");
  EXPECT_EQ(e.Database(), "unknown_database");
  EXPECT_EQ(e.Error(), "HTTP_TO_NATIVE_PORT");
  EXPECT_EQ(e.Digest(), "http detected in native driver port");
  EXPECT_EQ(e.QueryID(), QueryID("http detected in native driver port"));
  // Only the request line reaches the text; the headers, the cookie included, do not.
  EXPECT_EQ(e.Text(), "HTTP detected in native driver port:\nGET / HTTP/1.1");
  c.Req(OpMsg(2, 0, Find("a")), 1100);
  c.Rsp(OpMsg(51, 2, Ok()), 1101);
  // Every later exchange on this connection gives nothing.
  EXPECT_TRUE(c.Events().empty());
}

TEST(ConnectionTest, TLSClientHelloStopsDecoding) {
  Conn c;
  std::string hello = std::string("\x16\x03\x01\x02\x00\x01\x03\x03", 8) + std::string(200, 'r');
  // ProcessLoop's DecoderStop shows up as the push result's stop flag, and no event is made.
  EXPECT_TRUE(c.Req(hello, 1000).stop);
  EXPECT_TRUE(c.Events().empty());
}

TEST(ConnectionTest, MoreToComeIsSentAtOnce) {
  Conn c;
  // The flag argument 2 sets moreToCome, so no reply will come and the insert is sent without
  // waiting.
  c.Req(OpMsg(9, 0, Doc().Str("insert", "logs").Bool("ordered", true).Str("$db", "app"), 2,
              {{"documents", {Doc().I32("a", 1)}}}),
        1000);
  auto ev = c.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Verb(), "insert");
  EXPECT_EQ(ev[0]->Digest(), "logs.insert(documents:?, ordered:?)");
  EXPECT_EQ(c.Decoder().pendingCount(), 0u);
}

TEST(ConnectionTest, CompressedExchange) {
  Conn c;
  const std::string inner = OpMsg(4, 0, Find("users"));
  // Request and reply both travel compressed, and the event matches what plain messages give:
  // error 13 and 1004 − 1000 = 4 ms.
  c.Req(Compressed(inner, 0, BodyOf(inner), static_cast<std::int32_t>(BodyOf(inner).size())), 1000);
  const std::string reply = OpMsg(60, 4, Doc().Dbl("ok", 0).I32("code", 13).Str("errmsg", "unauthorized"));
  c.Rsp(Compressed(reply, 0, BodyOf(reply), static_cast<std::int32_t>(BodyOf(reply).size())), 1004);
  auto ev = c.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Error(), "13");
  EXPECT_EQ(ev[0]->Duration(), std::chrono::milliseconds(4));
}

TEST(ConnectionTest, LegacyWriteIsCompletedByItsGetLastError) {
  Conn c;
  // An insert with id 0 followed by getlasterror 21 in one packet: the insert takes id 21 and
  // waits.
  c.Req(OpInsert(0, "shop.orders", {Doc().I32("a", 1)}) +
            OpQuery(21, "shop.$cmd", Doc().I32("getlasterror", 1)),
        1000);
  EXPECT_TRUE(c.Events().empty());
  // The reply to 21 carries the duplicate-key failure 11000, which becomes the insert's error.
  c.Rsp(OpReply(70, 21, {Doc().Dbl("ok", 0).I32("code", 11000).Str("errmsg", "dup")}), 1002);
  auto ev = c.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Verb(), "insert");
  EXPECT_EQ(ev[0]->Digest(), "insert into shop.orders");
  EXPECT_EQ(ev[0]->Database(), "shop.orders");
  EXPECT_EQ(ev[0]->Error(), "11000");
  EXPECT_EQ(ev[0]->Duration(), std::chrono::milliseconds(2));

  // Without a getlasterror the write is complete as sent.
  c.Req(OpDelete(0, "shop.orders", Doc(), 1) + OpMsg(22, 0, Find("x")), 1100);
  // The delete read ahead an OP_MSG, not a getlasterror, so the delete is sent at once and the
  // find stays pending.
  ev = c.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Digest(), "delete from shop.orders limit 1");
  EXPECT_EQ(c.Decoder().pendingCount(), 1u);
}

TEST(ConnectionTest, SuccessfulSaslStartSetsTheUser) {
  Conn c;
  // The SCRAM first payload names alice; only a successful reply makes her the connection's user.
  const Doc sasl = Doc()
                       .I32("saslStart", 1)
                       .Str("mechanism", "SCRAM-SHA-256")
                       .Str("payload", "n,,n=alice,r=abcdef")
                       .Str("$db", "admin");
  c.Req(OpMsg(1, 0, sasl), 1000);
  c.Rsp(OpMsg(50, 1, Ok()), 1001);
  c.Req(OpMsg(2, 0, Find("a")), 1100);
  c.Rsp(OpMsg(51, 2, Ok()), 1101);
  auto ev = c.Events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0]->Verb(), "saslstart");
  EXPECT_EQ(ev[0]->User(), "unknown_user");
  EXPECT_TRUE(ev[0]->TextIsEmpty());  // credentials are never kept, not even as raw bytes
  EXPECT_FALSE(ev[0]->GetInternal().present);
  EXPECT_EQ(ev[0]->TextEmptyReason(), "credentials-withheld");
  // The user is adopted for events made after the successful saslStart, not for the saslStart
  // itself.
  EXPECT_EQ(ev[1]->User(), "alice");

  // A failed one does not.
  Conn d;
  d.Req(OpMsg(1, 0, sasl), 1000);
  // A failing reply with code 18 leaves the user unchanged.
  d.Rsp(OpMsg(50, 1, Doc().Dbl("ok", 0).I32("code", 18).Str("errmsg", "auth failed")), 1001);
  d.Req(OpMsg(2, 0, Find("a")), 1100);
  d.Rsp(OpMsg(51, 2, Ok()), 1101);
  ev = d.Events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0]->Error(), "18");
  EXPECT_EQ(ev[1]->User(), "unknown_user");
}

TEST(ConnectionTest, LegacyCursorsCarryTheirQueryToGetMore) {
  Conn c;
  c.Req(OpQuery(1, "shop.orders", Doc().I32("status", 1)), 1000);
  // The reply opens cursor 42, which is remembered with the query's id, digest and verb.
  c.Rsp(OpReply(50, 1, {Doc().I32("x", 1)}, 42), 1001);
  c.Req(OpGetMore(2, "shop.orders", 42), 1100);
  c.Rsp(OpReply(51, 2, {Doc().I32("x", 2)}, 42), 1101);
  c.Req(OpGetMore(3, "shop.orders", 42), 1200);
  // A cursor id of 0 in the reply means the cursor is exhausted, and it is forgotten.
  c.Rsp(OpReply(52, 3, {Doc().I32("x", 3)}, 0), 1201);  // exhausted
  c.Req(OpGetMore(4, "shop.orders", 42), 1300);
  // The fetch on the forgotten cursor fails with reply flag 1 and no documents. Its digest falls
  // back to the namespace with unknown args.
  c.Rsp(OpReply(53, 4, {}, 0, 1), 1301);
  auto ev = c.Events();
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[0]->Digest(), "orders.find(status:?)");
  EXPECT_EQ(ev[0]->Database(), "shop");
  EXPECT_EQ(ev[0]->Collection(), "orders");
  for (int i : {1, 2}) {
    EXPECT_EQ(ev[i]->QueryID(), ev[0]->QueryID());
    EXPECT_EQ(ev[i]->Digest(), ev[0]->Digest());
    EXPECT_EQ(ev[i]->Verb(), "find");
    EXPECT_EQ(ev[i]->Action(), "fetch");
    EXPECT_EQ(ev[i]->Database(), "shop.orders");
  }
  EXPECT_EQ(ev[3]->Digest(), "shop.orders.find(unknown args)");
  EXPECT_EQ(ev[3]->QueryID(), QueryID("shop.orders.find(unknown args)"));
  EXPECT_EQ(c.Decoder().cursorCount(), 0u);

  // Killing cursor 7, unknown to this connection, is sent at once as a close action.
  c.Req(OpKillCursors(0, {7}), 1400);
  ev = c.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Verb(), "kill");
  EXPECT_EQ(ev[0]->Action(), "close");
  EXPECT_EQ(ev[0]->Digest(), "kill cursors");
}

TEST(ConnectionTest, The257thCursorEvictsTheLeastRecentlyUsed) {
  const DecoderDrops before = DecoderDropCounts();
  Conn c;
  std::int64_t t = 1000;
  // 257 queries, each answered with cursor 10000 + i, one more than kMaxCursors.
  for (std::uint32_t i = 1; i <= 257; ++i) {
    c.Req(OpQuery(i, "shop.c" + std::to_string(i), Doc().I32("a", 1)), t++);
    c.Rsp(OpReply(1000 + i, i, {Doc()}, 10000 + i), t++);
  }
  // 256 cursors stay; 10001, the least recently used, is the one evicted.
  EXPECT_EQ(c.Decoder().cursorCount(), kMaxCursors);
  EXPECT_EQ(c.Decoder().findCursor(10001), nullptr);
  ASSERT_NE(c.Decoder().findCursor(10002), nullptr);
  EXPECT_EQ(c.Decoder().findCursor(10257)->digest, "c?.find(a:?)");
  EXPECT_EQ(Since(before).evictedCursors, 1u);
}

TEST(ConnectionTest, RequestsLongerThanTheImportantSampleLengthKeepNoText) {
  // The setting is process-wide, so it is restored below before any assertion can stop the test.
  Configure(Settings{.maxImportantSampleLength = 100});
  Conn c;
  // The 200-byte pad exceeds the 100-byte limit, while the small find stays under it.
  c.Req(OpMsg(1, 0, Doc().Str("insert", "big").Arr("documents", {Doc().Str("pad", std::string(200, 'x'))}).Str("$db", "a")),
        1000);
  c.Req(OpMsg(2, 0, Find("small")), 1001);
  c.Req(OpQuery(3, "a.big", Doc().Str("pad", std::string(200, 'x'))), 1002);
  c.Close();
  Configure(Settings{});
  auto ev = c.Events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0]->TextEmptyReasonAsSet(), "payload-too-long");
  EXPECT_FALSE(ev[0]->GetInternal().present);
  EXPECT_EQ(ev[1]->TextEmptyReasonAsSet(), "");
  EXPECT_TRUE(ev[1]->GetInternal().present);
  EXPECT_EQ(ev[2]->TextEmptyReasonAsSet(), "payload-too-long");
}

TEST(ConnectionTest, SlowQueryThreshold) {
  // The threshold is global, so the previous value is saved and restored.
  const auto before = SlowQueryThreshold();
  SetSlowQueryThreshold(std::chrono::milliseconds(250));
  QueryEvent slow, fast;
  slow.SetDuration(std::chrono::milliseconds(300));
  fast.SetDuration(std::chrono::milliseconds(200));
  EXPECT_TRUE(slow.SlowQueryFlag());
  EXPECT_FALSE(fast.SlowQueryFlag());
  SetSlowQueryThreshold(before);
}

// ---- validators ----

template <class R>
R Valid(std::expected<OpArgs, Error> r) {
  // On failure it still returns a default R, so the test goes on and reports each failed
  // expectation.
  EXPECT_TRUE(r) << (r ? "" : r.error().String());
  if (!r) return R{};
  return std::get<R>(std::move(*r));
}
std::string Invalid(std::expected<OpArgs, Error> r) {
  EXPECT_FALSE(r);
  return r ? "" : r.error().String();
}
// Views a string's bytes in place, without copying.
std::span<const std::byte> B(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

TEST(ValidatorTest, LegacyQueries) {
  struct Case {
    std::string ns;
    Doc q;
    bool fields;
    std::string database, collection, digest;
    bool find;
  };
  // system.users keeps the database in its digest while fs.files drops it, and only the $cmd
  // command has find false.
  const std::vector<Case> cases = {
      {"shop.orders", Doc().I32("status", 1), false, "shop", "orders", "orders.find(status:?)", true},
      {"shop.system.users", Doc().Str("user", "x"), false, "shop", "system.users", "shop.system.users.find(user:?)", true},
      {"shop.fs.files", Doc().I32("a", 1), false, "shop", "fs.files", "fs.files.find(a:?)", true},
      {"shop.orders", Doc().I32("a", 1), true, "shop", "orders", "orders.find(a:?)", true},
      {"admin.$cmd", Doc().Str("count", "users").Sub("query", Doc().I32("a", 1)), false, "admin", "users",
       "users.count(query:{a:?})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ns);
    const Doc fields = Doc().I32("b", 1).I32("a", 1);
    const std::string m = OpQuery(1, c.ns, c.q, c.fields ? &fields : nullptr);
    auto q = Valid<opQuery>(validateQuery(B(BodyOf(m)), false));
    EXPECT_EQ(q.database, c.database);
    EXPECT_EQ(q.collection, c.collection);
    EXPECT_EQ(q.query, c.digest);
    EXPECT_EQ(q.find, c.find);
    // The projection was given as b, a, and is expected sorted as "[a,b]".
    EXPECT_EQ(q.fields, c.fields ? "[a,b]" : "");
    EXPECT_FALSE(q.bson.empty());
  }
}

TEST(ValidatorTest, MsgRequests) {
  // The documents of an insert digest the same way whether they come in the body or in a
  // document sequence, and their field names stay out of the digest.
  const Doc head = Doc().Str("insert", "orders").Bool("ordered", true).Str("$db", "shop");
  const Doc d1 = Doc().Str("sku", "a").I32("qty", 1), d2 = Doc().Str("sku", "b").I32("qty", 2);
  auto inbody = Valid<opQuery>(validateMsgRequest(
      B(BodyOf(OpMsg(1, 0, Doc().Str("insert", "orders").Arr("documents", {d1, d2}).Bool("ordered", true).Str("$db", "shop")))),
      false));
  auto seq = Valid<opQuery>(validateMsgRequest(B(BodyOf(OpMsg(1, 0, head, 0, {{"documents", {d1, d2}}}))), false));
  auto checksummed = Valid<opQuery>(validateMsgRequest(B(BodyOf(OpMsg(1, 0, head, 1, {{"documents", {d1, d2}}}))), false));
  EXPECT_EQ(inbody.query, "orders.insert(documents:?, ordered:?)");
  EXPECT_EQ(seq.query, inbody.query);
  EXPECT_EQ(checksummed.query, inbody.query);
  EXPECT_EQ(seq.database, "shop");
  EXPECT_EQ(seq.collection, "orders");
  // The kept document is the command as the server reads it, with the sequence as its array.
  std::vector<bson::Element> els;
  std::int32_t len = 0;
  ASSERT_TRUE(getBSON(seq.bson, els, len));
  ASSERT_EQ(els.size(), 4u);
  EXPECT_EQ(els[3].name(), "documents");
  EXPECT_TRUE(els[3].IsArray());

  EXPECT_EQ(Invalid(validateMsgRequest(B(BodyOf(OpMsg(1, 0, Doc().Str("find", "a")))), false)), "missing $db");
  // After the 4 flag bytes, a section kind of 2 is refused.
  EXPECT_EQ(Invalid(validateMsgRequest(B(std::string("\0\0\0\0\x02xxxxxx", 11)), false)), "unsupported payloadType 2");
  // This document sequence declares a size of 2, less than its own 4-byte size field.
  std::string tiny_section = std::string("\0\0\0\0", 4) + Doc().Str("find", "a").Str("$db", "b").Bytes().insert(0, 1, '\0');
  tiny_section += std::string("\x01\x02\0\0\0", 5);
  EXPECT_EQ(Invalid(validateMsgRequest(B(tiny_section), false)), "invalid document sequence size 2");
  EXPECT_EQ(Invalid(validateMsgRequest(B(std::string("\0\0\0\0\x01\x09\0\0\0a\0\0\0\0", 14)), false)), "unexpected EOF");
}

TEST(ValidatorTest, LegacyWrites) {
  auto d = Valid<opDelete>(validateDelete(B(BodyOf(OpDelete(0, "shop.orders", Doc().I32("b", 1).I32("a", 1), 1))), false));
  EXPECT_EQ(d.collection, "shop.orders");
  EXPECT_EQ(d.condition, "[a,b]");
  EXPECT_TRUE(d.singleRow);
  // Flag value 2 is outside the bits a delete accepts, so validation fails and reports the flags
  // in hex.
  EXPECT_EQ(Invalid(validateDelete(B(BodyOf(OpDelete(0, "a.b", Doc(), 2))), false)), "unknown bits set in flag=0002");

  // The digest levels change how the update document renders: "[?]" at (2,2) and "[y]" at (2,1).
  // Level (2,2) is restored afterwards.
  digestlevel::SetLevels(2, 2);
  auto u = Valid<opUpdate>(validateUpdate(B(BodyOf(OpUpdate(0, "a.b", Doc().I32("x", 1), Doc().I32("y", 2)))), false));
  EXPECT_EQ(u.update, "[?]");
  digestlevel::SetLevels(2, 1);
  u = Valid<opUpdate>(validateUpdate(B(BodyOf(OpUpdate(0, "a.b", Doc().I32("x", 1), Doc().I32("y", 2)))), false));
  EXPECT_EQ(u.update, "[y]");
  digestlevel::SetLevels(2, 2);

  std::string bad_zero = BodyOf(OpUpdate(0, "a.b", Doc(), Doc()));
  // Overwrites the first byte of the reserved ZERO field, which must read 0.
  bad_zero[0] = 5;
  EXPECT_EQ(Invalid(validateUpdate(B(bad_zero), false)), "ZERO reserved field must be 0, but is 5");
  EXPECT_EQ(Invalid(validateInsert(B(BodyOf(OpInsert(0, "a.b", {})).replace(0, 1, "\x04")), false)),
            "unknown bits set in flag=0004");
}

TEST(ValidatorTest, CursorMessages) {
  std::string gm = BodyOf(OpGetMore(1, "a.b", 5));
  EXPECT_EQ(Invalid(validateGetMore(B(gm + "xy"), false)), "2 extra bytes after packet end");
  EXPECT_EQ(Invalid(validateGetMore(B(gm.substr(0, gm.size() - 1)), false)), "EOF");
  EXPECT_EQ(Valid<opGetMore>(validateGetMore(B(gm), false)).cursorID, 5u);

  EXPECT_EQ(Valid<opKillCursors>(validateKillCursors(B(BodyOf(OpKillCursors(0, {1, 2}))), false)).cursorID.size(), 2u);
  // A count whose byte length does not fit in 32 bits must not wrap into a plausible one.
  std::string huge = BodyOf(OpKillCursors(0, {}));
  // 0x20000000 = 536870912 ids × 8 bytes = 2^32, which wraps to 0 in 32 bits, exactly the 0 bytes
  // that follow, so only a wide computation catches it.
  const std::int32_t n = 0x20000000;
  std::memcpy(huge.data() + 4, &n, 4);
  EXPECT_EQ(Invalid(validateKillCursors(B(huge), false)), "numberOfCursorIDs=536870912 and 0 bytes follow");
}

TEST(ValidatorTest, ReplyCodes) {
  struct Case {
    std::string name;
    std::string body;
    bool truncated;
    std::string error, warning;
  };
  // Flag 2 marks the query failure, and only then is a document's code read as the error. The last
  // case shows a plain document's code field is ignored.
  auto failure = [](const Doc& d) { return BodyOf(OpReply(1, 1, {d}, 0, 2)); };
  // The first 1000 bytes of a document over 2000 bytes long, passed as truncated, give
  // UNK-Truncated.
  std::string cut = failure(Doc().I32("code", 13).Str("errmsg", std::string(2000, 'e'))).substr(0, 1000);
  const std::vector<Case> cases = {
      {"int code", failure(Doc().I32("code", 13).Str("errmsg", "x")), false, "13", ""},
      {"string code", failure(Doc().Str("code", "Unauthorized")), false, "Unauthorized", ""},
      {"double code", failure(Doc().Dbl("code", 13)), false, "UNK-float64", ""},
      {"long code", failure(Doc().I64("code", 13)), false, "UNK-int64", ""},
      {"null code", failure(Doc().Null("code")), false, "UNK-null", ""},
      {"no code", failure(Doc().Str("errmsg", "x")), false, "NOCODE", ""},
      {"cut document", cut, true, "UNK-Truncated", ""},
      {"corrupt document", failure(Doc()).substr(0, 22), false, "UNK-BsonParse", ""},
      {"command failure", BodyOf(OpReply(1, 1, {Doc().Dbl("ok", 0).I32("code", 26).Str("errmsg", "ns not found")})),
       false, "26", ""},
      {"warning", BodyOf(OpReply(1, 1, {Doc().Dbl("ok", 1).Str("errmsg", "careful")})), false, "", "careful"},
      {"user document with a code field", BodyOf(OpReply(1, 1, {Doc().I32("code", 5)})), false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Valid<opReply>(validateReply(B(c.body), c.truncated));
    EXPECT_EQ(r.errorCode, c.error);
    EXPECT_EQ(r.warnCode, c.warning);
  }
  // 16 is bit 0x10, which no reply flag uses.
  EXPECT_EQ(Invalid(validateReply(B(BodyOf(OpReply(1, 1, {}, 0, 16))), false)), "unknown bits set in flag=0010");
}

TEST(ValidatorTest, MsgReplies) {
  auto r = Valid<opDbCommandreply>(validateMsgResponse(
      B(BodyOf(OpMsg(1, 1, Doc().Dbl("ok", 0).I32("code", 59).Str("errmsg", "no such command")))), false));
  EXPECT_EQ(r.errorCode, "59");
  EXPECT_FALSE(r.warnings);
  r = Valid<opDbCommandreply>(validateMsgResponse(B(BodyOf(OpMsg(1, 1, Doc().Dbl("ok", 1).Str("errmsg", "w")))), false));
  EXPECT_EQ(r.errorCode, "");
  EXPECT_TRUE(r.warnings);
  // Never fails, whatever the body.
  r = Valid<opDbCommandreply>(validateMsgResponse(B(std::string("\0\0\0\0\x07garbage", 12)), false));
  EXPECT_EQ(r.errorCode, "");
}

// Reading a reply's "ok", "code" and "errmsg" while framing its document agrees with framing
// it and then reading it: the same verdict, and the same elements (a later one of a name wins,
// one whose value does not decode is passed over), over intact and damaged replies alike. The
// second reply has names of one to thirteen bytes (a name's end is found a word at a time up to
// eight bytes) and top-level arrays, booleans and nulls.
TEST(ValidatorTest, ReplyFieldsReadWhileFramingAgreeWithFramingThenReading) {
  const std::string first =
      Doc()
          .Sub("cursor", Doc().Arr("firstBatch", {Doc().I32("a", 1), Doc().Str("b", "x")}).I64("id", 0).Str("ns", "d.c"))
          .Dbl("ok", 0)
          .I32("code", 26)
          .Str("errmsg", "ns not found")
          .Str("code", "again")
          .Str("codeName", "NamespaceNotFound")
          .Sub("code", Doc().I32("inner", 1).Str("s", "t"))  // wins while its contents decode
          .Bytes();
  const std::string second = Doc()
                                 .I32("n", 1)
                                 .Arr("writeErrors", {Doc().I32("index", 0).I32("code", 11000)})
                                 .I64("opTime7", 5)
                                 .Dbl("ok", 1)
                                 .Bool("retried", false)
                                 .Null("electionId")
                                 .Str("errmsg", "E11000 duplicate key")
                                 .ArrI64("operationTime", {1, 2})
                                 .Bytes();
  for (const std::string& good : {first, second}) {
    // A fixed seed makes every run repeat the same damage. Round 0 checks the intact document.
    std::mt19937 rng(41);
    int framed = 0;
    for (int round = 0; round < 30000; ++round) {
      std::string buf = good;
      if (round > 0) {
        const int flips = 1 + static_cast<int>(rng() % 3);
        for (int i = 0; i < flips; ++i) {
          // One to three bytes are replaced, half of them with values below 20, and one round in
          // four is also cut short.
          buf[rng() % buf.size()] = rng() % 2 == 0 ? static_cast<char>(rng()) : static_cast<char>(rng() % 20);
        }
        if (rng() % 4 == 0) buf.resize(rng() % (buf.size() + 1));
      }
      std::unique_ptr<std::byte[]> exact(new std::byte[buf.size() + 1]);
      std::memcpy(exact.get(), buf.data(), buf.size());
      const std::span<const std::byte> bytes(exact.get(), buf.size());

      CodeAndMessage want, got;
      bool want_ok = false;
      std::int32_t len = 0;
      if (bytes.size() >= 4) {
        std::memcpy(&len, bytes.data(), 4);
        // Reference verdict: the declared length is above 3 and within the buffer, and the shallow
        // parse of that prefix yields elements.
        if (len > 3 && static_cast<std::size_t>(len) <= bytes.size()) {
          auto d = bson::Document::ParseShallow(bytes.first(static_cast<std::size_t>(len)));
          if (d && !d->empty()) {
            want_ok = true;
            getCodeAndErrmsgOfFramed(*d, want);
          }
        }
      }
      std::int32_t got_len = 0;
      const bool got_ok = frameCodeAndErrmsg(bytes, got_len, got);
      ASSERT_EQ(got_ok, want_ok) << round;
      if (!got_ok) {
        EXPECT_FALSE(got.hasOk || got.hasCode || got.hasErrmsg) << round;
        continue;
      }
      ++framed;
      EXPECT_EQ(got_len, len) << round;
      auto same = [&](bool wh, const bson::Element& w, bool gh, const bson::Element& g, const char* what) {
        ASSERT_EQ(wh, gh) << what << " " << round;
        if (!wh) return;
        // Comparing data pointers requires both readings to pick the very same element bytes in
        // the shared buffer, not just equal ones.
        EXPECT_EQ(w.raw().data(), g.raw().data()) << what << " " << round;
        EXPECT_EQ(w.raw().size(), g.raw().size()) << what << " " << round;
        EXPECT_EQ(w.type(), g.type()) << what << " " << round;
      };
      same(want.hasOk, want.ok, got.hasOk, got.ok, "ok");
      same(want.hasCode, want.code, got.hasCode, got.code, "code");
      same(want.hasErrmsg, want.errmsg, got.hasErrmsg, got.errmsg, "errmsg");
    }
    // Checks that enough damaged rounds still frame for the element comparison to have been
    // exercised.
    EXPECT_GT(framed, 1000);
  }
}

}  // namespace
}  // namespace qs::proto::mongo

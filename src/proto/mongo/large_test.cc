// Messages longer than a stream holds (bulk inserts, large batches of results) driven through
// the real reassembly in segments of a real MSS: each gives its event from its beginning, the
// rest is discarded as it arrives, and the buffered bytes stay those of a small message.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "proto/mongo/connection.h"
#include "proto/mongo/testutil.h"
#include "proto/tcp/sniffer/connection.h"
#include "proto/tcp/sniffer/testutil/testutil.h"

namespace qs::proto::mongo {
namespace {

using namespace testutil;

constexpr std::size_t kMss = 1448;

// One client connection of a table: its reassembly shares the table's byte budget.
class Client {
 public:
  Client(std::shared_ptr<tcp::sniffer::BufferBudget> budget, EventQueue& events, std::uint16_t port)
      : port_(port), conn_(port, Decoder(events), &pool_, std::move(budget)) {}

  // Sends bytes in MSS-sized segments, all at time ms; segments whose index is in lost never
  // arrive.
  void Req(const std::string& bytes, std::int64_t ms, const std::vector<std::size_t>& lost = {}) {
    Push(true, bytes, ms, lost);
  }
  void Rsp(const std::string& bytes, std::int64_t ms, const std::vector<std::size_t>& lost = {}) {
    Push(false, bytes, ms, lost);
  }
  tcp::sniffer::tcpConnection& Conn() { return conn_; }

 private:
  std::unique_ptr<MongoDBConnectionState> Decoder(EventQueue& events) {
    auto d = std::make_unique<MongoDBConnectionState>(events);
    d->OnClear();
    return d;
  }
  void Push(bool request, const std::string& bytes, std::int64_t ms, const std::vector<std::size_t>& lost) {
    std::size_t k = 0;
    for (std::size_t at = 0; at < bytes.size(); at += kMss, ++k) {
      const std::size_t n = std::min(kMss, bytes.size() - at);
      std::uint32_t& seq = request ? cseq_ : sseq_;
      const std::uint32_t this_seq = seq;
      seq += static_cast<std::uint32_t>(n);
      if (std::find(lost.begin(), lost.end(), k) != lost.end()) continue;
      tcp::sniffer::testutil::Segment s;
      s.request = request;
      s.seq = this_seq;
      s.ack = request ? sseq_ : cseq_;
      s.payload = bytes.substr(at, n);
      s.ts_ms = ms;
      pcap::pkt::TcpPacket p;
      tcp::sniffer::testutil::Fill(s, p, port_);
      (void)conn_.pushPacket(p, cfg_);
    }
  }

  std::uint16_t port_;
  tcp::sniffer::PacketPool pool_;
  tcp::sniffer::ReassemblyConfig cfg_;  // the defaults: 400 segments, a 64 MiB budget
  tcp::sniffer::tcpConnection conn_;
  std::uint32_t cseq_ = 1000, sseq_ = 900000;
};

class LargeMessageTest : public ::testing::Test {
 protected:
  std::vector<QueryEventPtr> Events() {
    std::vector<QueryEventPtr> out;
    while (auto e = events_.TryGet()) out.push_back(std::move(*e));
    return out;
  }
  std::shared_ptr<tcp::sniffer::BufferBudget> budget_ = std::make_shared<tcp::sniffer::BufferBudget>();
  EventQueue events_{4096};
};

Doc Padded(int i, std::size_t pad) { return Doc().I32("i", i).Str("pad", std::string(pad, 'x')); }

// An insert of about `bytes` bytes: the command document, then a "documents" sequence.
std::string BulkInsert(std::uint32_t reqID, std::size_t bytes) {
  std::vector<Doc> docs;
  for (std::size_t got = 0; got < bytes; got += 1024) docs.push_back(Padded(static_cast<int>(docs.size()), 1000));
  return OpMsg(reqID, 0, Doc().Str("insert", "big").Bool("ordered", true).Str("$db", "shop"), 0,
               {Sequence{"documents", docs}});
}

std::string SmallInsert(std::uint32_t reqID) {
  return OpMsg(reqID, 0, Doc().Str("insert", "big").Bool("ordered", true).Str("$db", "shop"), 0,
               {Sequence{"documents", {Padded(0, 10), Padded(1, 10)}}});
}

Doc Find(std::string_view coll) { return Doc().Str("find", coll).Sub("filter", Doc().I32("age", 30)).Str("$db", "shop"); }
Doc Ok() { return Doc().Dbl("ok", 1); }

// A find's first batch of about `bytes` bytes.
std::string BigBatch(std::uint32_t reqID, std::uint32_t rspTo, std::size_t bytes) {
  std::vector<Doc> docs;
  for (std::size_t got = 0; got < bytes; got += 1024) docs.push_back(Padded(static_cast<int>(docs.size()), 1000));
  return OpMsg(reqID, rspTo,
               Doc().Sub("cursor", Doc().Arr("firstBatch", docs).I64("id", 0).Str("ns", "shop.big")).Dbl("ok", 1));
}

// What the small insert decodes to, whole, on a connection of its own.
QueryEventPtr Reference(std::uint32_t reqID) {
  EventQueue events(16);
  Client c(nullptr, events, 41000);
  c.Req(SmallInsert(reqID), 10);
  c.Rsp(OpMsg(90, reqID, Ok()), 12);
  auto e = events.TryGet();
  return e ? std::move(*e) : nullptr;
}

TEST_F(LargeMessageTest, SixteenMiBInsertGivesOneEventAndHoldsLittle) {
  const std::string insert = BulkInsert(7, 16'000'000);
  ASSERT_GT(insert.size(), 400 * kMss);
  ASSERT_LE(insert.size() - 16, static_cast<std::size_t>(kMaxBodyLen));
  Client c(budget_, events_, 40000);
  c.Req(insert, 1000);
  EXPECT_TRUE(Events().empty());  // waits for its reply
  c.Rsp(OpMsg(90, 7, Ok()), 1500);
  auto ev = Events();
  ASSERT_EQ(ev.size(), 1u);
  const auto want = Reference(7);
  ASSERT_NE(want, nullptr);
  EXPECT_EQ(ev[0]->Verb(), "insert");
  EXPECT_EQ(ev[0]->Collection(), "big");
  EXPECT_EQ(ev[0]->Database(), "shop");
  EXPECT_EQ(ev[0]->Digest(), want->Digest());
  EXPECT_EQ(ev[0]->QueryID(), want->QueryID());
  EXPECT_EQ(ev[0]->Error(), "");
  EXPECT_EQ(ev[0]->Duration(), std::chrono::milliseconds(500));  // paired with its reply
  // The rest was discarded as it arrived: the table held no more than a couple of segments.
  RecordProperty("peak_buffered_bytes", std::to_string(budget_->peak.load()));
  EXPECT_LE(budget_->peak.load(), static_cast<std::int64_t>(4 * kMss)) << budget_->peak.load();
  EXPECT_EQ(budget_->skippedMessages.load(), 1u);
  EXPECT_EQ(budget_->undecodedMessages.load(), 0u);
  EXPECT_GT(budget_->skippedBytes.load(), insert.size() - 2 * kMss);
  EXPECT_EQ(budget_->gaps.load(), 0u);

  // The stream is in step at the next message.
  c.Req(OpMsg(8, 0, Find("users")), 2000);
  c.Rsp(OpMsg(91, 8, Ok()), 2001);
  ev = Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Digest(), "users.find(filter:{age:?})");
  EXPECT_EQ(ev[0]->Duration(), std::chrono::milliseconds(1));
}

TEST_F(LargeMessageTest, LargeReplyIsPairedFromItsBeginning) {
  Client c(budget_, events_, 40000);
  c.Req(OpMsg(5, 0, Find("big")), 1000);
  const std::string batch = BigBatch(90, 5, 16'000'000);
  c.Rsp(batch, 1040);
  auto ev = Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Digest(), "big.find(filter:{age:?})");
  EXPECT_EQ(ev[0]->Error(), "");
  EXPECT_EQ(ev[0]->Duration(), std::chrono::milliseconds(40));
  RecordProperty("peak_buffered_bytes", std::to_string(budget_->peak.load()));
  EXPECT_LE(budget_->peak.load(), static_cast<std::int64_t>(4 * kMss)) << budget_->peak.load();
  EXPECT_EQ(budget_->skippedMessages.load(), 1u);

  c.Req(OpMsg(6, 0, Find("users")), 2000);
  c.Rsp(OpMsg(91, 6, Ok()), 2002);
  ev = Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Digest(), "users.find(filter:{age:?})");
  EXPECT_EQ(ev[0]->Duration(), std::chrono::milliseconds(2));
}

// Lost segments inside the part being discarded are never waited for; one lost where the next
// message begins is a gap as on any stream.
TEST_F(LargeMessageTest, HolesInsideTheSkippedPartDoNotMatter) {
  Client c(budget_, events_, 40000);
  const std::string insert = BulkInsert(7, 2'000'000);
  const std::size_t segs = (insert.size() + kMss - 1) / kMss;
  c.Req(insert, 1000, {10, 11, 500, segs - 2});
  c.Rsp(OpMsg(90, 7, Ok()), 1100);
  auto ev = Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Verb(), "insert");
  EXPECT_EQ(ev[0]->Duration(), std::chrono::milliseconds(100));
  c.Req(OpMsg(8, 0, Find("users")), 2000);
  c.Rsp(OpMsg(91, 8, Ok()), 2001);
  ev = Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Digest(), "users.find(filter:{age:?})");
}

// A command document longer than one segment: the decoder is called again as the segments that
// complete it arrive, not only when the stream is full.
TEST_F(LargeMessageTest, CommandDocumentOverSeveralSegments) {
  std::vector<Doc> docs;
  for (int i = 0; i < 1000; ++i) docs.push_back(Padded(i, 1000));
  const std::string insert =
      OpMsg(7, 0, Doc().Str("insert", "big").Str("comment", std::string(5000, 'c')).Str("$db", "shop"), 0,
            {Sequence{"documents", docs}});
  Client c(budget_, events_, 40000);
  c.Req(insert, 1000);
  EXPECT_EQ(budget_->skippedMessages.load(), 1u);
  RecordProperty("peak_buffered_bytes", std::to_string(budget_->peak.load()));
  EXPECT_LE(budget_->peak.load(), static_cast<std::int64_t>(6 * kMss)) << budget_->peak.load();
  c.Rsp(OpMsg(90, 7, Ok()), 1010);
  auto ev = Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Verb(), "insert");
  EXPECT_EQ(ev[0]->Collection(), "big");
  EXPECT_EQ(ev[0]->Duration(), std::chrono::milliseconds(10));
}

// Another connection of the same table sees its events as if it were alone.
TEST_F(LargeMessageTest, HealthyConnectionBesideIsUnchanged) {
  auto run_small = [&](Client& s, int round) {
    const auto id = static_cast<std::uint32_t>(100 + round);
    s.Req(OpMsg(id, 0, Find(round % 2 != 0 ? "users" : "orders")), 1000 + round * 10);
    s.Rsp(OpMsg(id + 1000, id, Ok()), 1003 + round * 10);
  };
  std::vector<std::string> alone;
  {
    EventQueue events(64);
    Client s(nullptr, events, 40001);
    for (int round = 0; round < 6; ++round) run_small(s, round);
    while (auto e = events.TryGet()) alone.push_back((*e)->Digest() + "/" + std::to_string((*e)->Duration().count()));
  }
  Client big(budget_, events_, 40000);
  Client small(budget_, events_, 40001);
  const std::string insert = BulkInsert(7, 3'000'000);
  const std::size_t third = insert.size() / 3 / kMss * kMss;
  for (int round = 0; round < 6; ++round) {
    if (round < 3) big.Req(insert.substr(round * third, round == 2 ? std::string::npos : third), 1000);
    run_small(small, round);
  }
  big.Rsp(OpMsg(90, 7, Ok()), 1200);
  std::vector<std::string> beside;
  std::size_t inserts = 0;
  for (auto& e : Events()) {
    if (e->Verb() == "insert") {
      ++inserts;
    } else {
      beside.push_back(e->Digest() + "/" + std::to_string(e->Duration().count()));
    }
  }
  EXPECT_EQ(inserts, 1u);
  EXPECT_EQ(beside, alone);
}

// A long message whose beginning is not a valid command is a corrupt stream, not a skip.
TEST_F(LargeMessageTest, GarbageHeadCountsAsCorruptNotAsSkip) {
  std::string junk;
  PutI32(junk, 1'000'000);
  PutI32(junk, 7);
  PutI32(junk, 0);
  PutI32(junk, 2013);
  std::mt19937 rng(3);
  while (junk.size() < 1'000'000) junk.push_back(static_cast<char>(rng() & 0xff));
  junk[20] = 7;  // a section kind that does not exist
  const auto before = DecoderDropCounts().corruptedStreams;
  Client c(budget_, events_, 40000);
  c.Req(junk, 1000);
  c.Rsp(OpMsg(90, 7, Ok()), 1100);
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(DecoderDropCounts().corruptedStreams, before + 1);
  EXPECT_EQ(budget_->skippedMessages.load(), 0u);
  c.Req(OpMsg(8, 0, Find("users")), 2000);
  c.Rsp(OpMsg(91, 8, Ok()), 2001);
  EXPECT_EQ(Events().size(), 1u);  // recovered at the next exchange
}

// A compressed envelope is not opened from a prefix: the message and its reply are passed over
// and counted, and the connection stays in step.
TEST_F(LargeMessageTest, LongCompressedMessageIsPassedOverInStep) {
  const std::string inner = BulkInsert(7, 1'000'000);
  const std::string env = Compressed(inner, 0, inner.substr(16), static_cast<std::int32_t>(inner.size() - 16));
  Client c(budget_, events_, 40000);
  c.Req(env, 1000);
  c.Rsp(OpMsg(90, 7, Ok()), 1100);
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(budget_->skippedMessages.load(), 1u);
  EXPECT_EQ(budget_->undecodedMessages.load(), 1u);  // its event is lost, and that is counted
  const auto corrupt = DecoderDropCounts().corruptedStreams;
  c.Req(OpMsg(8, 0, Find("users")), 2000);
  c.Rsp(OpMsg(91, 8, Ok()), 2001);
  EXPECT_EQ(Events().size(), 1u);
  EXPECT_EQ(DecoderDropCounts().corruptedStreams, corrupt);
}

}  // namespace
}  // namespace qs::proto::mongo

#include "proto/tcp/sniffer/sniffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "proto/tcp/sniffer/testutil/testutil.h"

namespace qs::proto::tcp::sniffer {
namespace {

using namespace std::chrono_literals;
using testutil::FakeGenerator;
using testutil::Frame;
using testutil::RecordingHandler;
using testutil::Segment;

constexpr std::uint16_t kSyn = 0x002, kSynAck = 0x012, kAck = 0x010, kPshAck = 0x018, kFinAck = 0x011,
                        kRst = 0x004, kFinRst = 0x005, kRstAck = 0x014;

Bind ServerBind() { return Bind{sys::ps::IP::V4(10, 0, 0, 5), 27017}; }

struct TableRun {
  std::vector<ConnectionState> events;
  std::vector<std::shared_ptr<std::vector<std::string>>> logs;  // one per created decoder
  std::shared_ptr<TcpConnectionSniffer> table;
};

struct Options {
  CapSyncMode mode = CapSyncModeSync;
  std::int64_t max_conn = 4000;
  RecordingHandler::Script script;
  core::Queue<std::chrono::nanoseconds> latency;
  std::function<void(std::size_t, TcpConnectionSniffer&)> after_frame;
};

Options MaxConn(std::int64_t n) {
  Options o;
  o.max_conn = n;
  return o;
}
Options WithScript(RecordingHandler::Script s, CapSyncMode m = CapSyncModeSync) {
  Options o;
  o.script = std::move(s);
  o.mode = m;
  return o;
}

TableRun RunTable(std::vector<Frame> frames, Options o = {}) {
  TableRun run;
  auto gen = std::make_unique<FakeGenerator>(std::move(frames));
  FakeGenerator* g = gen.get();
  auto closed = g->ClosedFlag();
  core::Queue<ConnectionState> events(100000);
  SnifferSettings settings;
  settings.synResponseChan = o.latency;
  settings.syncMode = o.mode;
  settings.reportIncompletePayload = true;
  settings.ConnectionEvent = events;
  settings.asyncFirstWait = 5ms;
  run.table = TcpConnectionSniffer::New(std::move(gen), std::move(settings));
  auto logs = std::make_shared<std::vector<std::shared_ptr<std::vector<std::string>>>>();
  auto mu = std::make_shared<std::mutex>();
  run.table->SetupForTest("test0", {ServerBind()}, [logs, mu, script = o.script] {
    auto log = std::make_shared<std::vector<std::string>>();
    std::lock_guard lk(*mu);
    logs->push_back(log);
    return std::make_unique<RecordingHandler>(log, script);
  });
  if (o.after_frame) {
    TcpConnectionSniffer* t = run.table.get();
    g->after_frame = [t, f = o.after_frame](std::size_t i) { f(i, *t); };
  }
  EXPECT_TRUE(run.table->Run(o.max_conn));
  EXPECT_TRUE(*closed);
  events.Close();
  for (ConnectionState s : events) run.events.push_back(s);
  run.logs = *logs;
  return run;
}

Frame F(bool req, std::uint32_t seq, std::uint32_t ack, std::string payload, std::uint16_t flags, std::uint16_t port = 40000,
        std::int64_t ts_ms = 0) {
  return Frame{Segment{req, seq, ack, std::move(payload), flags, ts_ms}, port};
}

TEST(TcpConnectionSniffer, OpenCloseEvents) {
  struct Case {
    const char* name;
    std::vector<Frame> frames;
    std::vector<ConnectionState> want;
    std::size_t decoders;
  };
  const Case cases[] = {
      {"client SYN opens with ConnOpenSyn; FIN closes",
       {F(true, 100, 0, "", kSyn), F(false, 900, 101, "", kSynAck), F(true, 101, 901, "", kAck),
        F(true, 101, 901, "", kFinAck)},
       {ConnOpenSyn, ConnCloseFin},
       1},
      {"a SYN-ACK of an unseen SYN opens with ConnOpenNoSyn", {F(false, 900, 101, "", kSynAck)}, {ConnOpenNoSyn}, 1},
      {"a request with payload opens with ConnOpenNoSyn", {F(true, 100, 5, "hello", kPshAck)}, {ConnOpenNoSyn}, 1},
      {"a response of an unknown connection creates nothing", {F(false, 5, 100, "reply", kPshAck)}, {}, 0},
      {"a pure ACK of an unknown connection creates nothing", {F(true, 100, 5, "", kAck)}, {}, 0},
      {"FIN and RST together count as FIN",
       {F(true, 100, 5, "hello", kPshAck), F(true, 105, 5, "", kFinRst)},
       {ConnOpenNoSyn, ConnCloseFin},
       1},
      {"RST alone", {F(true, 100, 5, "hello", kPshAck), F(false, 5, 105, "", kRst)}, {ConnOpenNoSyn, ConnCloseRst}, 1},
      {"a retransmission after the server's reset opens nothing",
       {F(true, 100, 5, "hello", kPshAck), F(false, 5, 105, "", kRstAck), F(true, 100, 5, "hello", kPshAck)},
       {ConnOpenNoSyn, ConnCloseRst},
       1},
      {"data in flight behind the client's reset opens nothing",
       {F(true, 100, 5, "hello", kPshAck), F(true, 105, 5, "", kRst), F(true, 105, 5, "late!", kPshAck)},
       {ConnOpenNoSyn, ConnCloseRst},
       1},
      {"a SYN after a reset opens a new connection",
       {F(true, 100, 5, "hello", kPshAck), F(true, 105, 5, "", kRst), F(true, 50, 0, "", kSyn),
        F(true, 51, 5, "again", kPshAck)},
       {ConnOpenNoSyn, ConnCloseRst, ConnOpenSyn},
       2},
      {"an untracked FIN is ignored", {F(true, 100, 5, "", kFinAck)}, {}, 0},
      {"a removed endpoint sending again is created afresh",
       {F(true, 100, 5, "a", kPshAck), F(true, 101, 5, "", kFinAck), F(false, 5, 102, "", kFinAck),
        F(true, 102, 5, "b", kPshAck)},
       {ConnOpenNoSyn, ConnCloseFin, ConnOpenNoSyn},
       2},
      {"after the client's FIN the server's reply still arrives; one close event",
       {F(true, 100, 5, "q", kPshAck), F(true, 101, 5, "", kFinAck), F(false, 5, 101, "r", kPshAck),
        F(true, 102, 0, "", kRst)},
       {ConnOpenNoSyn, ConnCloseFin},
       1},
      {"a new SYN on a half-closed endpoint starts a new connection",
       {F(true, 100, 5, "q", kPshAck), F(false, 5, 101, "", kFinAck), F(true, 900, 0, "", kSyn)},
       {ConnOpenNoSyn, ConnCloseFin, ConnOpenSyn},
       2},
  };
  for (const auto& c : cases) {
    auto run = RunTable(c.frames);
    EXPECT_EQ(run.events, c.want) << c.name;
    EXPECT_EQ(run.logs.size(), c.decoders) << c.name;
  }
}

TEST(TcpConnectionSniffer, BothDirectionsReachOneConnection) {
  auto run = RunTable({F(true, 100, 5, "ping", kPshAck), F(false, 5, 104, "pong", kPshAck)});
  ASSERT_EQ(run.logs.size(), 1u);
  const std::vector<std::string> want = {"RSP@0:<nil>", "RESET", "REQ@0:ping", "RSP@0:pong",
                                         "RSP@0:<nil>", "CLEAR"};  // the last two: the close at the end
  EXPECT_EQ(*run.logs[0], want);
}

TEST(TcpConnectionSniffer, LeastRecentlyUsedEviction) {
  // max-conn 2: clients 1 and 2, then 1 again (2 is now the oldest), then client 3.
  auto run = RunTable({F(true, 100, 5, "a", kPshAck, 1), F(true, 100, 5, "b", kPshAck, 2), F(true, 101, 5, "c", kPshAck, 1),
                       F(true, 100, 5, "d", kPshAck, 3), F(true, 102, 5, "e", kPshAck, 1)},
                      MaxConn(2));
  EXPECT_EQ(run.events, (std::vector<ConnectionState>{ConnOpenNoSyn, ConnOpenNoSyn, ConnCloseLru, ConnOpenNoSyn}));
  ASSERT_EQ(run.logs.size(), 3u);
  EXPECT_EQ(run.logs[1]->back(), "CLEAR");  // client 2 was the one closed
  EXPECT_EQ(run.table->EvictedConnections(), 1u);  // counted where an operator reads it
}

TEST(TcpConnectionSniffer, PureAckRefreshesOnlyWhileARequestIsOutstanding) {
  // Client 1 sends a request, client 2 too; client 1's reply comes, then pure ACKs from 2 and
  // 1. Client 3 then evicts the least recently used: 1, whose ACK after a response did not count.
  auto run = RunTable({F(true, 100, 5, "a", kPshAck, 1), F(true, 100, 5, "b", kPshAck, 2), F(false, 5, 101, "r", kPshAck, 1),
                       F(true, 101, 6, "", kAck, 2), F(true, 101, 6, "", kAck, 1), F(true, 100, 5, "c", kPshAck, 3),
                       // Client 2 is still tracked: its next packet creates nothing new.
                       F(true, 101, 6, "d", kPshAck, 2)},
                      MaxConn(2));
  EXPECT_EQ(run.events, (std::vector<ConnectionState>{ConnOpenNoSyn, ConnOpenNoSyn, ConnCloseLru, ConnOpenNoSyn}));
  EXPECT_EQ(run.logs.size(), 3u);
  // Without the reply, client 1's pure ACK follows its request and does refresh it: client 2
  // is evicted, and client 1's next packet still finds its connection.
  auto run2 = RunTable({F(true, 100, 5, "a", kPshAck, 1), F(true, 100, 5, "b", kPshAck, 2), F(true, 101, 5, "", kAck, 1),
                        F(true, 100, 5, "c", kPshAck, 3), F(true, 101, 5, "e", kPshAck, 1)},
                       MaxConn(2));
  EXPECT_EQ(run2.events, (std::vector<ConnectionState>{ConnOpenNoSyn, ConnOpenNoSyn, ConnCloseLru, ConnOpenNoSyn}));
  EXPECT_EQ(run2.logs.size(), 3u);
}

TEST(TcpConnectionSniffer, DecoderStopSendsOneEncryptedEvent) {
  auto run = RunTable({F(true, 100, 5, "\x16\x03\x01", kPshAck), F(true, 103, 5, "more", kPshAck),
                       F(false, 5, 107, "reply", kPshAck)},
                      WithScript([](bool, TcpReader&) { return DecoderStop; }));
  EXPECT_EQ(run.events, (std::vector<ConnectionState>{ConnOpenNoSyn, ConnEncrypted}));
  ASSERT_EQ(run.logs.size(), 1u);
  // Nothing after the stop reaches the decoder but the final clear.
  EXPECT_EQ(*run.logs[0], (std::vector<std::string>{"RSP@0:<nil>", "RESET", "REQ@0:\x16\x03\x01", "CLEAR"}));
}

TEST(TcpConnectionSniffer, SynResponseLatency) {
  struct Case {
    std::int64_t response_after_ms;
    bool sent;
  };
  for (const auto& c : {Case{2000, true}, Case{20000, false}, Case{660000, false}}) {
    core::Queue<std::chrono::nanoseconds> lat(64);
    Options o;
    o.latency = lat;
    // A server-first protocol: the server's greeting acknowledges only the client's SYN.
    RunTable({F(true, 100, 0, "", kSyn, 40000, 1000), F(false, 900, 101, "", kSynAck, 40000, 1001),
              F(true, 101, 901, "", kAck, 40000, 1002), F(false, 901, 101, "hello", kPshAck, 40000, 1000 + c.response_after_ms)},
             o);
    lat.Close();
    auto got = lat.TryGet();
    EXPECT_EQ(got.has_value(), c.sent) << c.response_after_ms;
    if (got) {
      EXPECT_EQ(*got, std::chrono::milliseconds(c.response_after_ms));
    }
  }
}

TEST(TcpConnectionSniffer, GlobalStatsCountEveryPacket) {
  auto before = GetGlobalStats();
  RunTable({F(false, 5, 100, "reply", kPshAck), F(true, 100, 5, "", kAck), F(true, 100, 5, "req", kPshAck)});
  auto after = GetGlobalStats();
  EXPECT_EQ(after.first - before.first, 40u + 40u + 3u);  // untracked pure ACK included
  EXPECT_EQ(after.second - before.second, 40u + 5u);      // untracked response included
}

// Each table counts its own bytes; the process's totals add up the tables alive at the time
// and keep what those already gone had counted.
TEST(TcpConnectionSniffer, GlobalStatsAddUpTablesAndKeepThoseGone) {
  const auto before = GetGlobalStats();
  auto first = RunTable({F(true, 100, 5, "req", kPshAck), F(false, 5, 103, "reply", kPshAck)});
  auto second = RunTable({F(true, 100, 5, "request", kPshAck, 40001)});
  const auto both = GetGlobalStats();
  EXPECT_EQ(both.first - before.first, 43u + 47u);
  EXPECT_EQ(both.second - before.second, 45u);
  const std::weak_ptr<TcpConnectionSniffer> gone = first.table;
  first.table.reset();
  second.table.reset();
  ASSERT_TRUE(gone.expired());
  EXPECT_EQ(GetGlobalStats(), both);
}

// Without workers the capture task reads its table without the lock; other tasks asking for
// the table's size, its statistics and the byte counters meanwhile must see consistent values
// while connections come, are evicted and go.
TEST(TcpConnectionSniffer, StatisticsReadWhileTheCaptureTaskRuns) {
  std::vector<Frame> frames;
  for (std::uint32_t i = 0; i < 3000; ++i) {
    const auto port = static_cast<std::uint16_t>(1 + (i * 7) % 40);
    const std::uint32_t seq = 1000 + i * 10;
    frames.push_back(F(true, seq, 5 + i, "req", kPshAck, port));
    frames.push_back(F(false, 5 + i, seq + 3, "reply", kPshAck, port));
    if (i % 5 == 0) frames.push_back(F(true, seq + 3, 10 + i, "", kAck, port));
    if (i % 97 == 0) frames.push_back(F(true, seq + 3, 10 + i, "", kFinAck, port));
  }
  std::atomic<TcpConnectionSniffer*> table{nullptr};
  std::atomic<bool> done{false};
  std::size_t most = 0;
  std::atomic<std::uint64_t> reads{0};
  bool monotonic = true;
  std::thread reader([&] {
    std::pair<std::uint64_t, std::uint64_t> last{0, 0};
    while (!done.load()) {
      const auto now = GetGlobalStats();
      monotonic = monotonic && now.first >= last.first && now.second >= last.second;
      last = now;
      if (TcpConnectionSniffer* t = table.load()) {
        most = std::max(most, t->ConnectionCount());
        (void)t->GetPacketStats();
        reads.fetch_add(1);
      }
      std::this_thread::yield();
    }
  });
  Options o = MaxConn(8);
  o.after_frame = [&](std::size_t i, TcpConnectionSniffer& t) {
    table.store(&t);
    // The reader is surely at work while the rest of the frames go through.
    while (i == 1000 && reads.load() == 0) std::this_thread::yield();
  };
  auto run = RunTable(std::move(frames), std::move(o));
  done.store(true);
  reader.join();
  EXPECT_TRUE(monotonic);
  EXPECT_LE(most, 8u);
  EXPECT_GT(run.table->EvictedConnections(), 0u);
  EXPECT_GT(reads.load(), 0u);
}

TEST(TcpConnectionSniffer, MaxConnOutOfRangeIsRefused) {
  for (std::int64_t bad : {std::int64_t{0}, std::int64_t{-1}, kMaxConnLimit + 1, std::int64_t{1} << 40}) {
    auto gen = std::make_unique<FakeGenerator>(std::vector<Frame>{});
    auto closed = gen->ClosedFlag();
    auto t = TcpConnectionSniffer::New(std::move(gen));
    t->SetupForTest("bad", {ServerBind()}, [] { return nullptr; });
    auto r = t->Run(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().String().find("invalid max-conn"), std::string::npos);
    EXPECT_TRUE(*closed);
  }
  EXPECT_TRUE(CheckMaxConn(4000));
  EXPECT_EQ(CapSyncModeName(CapSyncModeAsync), "async");
  EXPECT_EQ(CapSyncModeName(static_cast<CapSyncMode>(7)), "");
}

// A decoder that throws on one connection: that connection is closed and counted, the others
// and the capture go on.
TEST(TcpConnectionSniffer, DecoderFailureIsContainedToItsConnection) {
  for (CapSyncMode mode : {CapSyncModeSync, CapSyncModeAsync}) {
    auto script = [](bool, TcpReader& r) -> DecoderResponse {
      std::byte b[4];
      if (!r.Read(b).eof && b[0] == std::byte{'b'}) throw std::runtime_error("bad input");
      return DecoderDone;
    };
    Options o = WithScript(script, mode);
    // In asynchronous mode the failure happens on the worker: let it, before client 2 goes on.
    o.after_frame = [](std::size_t i, TcpConnectionSniffer& t) {
      for (int n = 0; i == 1 && n < 1000 && t.ConnectionCount() != 1; ++n) std::this_thread::sleep_for(1ms);
    };
    auto run = RunTable({F(true, 100, 5, "good", kPshAck, 1), F(true, 100, 5, "bad!", kPshAck, 2),
                         F(true, 104, 5, "more", kPshAck, 2), F(true, 104, 5, "next", kPshAck, 1)},
                        o);
    // Client 2 sent again after its failure: it is created afresh; client 1 saw both requests.
    ASSERT_EQ(run.logs.size(), 3u) << mode;
    EXPECT_EQ(std::count(run.logs[0]->begin(), run.logs[0]->end(), "REQ@0:next"), 1) << mode;
    if (mode == CapSyncModeSync) {
      EXPECT_EQ(run.table->DecoderFailures(), 1u);
    }
  }
}

// A worker that fails after its endpoint has already been taken over by a new connection
// removes only itself, not its successor.
TEST(TcpConnectionSniffer, AsyncFailureRemovesOnlyItsOwnConnection) {
  auto slow_bad = [](bool, TcpReader& r) -> DecoderResponse {
    std::byte b[4];
    if (!r.Read(b).eof && b[0] == std::byte{'b'}) {
      std::this_thread::sleep_for(100ms);
      throw std::runtime_error("bad input");
    }
    return DecoderDone;
  };
  Options o = WithScript(slow_bad, CapSyncModeAsync);
  std::size_t tracked_at_end = 0;
  o.after_frame = [&](std::size_t i, TcpConnectionSniffer& t) {
    if (i == 3) {
      std::this_thread::sleep_for(300ms);  // the first worker has failed by now
      tracked_at_end = t.ConnectionCount();
    }
  };
  auto run = RunTable({F(true, 100, 5, "bad!", kPshAck, 2), F(true, 104, 5, "", kRst, 2),
                       F(true, 200, 5, "new!", kPshAck, 2), F(true, 204, 5, "next", kPshAck, 2)},
                      o);
  EXPECT_EQ(tracked_at_end, 1u);
  EXPECT_EQ(run.events, (std::vector<ConnectionState>{ConnOpenNoSyn, ConnCloseRst, ConnOpenNoSyn}));
  ASSERT_EQ(run.logs.size(), 2u);
  EXPECT_EQ(*run.logs[1], (std::vector<std::string>{"RSP@0:<nil>", "RESET", "REQ@0:new!", "REQ@0:next", "RSP@0:<nil>", "CLEAR"}));
}

TEST(TcpConnectionSniffer, AutoModeMovesToAWorkerAtTheFirstIncompleteMessage) {
  auto run = RunTable({F(true, 100, 5, "ab", kPshAck), F(true, 102, 5, "cd", kPshAck), F(false, 5, 104, "R", kPshAck)},
                      WithScript(
                          [](bool req, TcpReader& r) {
                            return req && r.PayloadStats().readableBytes < 4 ? DecoderNeedMore : DecoderDone;
                          },
                          CapSyncModeAuto));
  ASSERT_EQ(run.logs.size(), 1u);
  EXPECT_EQ(*run.logs[0], (std::vector<std::string>{"RSP@0:<nil>", "RESET", "REQ@0:ab", "REQ@0:abcd", "RSP@0:R",
                                                    "RSP@0:<nil>", "CLEAR"}));
  EXPECT_EQ(run.table->ActiveAsyncConns(), 0);
}

// An incomplete request with no further traffic is pushed out by the worker's timer: after
// 1+2+4+8+16+32 first waits (12.6 s with the default 200 ms; 315 ms with 5 ms here).
TEST(TcpConnectionSniffer, AsyncStalledMessageIsForcedOut) {
  std::vector<std::string> early, late;
  Options o = WithScript(
      [](bool req, TcpReader& r) { return req && r.PayloadStats().readableBytes < 4 ? DecoderNeedMore : DecoderDone; },
      CapSyncModeAsync);
  std::shared_ptr<std::vector<std::string>>* first_log = nullptr;
  auto logs_seen = std::make_shared<std::vector<std::string>*>(nullptr);
  o.after_frame = [&](std::size_t, TcpConnectionSniffer&) {
    std::this_thread::sleep_for(150ms);
    early = *logs_seen ? testutil::Snapshot(**logs_seen) : std::vector<std::string>{};
    std::this_thread::sleep_for(600ms);
    late = *logs_seen ? testutil::Snapshot(**logs_seen) : std::vector<std::string>{};
  };
  (void)first_log;
  // The factory is RunTable's; find the one log through a script that remembers it.
  auto base = o.script;
  o.script = nullptr;
  TableRun run;
  {
    auto gen = std::make_unique<FakeGenerator>(std::vector<Frame>{F(true, 100, 5, "ab", kPshAck, 40000, 7)});
    FakeGenerator* g = gen.get();
    SnifferSettings settings;
    settings.syncMode = CapSyncModeAsync;
    settings.asyncFirstWait = 5ms;
    run.table = TcpConnectionSniffer::New(std::move(gen), std::move(settings));
    auto log = std::make_shared<std::vector<std::string>>();
    *logs_seen = log.get();
    run.table->SetupForTest("test0", {ServerBind()}, [log, base] { return std::make_unique<RecordingHandler>(log, base); });
    g->after_frame = [&](std::size_t i) { o.after_frame(i, *run.table); };
    ASSERT_TRUE(run.table->Run(4000));
    run.logs.push_back(log);
  }
  const std::vector<std::string> before = {"RSP@0:<nil>", "RESET", "REQ@7:ab"};
  const std::vector<std::string> forced = {"RSP@0:<nil>", "RESET", "REQ@7:ab", "REQ@7:ab", "REQ@7:<nil>"};
  EXPECT_EQ(early, before);
  EXPECT_EQ(late, forced);
  // The close at the end only tells the decoder the exchange is over.
  const std::vector<std::string> all = {"RSP@0:<nil>", "RESET", "REQ@7:ab", "REQ@7:ab", "REQ@7:<nil>", "RSP@0:<nil>", "CLEAR"};
  EXPECT_EQ(*run.logs[0], all);
}

}  // namespace
}  // namespace qs::proto::tcp::sniffer

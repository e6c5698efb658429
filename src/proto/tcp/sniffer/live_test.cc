// Live capture on the loopback device (needs root or CAP_NET_RAW): real clients talk to a local
// listener while a table captures with a composed filter.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/deferred.h"
#include "core/task.h"
#include "proto/tcp/sniffer/devices.h"
#include "proto/tcp/sniffer/testutil/testutil.h"

namespace qs::proto::tcp::sniffer {
namespace {

using namespace std::chrono_literals;
using testutil::FramingRecorder;
using testutil::StreamRecord;

// A listener on 127.0.0.1 that answers every framed message with one of `reply_len` bytes.
class EchoServer {
 public:
  explicit EchoServer(std::uint32_t reply_len) : reply_len_(reply_len) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd_, 16), 0);
    socklen_t l = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
    port_ = ntohs(a.sin_port);
    task_ = core::Go("echo-server", [this] { Serve(); });
  }
  ~EchoServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    task_.Join();
  }
  std::uint16_t port() const { return port_; }

 private:
  void Serve() {
    std::vector<core::Task> conns;
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) break;
      conns.push_back(core::Go("echo-conn", [this, c] {
        std::vector<std::uint8_t> buf;
        for (;;) {
          std::uint8_t hdr[4];
          if (!ReadAll(c, hdr, 4)) break;
          const std::uint32_t len = hdr[0] | hdr[1] << 8 | hdr[2] << 16 | static_cast<std::uint32_t>(hdr[3]) << 24;
          buf.resize(len - 4);
          if (!ReadAll(c, buf.data(), buf.size())) break;
          auto reply = Message(reply_len_);
          if (!WriteAll(c, reply.data(), reply.size())) break;
        }
        ::close(c);
      }));
    }
    for (auto& t : conns) t.Join();
  }

 public:
  static bool ReadAll(int fd, std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      ssize_t r = read(fd, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  static bool WriteAll(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      ssize_t r = write(fd, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  static std::vector<std::uint8_t> Message(std::uint32_t len) {
    len = std::max<std::uint32_t>(len, 16);
    std::vector<std::uint8_t> m(len, 'm');
    m[0] = len & 0xff, m[1] = (len >> 8) & 0xff, m[2] = (len >> 16) & 0xff, m[3] = len >> 24;
    return m;
  }

 private:
  std::uint32_t reply_len_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  core::Task task_;
};

// One client connection: `n` requests of the given size, each waiting for its reply.
void Client(std::uint16_t port, int n, std::uint32_t req_len, std::uint32_t reply_len) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::vector<std::uint8_t> reply(reply_len);
  for (int i = 0; i < n; ++i) {
    auto m = EchoServer::Message(req_len);
    ASSERT_TRUE(EchoServer::WriteAll(fd, m.data(), m.size()));
    ASSERT_TRUE(EchoServer::ReadAll(fd, reply.data(), reply.size()));
  }
  ::close(fd);
}

// The capture loop on its own task, running by the time the constructor returns; done closes
// when the loop ends.
struct RunningCapture {
  explicit RunningCapture(std::shared_ptr<TcpConnectionSniffer> t)
      : runner(core::Go("sniffer.Run.lo", [t = std::move(t), d = done] {
          EXPECT_TRUE(t->Run(4000));
          d.Close();
        })) {
    std::this_thread::sleep_for(300ms);
  }
  // Lets the last packets reach the loop for settle, stops every capture and waits for the loop
  // to end; false when it did not.
  bool StopAfter(std::chrono::milliseconds settle) {
    std::this_thread::sleep_for(settle);
    nukeAllSniffers();
    if (!done.WaitFor(10s)) return false;
    runner.Join();
    return true;
  }
  core::Signal done;
  core::Task runner;
};

TEST(LiveCapture, LoopbackClientsAreSeenWhole) {
  if (geteuid() != 0) GTEST_SKIP() << "live capture needs root";
  for (CapSyncMode mode : {CapSyncModeSync, CapSyncModeAsync}) {
    EchoServer watched(300), other(50);
    auto devs = GetCaptureDevices("lo", "127.0.0.1:" + std::to_string(watched.port()), false, true);
    ASSERT_EQ(devs.size(), 1u);
    ASSERT_TRUE(devs[0].IsLoopback);
    auto recs = std::make_shared<std::vector<std::shared_ptr<StreamRecord>>>();
    auto mu = std::make_shared<std::mutex>();
    core::Queue<ConnectionState> events(1024);
    SnifferSettings settings;
    settings.reportIncompletePayload = true;
    settings.syncMode = mode;
    settings.ConnectionEvent = events;
    auto table = NewTcpConnectionSniffer(devs[0], 4 << 20, 262144, 10, false, 0, 0, true, 0, settings, [recs, mu] {
      auto r = std::make_shared<StreamRecord>();
      std::lock_guard lk(*mu);
      recs->push_back(r);
      return std::make_unique<FramingRecorder>(r.get(), false);
    });
    ASSERT_TRUE(table) << table.error().String();
    RunningCapture run(*table);

    // Four watched connections (one with messages larger than a loopback segment) and one
    // on another port, which the filter must keep out.
    constexpr int kConns = 4, kReqs = 5;
    const std::uint32_t sizes[kConns] = {100, 2000, 150000, 40};
    std::vector<core::Task> clients;
    for (int i = 0; i < kConns; ++i) {
      clients.push_back(core::Go("client", [&, i] { Client(watched.port(), kReqs, sizes[i], 300); }));
    }
    clients.push_back(core::Go("client-other", [&] { Client(other.port(), 3, 100, 50); }));
    for (auto& c : clients) c.Join();
    ASSERT_TRUE(run.StopAfter(500ms));  // the last packets reach the loop first
    events.Close();
    std::vector<ConnectionState> ev;
    for (auto e : events) ev.push_back(e);
    EXPECT_EQ(std::count(ev.begin(), ev.end(), ConnOpenSyn), kConns) << int(mode);
    EXPECT_EQ(std::count(ev.begin(), ev.end(), ConnCloseFin), kConns) << int(mode);
    ASSERT_EQ(recs->size(), static_cast<std::size_t>(kConns)) << int(mode);
    std::vector<std::uint64_t> got, want;
    for (auto& r : *recs) {
      EXPECT_EQ(r->requestMessages, static_cast<std::uint64_t>(kReqs));
      EXPECT_EQ(r->responseMessages, static_cast<std::uint64_t>(kReqs));
      EXPECT_EQ(r->responseBytes, 300u * kReqs);
      EXPECT_EQ(r->lost, 0u);
      got.push_back(r->requestBytes);
    }
    for (auto s : sizes) want.push_back(std::uint64_t{s} * kReqs);
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << int(mode);
  }
}

// A decoder that puts what it produces deferred, as the MongoDB decoder does: every reply adds
// an item.
class DeferringRecorder final : public TcpConnectionHandler {
 public:
  DeferringRecorder(StreamRecord* rec, core::Queue<int> out, std::atomic<int>* put)
      : inner_(rec, false), out_(std::move(out)), put_(put) {}
  DecoderResponse OnRequest(Timestamp ts, TcpReader* r) override { return inner_.OnRequest(ts, r); }
  DecoderResponse OnResponse(Timestamp ts, TcpReader* r) override {
    if (r != nullptr) {
      core::PutDeferred(out_, put_->fetch_add(1));
    }
    return inner_.OnResponse(ts, r);
  }
  void OnReset() override { inner_.OnReset(); }
  void OnClear() override { inner_.OnClear(); }

 private:
  FramingRecorder inner_;
  core::Queue<int> out_;
  std::atomic<int>* put_;
};

// What the capture task (or a connection's worker) holds back reaches its queue while the
// capture has nothing more to read, not only with the next packets; and nothing held is lost
// when the capture ends.
TEST(LiveCapture, HeldItemsArriveWhileTheCaptureIsIdleAndAtItsEnd) {
  if (geteuid() != 0) GTEST_SKIP() << "live capture needs root";
  for (CapSyncMode mode : {CapSyncModeSync, CapSyncModeAsync}) {
    SCOPED_TRACE(int(mode));
    EchoServer watched(100);
    auto devs = GetCaptureDevices("lo", "127.0.0.1:" + std::to_string(watched.port()), false, true);
    ASSERT_EQ(devs.size(), 1u);
    auto recs = std::make_shared<std::vector<std::shared_ptr<StreamRecord>>>();
    auto mu = std::make_shared<std::mutex>();
    core::Queue<int> items(1000);
    auto put = std::make_shared<std::atomic<int>>(0);
    SnifferSettings settings;
    settings.syncMode = mode;
    auto table = NewTcpConnectionSniffer(devs[0], 4 << 20, 262144, 10, false, 0, 0, true, 0, settings,
                                         [recs, mu, items, put] {
                                           auto r = std::make_shared<StreamRecord>();
                                           std::lock_guard lk(*mu);
                                           recs->push_back(r);
                                           return std::make_unique<DeferringRecorder>(r.get(), items, put.get());
                                         });
    ASSERT_TRUE(table) << table.error().String();
    RunningCapture run(*table);

    // A lone exchange, then silence: its item comes without more traffic.
    Client(watched.port(), 1, 100, 100);
    auto first = items.GetFor(3s);
    ASSERT_TRUE(first.has_value()) << "a held item waited for more traffic";
    EXPECT_EQ(*first, 0);

    // Busy traffic until the end of the capture: everything held arrives, in order.
    std::vector<core::Task> clients;
    for (int i = 0; i < 3; ++i) clients.push_back(core::Go("client", [&] { Client(watched.port(), 50, 60, 100); }));
    for (auto& c : clients) c.Join();
    ASSERT_TRUE(run.StopAfter(300ms));  // the last packets reach the loop first
    items.Close();
    int n = 1;
    std::vector<int> got;
    for (int v : items) got.push_back(v);
    n += static_cast<int>(got.size());
    EXPECT_EQ(n, put->load());
    if (mode == CapSyncModeSync) {
      EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    }
    EXPECT_GE(n, 1 + 3 * 50);
  }
}

}  // namespace
}  // namespace qs::proto::tcp::sniffer

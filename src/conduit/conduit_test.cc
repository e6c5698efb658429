#include "conduit/conduit.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "core/task.h"

namespace qs::conduit {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A listening socket at a fresh path; removed with the directory.
class Listener {
 public:
  explicit Listener(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto a = ResolveAddress(path);
    EXPECT_TRUE(a);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&*a), sizeof(*a)), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
  }
  ~Listener() { ::close(fd_); }
  int Accept() const { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

 private:
  int fd_ = -1;
};

class ConduitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qs-conduit-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / "ipc").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  std::string path_;
};

TEST_F(ConduitTest, AddressMustFit) {
  EXPECT_TRUE(ResolveAddress(path_));
  const std::string too_long = "/tmp/" + std::string(sizeof(sockaddr_un{}.sun_path), 'x');
  auto r = ResolveAddress(too_long);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().String().find("longer than"), std::string::npos);
  auto d = DialTimeout(too_long, 100ms);
  ASSERT_FALSE(d);
  EXPECT_FALSE(d.error().timeout);
}

// Nothing there: the dial keeps trying until its deadline and then says so.
TEST_F(ConduitTest, DialTimesOutWhileNobodyListens) {
  for (bool stale_file : {false, true}) {
    if (stale_file) {
      Listener gone(path_);  // leaves the socket file behind: ECONNREFUSED from now on
    }
    const auto t0 = std::chrono::steady_clock::now();
    auto d = DialTimeout(path_, 100ms);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(d);
    EXPECT_TRUE(d.error().timeout);
    EXPECT_EQ(d.error().String(), "Timed out waiting for pipe '" + path_ + "' to come available");
    EXPECT_GE(took, 95ms);
    EXPECT_LT(took, 400ms);
  }
}

TEST_F(ConduitTest, DialWaitsForAListenerThatComesUp) {
  std::unique_ptr<Listener> l;
  auto t = core::Go("late listener", [&] {
    std::this_thread::sleep_for(80ms);
    l = std::make_unique<Listener>(path_);
  });
  auto d = DialTimeout(path_, 1s);
  t.Join();
  ASSERT_TRUE(d) << d.error().String();
  EXPECT_EQ((*d)->RemoteAddr(), "pipe:" + path_);
}

// Close from another task ends a blocked read; the peer's close is the end of the stream; a
// write to a peer that went away is an error, not SIGPIPE.
TEST_F(ConduitTest, EndOfStreamAndClose) {
  Listener l(path_);
  auto d = DialTimeout(path_, 1s);
  ASSERT_TRUE(d);
  const int peer = l.Accept();
  ASSERT_GE(peer, 0);
  ASSERT_EQ(::write(peer, "abc", 3), 3);
  char buf[16];
  auto r = (*d)->Read(buf, sizeof(buf));
  ASSERT_TRUE(r);
  EXPECT_EQ(std::string(buf, *r), "abc");
  auto conn = *d;
  auto reader = core::Go("reader", [conn, &r, &buf] { r = conn->Read(buf, sizeof(buf)); });
  std::this_thread::sleep_for(50ms);
  conn->Close();
  reader.Join();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0u);
  EXPECT_EQ(conn->BytesIn(), 3u);

  auto d2 = DialTimeout(path_, 1s);
  ASSERT_TRUE(d2);
  const int peer2 = l.Accept();
  ::close(peer2);
  EXPECT_EQ(*(*d2)->Read(buf, sizeof(buf)), 0u);
  std::expected<void, core::Error> w;
  for (int i = 0; i < 10 && (w = (*d2)->WriteAll(std::string(4096, 'x'))); ++i) {
  }
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().IsEof());
  ::close(peer);
}

}  // namespace
}  // namespace qs::conduit

#include "core/aggregator/client.h"

#include <gtest/gtest.h>

#include "aggregator_standin/standin.h"
#include "core/panic.h"

namespace qs::core::aggregator {
namespace {

using namespace std::chrono_literals;
namespace standin = tools::aggregator_standin;

std::span<const std::byte> AsBytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

TEST(ClientTest, LocalStreamSocketsAreNotSupported) {
  for (auto [network, address] : {std::pair{"unix", "/tmp/x.sock"}, std::pair{"auto", "/var/run/quillstream/ipc.gob"},
                                  std::pair{"unix", "relative"}}) {
    auto c = NewClient(network, address);
    ASSERT_FALSE(c.has_value()) << network << " " << address;
    EXPECT_EQ(c.error().String(), "socket type not supported by OS");
  }
}

TEST(ClientTest, UnknownNetworkIsAProgrammingError) {
  try {
    (void)NewClient("tcp", "127.0.0.1:1");
    FAIL() << "no panic";
  } catch (const Panic& p) {
    EXPECT_EQ(p.Message(), "unsupported network type: tcp");
  }
}

TEST(ClientTest, UdpClientSendsOneDatagramPerWrite) {
  auto l = standin::Listener::Open();
  ASSERT_TRUE(l.has_value()) << l.error();
  for (const char* network : {"udp", "udp4", "auto"}) {
    SCOPED_TRACE(network);
    auto c = NewClient(network, l->Address());
    ASSERT_TRUE(c.has_value()) << c.error().String();
    EXPECT_TRUE((*c)->IsPacketOriented());
    EXPECT_EQ((*c)->Addr(), l->Address());
    EXPECT_EQ((*c)->Write(AsBytes("hello")), 5u);
    EXPECT_EQ((*c)->Write({}), 0u);  // the address chooser's probe: an empty datagram
    (*c)->Reset();
    EXPECT_EQ((*c)->Write(AsBytes("again")), 5u);
    auto d1 = l->Receive(2000ms);
    auto d2 = l->Receive(2000ms);
    auto d3 = l->Receive(2000ms);
    ASSERT_TRUE(d1 && d2 && d3);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d1->data()), d1->size()), "hello");
    EXPECT_TRUE(d2->empty());
    EXPECT_EQ(d3->size(), 5u);
    (*c)->Close();
    EXPECT_FALSE((*c)->Write(AsBytes("x")).has_value());
  }
}

TEST(ClientTest, AddrIsTheResolvedDestination) {
  auto l = standin::Listener::Open();
  ASSERT_TRUE(l.has_value());
  auto c = NewClient("udp4", "localhost:" + std::to_string(l->Port()));
  ASSERT_TRUE(c.has_value()) << c.error().String();
  EXPECT_EQ((*c)->Addr(), l->Address());
}

TEST(ClientTest, BadAddressesAreErrors) {
  for (const char* address : {"127.0.0.1", "::1:80", "[::1:80", "127.0.0.1:notaport", "[::1]:80x"}) {
    auto c = NewClient("udp4", address);
    EXPECT_FALSE(c.has_value()) << address;
  }
  auto c = NewClient("udp", "127.0.0.1");
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().String(), "address 127.0.0.1: missing port in address");
}

// The caller that walks the list of aggregator addresses skips an address at once when its socket
// type is unsupported and retries any other failure; it tells them apart by kind alone.
TEST(ClientTest, UnsupportedSocketTypeHasItsOwnKind) {
  auto unix_socket = NewClient("auto", "/var/run/quillstream/ipc.gob");
  ASSERT_FALSE(unix_socket.has_value());
  EXPECT_EQ(unix_socket.error().kind(), Error::Kind::kUnsupported);
  auto bad_address = NewClient("udp", "127.0.0.1");
  ASSERT_FALSE(bad_address.has_value());
  EXPECT_EQ(bad_address.error().kind(), Error::Kind::kGeneric);
}

TEST(ClientTest, DummyClientCollectsWritesAsLines) {
  auto c = NewClient("udp", kDummyAddress);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ((*c)->Addr(), "dummy");
  EXPECT_TRUE((*c)->IsPacketOriented());
  (void)(*c)->Write(AsBytes("a 1 c"));
  (void)(*c)->Write(AsBytes("b 2 c\n"));
  EXPECT_EQ(DummyBuffer(), "a 1 c\nb 2 c\n");
  // A new dummy client starts with an empty buffer.
  auto again = NewClient("auto", kDummyAddress);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(DummyBuffer(), "");
}

}  // namespace
}  // namespace qs::core::aggregator

/*
 * Checks the header parser on fixed lines, then runs real exchanges against the server that
 * tools::ApiStandin runs. That server records each request it receives and answers by rules given
 * to SetRules. The fixture's Transport names the server's CA file and a 10 s timeout; tests that
 * expect certificate failures pass other transports.
 */
#include "httpx/httpx.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <string>

#include "api_standin.h"

namespace qs::httpx {
namespace {

using namespace std::chrono_literals;

// Covers a server reason with trailing spaces, a missing reason filled in by ReasonPhrase, and a
// code with no standard phrase.
TEST(ParseHeaderLineTest, StatusLinesAndHeaders) {
  const struct {
    const char* line;
    const char* status;
  } statuses[] = {
      {"HTTP/1.1 200 OK\r\n", "200 OK"},
      {"HTTP/1.1 404 Gone Fishing  \r\n", "404 Gone Fishing"},
      {"HTTP/1.1 503\r\n", "503 Service Unavailable"},
      {"HTTP/2 299\r\n", "299"},
  };
  for (const auto& c : statuses) {
    Response r;
    ParseHeaderLine(c.line, r);
    EXPECT_TRUE(r.saw_status) << c.line;
    EXPECT_EQ(r.status, c.status) << c.line;
  }

  // X-Early is gone at the end because the second status line clears the headers seen after "100
  // Continue".
  Response r;
  ParseHeaderLine("HTTP/1.1 100 Continue\r\n", r);
  ParseHeaderLine("X-Early: 1\r\n", r);
  ParseHeaderLine("HTTP/1.1 201 Created\r\n", r);  // the final response starts over
  ParseHeaderLine("Content-Type:  application/json \t\r\n", r);
  ParseHeaderLine("X-Amzn-RequestId:abc\r\n", r);
  ParseHeaderLine("x-amzn-requestid: def\r\n", r);  // the last value wins
  ParseHeaderLine("no colon here\r\n", r);
  ParseHeaderLine("\r\n", r);
  EXPECT_EQ(r.status, "201 Created");
  EXPECT_EQ(r.headers, (std::map<std::string, std::string>{{"content-type", "application/json"},
                                                          {"x-amzn-requestid", "def"}}));
}

class ExchangeTest : public ::testing::Test {
 protected:
  tools::ApiStandin api_;
  Transport Trusting() const {
    Transport t;
    t.ca_file = api_.CaFile();
    t.timeout = 10s;
    return t;
  }
};

// Trusted roots come from the transport: the stand-in's own CA is trusted only when named, or
// when certificate checks are off.
TEST_F(ExchangeTest, TrustedRootsComeFromTheTransport) {
  Request req;
  req.url = api_.BaseURI() + "/v2/ping";
  Outcome ok = Exchange(req, Trusting());
  EXPECT_EQ(ok.failure, Failure::kNone) << ok.error;
  EXPECT_EQ(ok.response.code, 200);
  EXPECT_EQ(ok.response.status, "200 OK");
  EXPECT_EQ(ok.response.headers["content-type"], "application/json");

  // Naming a CA file that does not exist ends in kOther, so the named file really replaces any
  // other roots.
  Transport system;
  system.ca_file = "/nonexistent-roots.pem";
  Outcome untrusted = Exchange(req, system);
  EXPECT_EQ(untrusted.failure, Failure::kOther);
  EXPECT_FALSE(untrusted.error.empty());

  // No CA named and checks off: the server's own certificate is accepted anyway.
  Transport skip;
  skip.skip_certs = true;
  EXPECT_EQ(Exchange(req, skip).failure, Failure::kNone);
}

// Bodies go out whole, streamed, or empty (an empty one is sent as zero bytes, never read from
// elsewhere); the answer's body reaches the sink; a session's reused handles start clean.
TEST_F(ExchangeTest, BodiesBothWaysOverOneSession) {
  // The rule answers /v2/answer with 202 and a JSON body, which the PUT's sink must collect.
  api_.SetRules(R"([{"path": "/v2/answer$", "status": 202, "body": "{\"x\": 1}"}])");
  Session session;
  std::string got;
  Request put;
  put.method = "PUT";
  put.url = api_.BaseURI() + "/v2/answer";
  put.headers = {{"Content-Type", "text/plain"}, {"X-Test", "whole"}};
  put.body = std::string_view("hello");
  put.sink = [&](std::string_view chunk) {
    got.append(chunk);
    return true;
  };
  Outcome a = session.Do(put, Trusting());
  EXPECT_EQ(a.failure, Failure::kNone) << a.error;
  EXPECT_EQ(a.response.status, "202 Accepted");
  EXPECT_EQ(got, "{\"x\": 1}");

  Request streamed;
  streamed.method = "POST";
  streamed.url = api_.BaseURI() + "/v2/streamed";
  int pieces = 0;
  // Writes one byte per call and returns 0 on the third call, so the streamed body is "ab".
  streamed.source = [&](std::span<char> buf) -> std::optional<std::size_t> {
    if (pieces == 2) return 0;
    buf[0] = pieces++ == 0 ? 'a' : 'b';
    return 1;
  };
  EXPECT_EQ(session.Do(streamed, Trusting()).failure, Failure::kNone);

  Request empty;
  empty.method = "POST";
  empty.url = api_.BaseURI() + "/v2/empty";
  EXPECT_EQ(session.Do(empty, Trusting()).failure, Failure::kNone);

  // Three requests in order; the second lacks X-Test, which shows the reused handle kept none of
  // the first request's headers.
  const auto reqs = api_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0]["method"], "PUT");
  EXPECT_EQ(reqs[0]["body"], "hello");
  EXPECT_EQ(reqs[0]["headers"]["X-Test"], "whole");
  EXPECT_FALSE(reqs[0]["headers"].contains("Expect"));
  EXPECT_EQ(reqs[1]["method"], "POST");
  EXPECT_EQ(reqs[1]["body"], "ab");
  EXPECT_FALSE(reqs[1]["headers"].contains("X-Test"));
  EXPECT_EQ(reqs[2]["body"], "");
  // wire_len counts the body bytes that actually arrived, here none.
  EXPECT_EQ(reqs[2]["wire_len"], 0);
}

TEST_F(ExchangeTest, FailuresHaveKinds) {
  // The rule holds the answer past the 300 ms timeout set below, so libcurl gives up with a
  // timeout.
  api_.SetRules(R"([{"path": "/v2/slow$", "delay": 3}])");
  Request slow;
  slow.url = api_.BaseURI() + "/v2/slow";
  Transport t = Trusting();
  t.timeout = 300ms;
  EXPECT_EQ(Exchange(slow, t).failure, Failure::kTimeout);

  // A port nobody listens on: bound and closed again.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  Request refused;
  refused.url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
  // Plain http needs no roots, so an empty Transport is enough; nothing listens on the closed
  // port, so the connect is refused.
  Outcome r = Exchange(refused, Transport{});
  EXPECT_EQ(r.failure, Failure::kConnect) << r.error;
  EXPECT_FALSE(r.response.saw_status);

  Request aborted;
  aborted.url = api_.BaseURI() + "/v2/answer";
  // The rule is set before the exchange; its body reaches the sink, which refuses the first piece.
  api_.SetRules(R"([{"path": "/v2/answer$", "body": "0123456789"}])");
  aborted.sink = [](std::string_view) { return false; };
  Outcome stopped = Exchange(aborted, Trusting());
  EXPECT_EQ(stopped.failure, Failure::kOther);
  EXPECT_EQ(stopped.response.code, 200);  // what arrived before the sink said no
}

}  // namespace
}  // namespace qs::httpx

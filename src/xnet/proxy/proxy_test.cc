#include "xnet/proxy/proxy.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>

namespace qs::xnet::proxy {
namespace {

using Bytes = std::string;

Getenv Env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

// A forward dialer that hands out one end of a socket pair whose other end already holds the
// proxy's scripted answers, and remembers where it was asked to go.
class ScriptedForward final : public Dialer {
 public:
  explicit ScriptedForward(Bytes replies) : replies_(std::move(replies)) {}
  ~ScriptedForward() override {
    if (peer_ >= 0) ::close(peer_);
  }
  std::expected<int, Error> Dial(std::string_view, std::string_view address) const override {
    dialled_ = std::string(address);
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return std::unexpected(Error("socketpair"));
    (void)::write(sv[1], replies_.data(), replies_.size());
    ::shutdown(sv[1], SHUT_WR);  // after the script, the proxy says nothing more
    peer_ = sv[1];
    return sv[0];
  }
  // What the client wrote to the proxy.
  Bytes Sent() const {
    Bytes out;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(peer_, buf, sizeof buf, MSG_DONTWAIT)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  const std::string& Dialled() const { return dialled_; }

 private:
  Bytes replies_;
  mutable int peer_ = -1;
  mutable std::string dialled_;
};

TEST(ProxyURLTest, ParseAndRedact) {
  struct Case {
    std::string text;
    std::string scheme, user, password, host, redacted;
  } cases[] = {
      {"socks5://alice:s3cret@proxy", "socks5", "alice", "s3cret", "proxy", "socks5://proxy"},
      {"http://bob:pw@10.0.0.1:3128/", "http", "bob", "pw", "10.0.0.1:3128", "http://10.0.0.1:3128/"},
      {"HTTPS://[::1]:8443", "https", "", "", "[::1]:8443", "https://[::1]:8443"},
      {"socks://only-user@p:1085", "socks", "only-user", "", "p:1085", "socks://p:1085"},
      {"ftp://files", "ftp", "", "", "files", "ftp://files"},
  };
  for (const Case& c : cases) {
    auto u = ParseURL(c.text);
    ASSERT_TRUE(u) << c.text << ": " << u.error().String();
    EXPECT_EQ(u->scheme, c.scheme) << c.text;
    EXPECT_EQ(u->user, c.user) << c.text;
    EXPECT_EQ(u->password, c.password) << c.text;
    EXPECT_EQ(u->host, c.host) << c.text;
    EXPECT_EQ(u->Redacted(), c.redacted) << c.text;
    EXPECT_EQ(Redact(c.text).find(c.password.empty() ? "\x01" : c.password), std::string::npos) << c.text;
  }
  // Errors never carry the password.
  for (const char* bad : {"http://u:hunter2@host:port", "http://u:hunter2@ho st", "://u:hunter2@h", "1http://u:hunter2@h",
                          "http://u:hun/hunter2@h", "http://u:hunter2#x@h:1", "http://u:hunter2@h:1\x01"}) {
    auto u = ParseURL(bad);
    ASSERT_FALSE(u) << bad;
    EXPECT_EQ(u.error().String().find("hunter2"), std::string::npos) << u.error().String();
  }
}

TEST(ProxyFromURLTest, DialersAndErrors) {
  struct Case {
    std::string url;
    std::string addr;  // of the SOCKS5 dialer, or
    std::string error;
  } cases[] = {
      {"socks5://u:p@proxy", "proxy:1080", ""},
      {"socks://proxy:1085", "proxy:1085", ""},
      {"socks5://[::1]", "[::1]:1080", ""},
      {"socks5://proxy:0", "", "proxy: invalid port in proxy:0"},
      {"socks5://proxy:65536", "", "proxy: invalid port in proxy:65536"},
      {"socks5:opaque", "", "proxy: invalid URL"},
      {"http://proxy:3128", "", "proxy: unknown scheme: http"},
  };
  for (const Case& c : cases) {
    auto u = ParseURL(c.url);
    ASSERT_TRUE(u) << c.url;
    auto d = FromURL(*u, DirectDialer());
    if (!c.error.empty()) {
      ASSERT_FALSE(d) << c.url;
      EXPECT_EQ(d.error().String(), c.error);
      continue;
    }
    ASSERT_TRUE(d) << c.url << ": " << d.error().String();
    const auto* s = dynamic_cast<const Socks5*>(d->get());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Addr(), c.addr);
  }
}

// A SOCKS5 proxy URL with a user name and password but no port dials the proxy at 1080 and
// offers user name/password authentication, then sends them and the destination by name.
TEST(Socks5Test, DialsPort1080AndOffersPasswordAuthentication) {
  const Bytes replies = Bytes("\x05\x02", 2) + Bytes("\x01\x00", 2) + Bytes("\x05\x00\x00\x01\x7f\x00\x00\x01\x01\xbb", 10);
  auto forward = std::make_shared<ScriptedForward>(replies);
  auto d = FromURL(*ParseURL("socks5://alice:s3cret@proxy"), forward);
  ASSERT_TRUE(d);
  auto fd = (*d)->Dial("tcp", "api.example.com:443");
  ASSERT_TRUE(fd) << fd.error().String();
  ::close(*fd);
  EXPECT_EQ(forward->Dialled(), "proxy:1080");
  const Bytes want = Bytes("\x05\x02\x00\x02", 4) + Bytes("\x01\x05", 2) + "alice" + Bytes("\x06", 1) + "s3cret" +
                     Bytes("\x05\x01\x00\x03\x0f", 5) + "api.example.com" + Bytes("\x01\xbb", 2);
  EXPECT_EQ(forward->Sent(), want);
}

TEST(Socks5Test, ProxyAnswersAndTheirErrors) {
  const Bytes ok_greeting("\x05\x00", 2);
  const Bytes ok_reply("\x05\x00\x00\x01\x7f\x00\x00\x01\x01\xbb", 10);
  struct Case {
    std::string name;
    std::string network, address, user;
    Bytes replies;
    std::string error;  // empty: connected
    Bytes request = {};  // the connect request, when checked
  } cases[] = {
      {"method 255", "tcp", "h:443", "", Bytes("\x05\xff", 2), "proxy: SOCKS5 proxy at proxy:1080 requires authentication"},
      {"version 4", "tcp", "h:443", "", Bytes("\x04\x00", 2), "proxy: SOCKS5 proxy at proxy:1080 has unexpected version 4"},
      {"greeting cut", "tcp", "h:443", "", Bytes("\x05", 1),
       "proxy: failed to read greeting from SOCKS5 proxy at proxy:1080: unexpected EOF"},
      {"silent", "tcp", "h:443", "", "", "proxy: failed to read greeting from SOCKS5 proxy at proxy:1080: EOF"},
      {"password refused", "tcp", "h:443", "u", Bytes("\x05\x02\x01\x01", 4),
       "proxy: SOCKS5 proxy at proxy:1080 rejected username/password"},
      {"auth reply missing", "tcp", "h:443", "u", Bytes("\x05\x02", 2),
       "proxy: failed to read authentication reply from SOCKS5 proxy at proxy:1080: EOF"},
      {"refused", "tcp", "h:443", "", ok_greeting + Bytes("\x05\x05\x00\x01", 4),
       "proxy: SOCKS5 proxy at proxy:1080 failed to connect: connection refused"},
      {"code 9", "tcp", "h:443", "", ok_greeting + Bytes("\x05\x09\x00\x01", 4),
       "proxy: SOCKS5 proxy at proxy:1080 failed to connect: unknown error"},
      {"address type 7", "tcp", "h:443", "", ok_greeting + Bytes("\x05\x00\x00\x07", 4),
       "proxy: got unknown address type 7 from SOCKS5 proxy at proxy:1080"},
      {"connect reply cut", "tcp", "h:443", "", ok_greeting + Bytes("\x05\x00", 2),
       "proxy: failed to read connect reply from SOCKS5 proxy at proxy:1080: unexpected EOF"},
      {"domain length missing", "tcp", "h:443", "", ok_greeting + Bytes("\x05\x00\x00\x03", 4),
       "proxy: failed to read domain length from SOCKS5 proxy at proxy:1080: EOF"},
      {"address cut", "tcp", "h:443", "", ok_greeting + Bytes("\x05\x00\x00\x04\x00", 5),
       "proxy: failed to read address from SOCKS5 proxy at proxy:1080: unexpected EOF"},
      {"port missing", "tcp", "h:443", "", ok_greeting + Bytes("\x05\x00\x00\x01\x7f\x00\x00\x01", 8),
       "proxy: failed to read port from SOCKS5 proxy at proxy:1080: EOF"},
      {"udp", "udp", "h:53", "", ok_greeting, "proxy: no support for SOCKS5 proxy connections of type udp"},
      {"port text", "tcp", "h:https", "", ok_greeting, "proxy: failed to parse port number: https"},
      {"port 0", "tcp", "h:0", "", ok_greeting, "proxy: port number out of range: 0"},
      {"port 70000", "tcp", "h:70000", "", ok_greeting, "proxy: port number out of range: 70000"},
      {"name too long", "tcp", std::string(256, 'a') + ":443", "", ok_greeting,
       "proxy: destination hostname too long: " + std::string(256, 'a')},
      {"ipv4", "tcp", "10.1.2.3:27017", "", ok_greeting + ok_reply, "",
       Bytes("\x05\x01\x00\x01\x0a\x01\x02\x03\x69\x89", 10)},
      {"ipv4-mapped", "tcp6", "[::ffff:10.1.2.3]:443", "", ok_greeting + ok_reply, "",
       Bytes("\x05\x01\x00\x01\x0a\x01\x02\x03\x01\xbb", 10)},
      {"ipv6", "tcp", "[2001:db8::1]:443", "", ok_greeting + ok_reply, "",
       Bytes("\x05\x01\x00\x04\x20\x01\x0d\xb8", 8) + Bytes(11, '\0') + Bytes("\x01\x01\xbb", 3)},
      {"bound by name", "tcp", "h:443", "", ok_greeting + Bytes("\x05\x00\x00\x03\x02hi\x01\xbb", 9), "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto forward = std::make_shared<ScriptedForward>(c.replies);
    Socks5 s("proxy:1080", c.user, c.user.empty() ? "" : "pw", forward);
    auto fd = s.Dial(c.network, c.address);
    if (!c.error.empty()) {
      ASSERT_FALSE(fd);
      EXPECT_EQ(fd.error().String(), c.error);
      continue;
    }
    ASSERT_TRUE(fd) << fd.error().String();
    ::close(*fd);
    if (!c.request.empty()) {
      EXPECT_EQ(forward->Sent(), Bytes("\x05\x01\x00", 3) + c.request);
    }
  }
}

// "auto" with ALL_PROXY proxy:1085 and NO_PROXY "*.example.com, 10.0.0.0/8": the zone's names
// and the range go direct, everything else through the SOCKS5 proxy at proxy:1085.
TEST(ProxyEnvironmentTest, SocksFromTheEnvironmentWithExceptions) {
  auto d = FromEnvironment(Env({{"ALL_PROXY", "proxy:1085"}, {"NO_PROXY", "*.example.com, 10.0.0.0/8"}}));
  ASSERT_FALSE(d->IsDirect());
  struct Case {
    std::string host;
    bool direct;
  } cases[] = {{"api.example.com", true}, {"example.com", true},     {"10.1.2.3", true},
               {"API.Example.COM", true}, {"example.org", false},    {"notexample.com", false},
               {"11.0.0.1", false},       {"api.example.org", false}, {"2001:db8::1", false}};
  for (const Case& c : cases) {
    const Dialer& chosen = d->For(c.host);
    EXPECT_EQ(chosen.IsDirect(), c.direct) << c.host;
    if (!c.direct) {
      const auto* s = dynamic_cast<const Socks5*>(&chosen);
      ASSERT_NE(s, nullptr) << c.host;
      EXPECT_EQ(s->Addr(), "proxy:1085");
    }
  }

  // The order of the variables; one that gives no dialer is skipped.
  struct Vars {
    std::map<std::string, std::string> env;
    std::string addr;  // empty: direct
  } vars[] = {
      {{}, ""},
      {{{"SOCKS_SERVER", "s:1"}, {"ALL_PROXY", "a:2"}, {"all_proxy", "l:3"}}, "s:1"},
      {{{"ALL_PROXY", "a:2"}, {"all_proxy", "l:3"}}, "a:2"},
      {{{"all_proxy", "socks5://l"}}, "l:1080"},
      {{{"SOCKS_SERVER", "http://s:1"}, {"ALL_PROXY", "a:99999"}, {"all_proxy", "l:3"}}, "l:3"},
      {{{"ALL_PROXY", "http://a:3128"}}, ""},
  };
  for (const Vars& v : vars) {
    auto dialer = FromEnvironment(Env(v.env));
    if (v.addr.empty()) {
      EXPECT_TRUE(dialer->IsDirect());
      continue;
    }
    const auto* s = dynamic_cast<const Socks5*>(dialer.get());
    ASSERT_NE(s, nullptr) << v.addr;
    EXPECT_EQ(s->Addr(), v.addr);
  }
}

TEST(ProxyPerHostTest, AddFromStringEntries) {
  PerHost p(nullptr, nullptr);
  p.AddFromString(" 192.168.0.0/16 ,, 10.9.9.9, ::1, fd00::/8, *.corp.example., host.local., nonsense/99, 1.2.3.4/40 ");
  struct Case {
    std::string host;
    bool bypass;
  } cases[] = {
      {"192.168.44.1", true},    {"192.169.0.1", false},     {"10.9.9.9", true},        {"10.9.9.8", false},
      {"::1", true},             {"fd12::5", true},          {"fe80::1", false},        {"a.corp.example", true},
      {"corp.example", true},    {"xcorp.example", false},   {"host.local", true},      {"a.host.local", false},
      {"1.2.3.4", false},        {"::ffff:192.168.1.1", true},
  };
  for (const Case& c : cases) EXPECT_EQ(p.Bypasses(c.host), c.bypass) << c.host;
}

TEST(ProxyEnvironmentTest, HttpProxiesFromTheEnvironment) {
  const auto proxies = EnvironmentProxies::From(Env({{"HTTPS_PROXY", "secure:3129"},
                                                     {"http_proxy", "http://plain:3128"},
                                                     {"no_proxy", "internal.example, .svc, 10.0.0.0/8, [::1], db:27017"}}));
  struct Case {
    std::string scheme, host, proxy;
  } cases[] = {
      {"https", "api.example.com", "http://secure:3129"},
      {"http", "api.example.com", "http://plain:3128"},
      {"https", "internal.example", ""},
      {"https", "a.internal.example", ""},
      {"https", "x.svc", ""},
      {"https", "svc", "http://secure:3129"},
      {"https", "10.4.4.4", ""},
      {"https", "::1", ""},
      {"https", "db", ""},
      {"ftp", "api.example.com", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(proxies.For(c.scheme, c.host), c.proxy) << c.scheme << " " << c.host;

  EXPECT_EQ(EnvironmentProxies::From(Env({{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "*"}})).For("https", "a"), "");
  EXPECT_EQ(EnvironmentProxies::From(Env({{"https_proxy", "p:1"}})).For("https", "a"), "http://p:1");
}

}  // namespace
}  // namespace qs::xnet::proxy

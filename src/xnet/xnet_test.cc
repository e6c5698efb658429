#include "xnet/xnet.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <map>
#include <sstream>

#include "api_standin.h"
#include "apiclient/client.h"
#include "httpx/httpx.h"
#include "log/log.h"
#include "proxy_standin.h"

namespace qs::xnet {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using nlohmann::json;

proxy::Getenv Env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(NetSetupTest, ProxyURIErrorsAndRoutes) {
  struct Case {
    std::string uri;
    std::string error;
  } errors[] = {
      {"ftp://files.example", "unknown scheme ftp"},
      {"localhost:3128", "unknown scheme localhost"},
      {"socks5://proxy:0", "proxy: invalid port in proxy:0"},
      {"socks5:nohost", "proxy: invalid URL"},
  };
  for (const Case& c : errors) {
    auto r = NetSetupWith(c.uri, false, false, Env({}));
    ASSERT_FALSE(r) << c.uri;
    EXPECT_EQ(r.error().String(), c.error);
  }
  auto bad = NetSetupWith("http://user:hunter2@proxy:port", false, false, Env({}));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().String(), Not(HasSubstr("hunter2")));

  // An http proxy takes every request but those to link-local addresses.
  ASSERT_TRUE(NetSetupWith("http://user:pw@proxy.example:3128", false, false, Env({})));
  auto d = httpx::GetDefaults();
  ASSERT_TRUE(d.route);
  EXPECT_EQ(d.route("https", "api.example.com").proxy, "http://user:pw@proxy.example:3128");
  EXPECT_EQ(d.route("http", "169.254.169.254").proxy, "");
  EXPECT_FALSE(d.route("http", "169.254.169.254").connect);
  EXPECT_EQ(d.connect_timeout, std::chrono::seconds(30));
  EXPECT_EQ(d.timeout, std::chrono::seconds(60));
  EXPECT_EQ(d.max_idle, std::chrono::seconds(180));
  EXPECT_FALSE(d.roots);

  // "auto" with a SOCKS proxy in the environment: its exceptions go straight to the host.
  ASSERT_TRUE(NetSetupWith("auto", true, false, Env({{"ALL_PROXY", "proxy:1085"}, {"NO_PROXY", "*.example.com"}})));
  d = httpx::GetDefaults();
  EXPECT_FALSE(d.route("https", "api.example.com").connect);
  EXPECT_TRUE(d.route("https", "api.example.org").connect);
  ASSERT_TRUE(d.roots);
  EXPECT_EQ(d.roots.get(), BuiltinRoots().get());

  // No proxy: every request straight to its host, whatever the environment says.
  ASSERT_TRUE(NetSetupWith("", false, false, Env({})));
  d = httpx::GetDefaults();
  ASSERT_TRUE(d.route);
  EXPECT_EQ(d.route("https", "api.example.com").proxy, "");
  EXPECT_FALSE(d.route("https", "api.example.com").connect);
}

TEST(NetSetupTest, BuiltinRootsAreTheSystemBundleOfTheBuild) {
  std::ifstream in("/etc/ssl/certs/ca-certificates.crt");
  std::stringstream ss;
  ss << in.rdbuf();
  ASSERT_FALSE(ss.str().empty());
  EXPECT_EQ(*BuiltinRoots(), ss.str());
}

// Check-in against the API stand-in, straight and through proxies on loopback.
class ProxiedApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("SSL_CERT_FILE", api_.CaFile().c_str(), 1);
    apiclient::SetBaseURI(api_.BaseURI());
    FreshClient();
  }
  // A client of its own per route: kept-alive connections are matched by host, not by the way
  // they were made, and a process has one route per host anyway.
  void FreshClient() {
    client_ = apiclient::NewClient("token-1");
    client_->SetTimeout(std::chrono::seconds(10));
  }
  void TearDown() override {
    unsetenv("SSL_CERT_FILE");
    (void)NetSetup("", false, false);
  }

  std::expected<apiclient::ApiResponse, core::Error> CheckIn() {
    return client_->Agents.CheckIn(7, "qs-durid-odido", apiclient::AgentStatus{});
  }
  size_t CheckInsReceived() const {
    size_t n = 0;
    for (const json& r : api_.Requests()) n += r["path"] == "/api/v2/hosts/7/agents/qs-durid-odido/checkin";
    return n;
  }
  std::string Target() const { return "localhost:" + std::to_string(api_.Port()); }

  tools::ApiStandin api_;
  std::shared_ptr<apiclient::Client> client_;
};

TEST_F(ProxiedApiTest, CheckInThroughEachProxyExplicitAndFromTheEnvironment) {
  tools::ProxyStandin connect({.kind = "connect", .user = "webuser", .password = "web-pw-7781"});
  tools::ProxyStandin socks({.kind = "socks5", .user = "sockuser", .password = "sock-pw-4417"});
  tools::ProxyStandin socks_open({.kind = "socks5", .user = "", .password = "", .refuse = false});
  const std::string connect_url = "http://webuser:web-pw-7781@" + connect.Address();
  const std::string socks_url = "socks5://sockuser:sock-pw-4417@" + socks.Address();

  struct Case {
    std::string name;
    std::string uri;
    std::map<std::string, std::string> env;
    const tools::ProxyStandin* via;  // nullptr: straight to the API
    std::string user;
  } cases[] = {
      {"explicit CONNECT", connect_url, {}, &connect, "webuser"},
      {"explicit SOCKS5", socks_url, {}, &socks, "sockuser"},
      {"socks scheme, no user", "socks://" + socks_open.Address(), {}, &socks_open, ""},
      {"ALL_PROXY", "auto", {{"ALL_PROXY", socks_url}}, &socks, "sockuser"},
      {"SOCKS_SERVER without scheme", "auto", {{"SOCKS_SERVER", socks_open.Address()}}, &socks_open, ""},
      {"HTTPS_PROXY", "auto", {{"HTTPS_PROXY", connect_url}}, &connect, "webuser"},
      {"HTTPS_PROXY naming a SOCKS5 proxy", "auto", {{"HTTPS_PROXY", socks_url}}, &socks, "sockuser"},
      {"ALL_PROXY with NO_PROXY", "auto", {{"ALL_PROXY", socks_url}, {"NO_PROXY", "localhost"}}, nullptr, ""},
      {"HTTPS_PROXY with NO_PROXY", "auto", {{"HTTPS_PROXY", connect_url}, {"no_proxy", "example.com,localhost"}},
       nullptr, ""},
      {"HTTP_PROXY is not for https", "auto", {{"HTTP_PROXY", connect_url}}, nullptr, ""},
      {"none", "", {{"HTTPS_PROXY", connect_url}, {"ALL_PROXY", socks_url}}, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(NetSetupWith(c.uri, false, false, Env(c.env)));
    FreshClient();
    const size_t before_api = CheckInsReceived();
    const size_t before[] = {connect.Connections().size(), socks.Connections().size(),
                             socks_open.Connections().size()};
    auto r = CheckIn();
    ASSERT_TRUE(r) << r.error().String();
    EXPECT_EQ(CheckInsReceived(), before_api + 1);
    const tools::ProxyStandin* all[] = {&connect, &socks, &socks_open};
    for (int i = 0; i < 3; ++i) {
      const auto conns = all[i]->Connections();
      if (all[i] != c.via) {
        EXPECT_EQ(conns.size(), before[i]) << i;
        continue;
      }
      ASSERT_EQ(conns.size(), before[i] + 1);
      EXPECT_EQ(conns.back()["target"], Target());
      EXPECT_EQ(conns.back()["user"], c.user);
      // The host's name goes to the proxy, which resolves it.
      if (conns.back()["kind"] == "socks5") {
        EXPECT_EQ(conns.back()["atyp"], 3);
      }
    }
  }
}

TEST_F(ProxiedApiTest, SocksRefusalsAreTheExchangesErrorAndNoLogLineShowsCredentials) {
  tools::ProxyStandin refusing({.kind = "socks5", .user = "", .password = "", .refuse = true});
  tools::ProxyStandin demanding({.kind = "socks5", .user = "right", .password = "right-pw"});
  tools::ProxyStandin web({.kind = "connect", .user = "right", .password = "right-pw"});
  struct Case {
    std::string uri;
    std::string error;
  } cases[] = {
      {"socks5://" + refusing.Address(), "proxy: SOCKS5 proxy at " + refusing.Address() + " requires authentication"},
      {"socks5://wrong:pw-0xDEAD@" + refusing.Address(),
       "proxy: SOCKS5 proxy at " + refusing.Address() + " requires authentication"},
      {"socks5://" + demanding.Address(), "proxy: SOCKS5 proxy at " + demanding.Address() + " requires authentication"},
      {"socks5://wrong:pw-0xDEAD@" + demanding.Address(),
       "proxy: SOCKS5 proxy at " + demanding.Address() + " rejected username/password"},
      {"http://wrong:pw-0xDEAD@" + web.Address(), "407"},
  };
  log::ScopedCapture lines;
  const int level = log::CurrentLevel();
  log::SetLevel(log::kDebug);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    ASSERT_TRUE(NetSetup(c.uri, false, false));
    FreshClient();
    auto r = CheckIn();
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().String(), HasSubstr(c.error));
    EXPECT_THAT(r.error().String(), Not(HasSubstr("pw-0xDEAD")));
    log::Warnf("check-in failed: %s", r.error().String());
  }
  log::SetLevel(level);
  EXPECT_THAT(lines.Text(), HasSubstr("proxy: socks5://" + demanding.Address()));
  EXPECT_THAT(lines.Text(), Not(HasSubstr("pw-0xDEAD")));
  EXPECT_THAT(lines.Text(), Not(HasSubstr("wrong:")));
  EXPECT_EQ(CheckInsReceived(), 0u);
}

// The built-in roots replace the system's and SSL_CERT_FILE: the stand-in's throw-away CA is in
// neither the build's bundle nor any public one.
TEST_F(ProxiedApiTest, BuiltinRootsAreTheOnlyTrustWithOverride) {
  ASSERT_TRUE(NetSetup("", false, false));
  ASSERT_TRUE(CheckIn());
  ASSERT_TRUE(NetSetup("", true, false));
  FreshClient();
  auto r = CheckIn();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().String(), HasSubstr("certificate"));
  ASSERT_TRUE(NetSetup("", true, true));  // relaxed checks accept it
  FreshClient();
  EXPECT_TRUE(CheckIn());
  EXPECT_EQ(CheckInsReceived(), 2u);
}

// An exchange that runs out of time is cancelled, and the log says so with its URL.
TEST_F(ProxiedApiTest, CancelledRequestsAreLogged) {
  ASSERT_TRUE(NetSetup("", false, false));
  client_->SetTimeout(std::chrono::milliseconds(300));
  api_.SetRules(R"([{"delay": 2}])");
  log::ScopedCapture lines;
  ASSERT_FALSE(CheckIn());
  const std::string uri = api_.BaseURI() + "/v2/hosts/7/agents/qs-durid-odido/checkin";
  EXPECT_THAT(lines.Text(), HasSubstr("[WARN] pid["));
  EXPECT_THAT(lines.Text(), HasSubstr("Cancelling request with uri \"" + uri + "\""));
  EXPECT_THAT(lines.Text(), HasSubstr("Request with uri \"" + uri + "\" successfully cancelled after "));
}

}  // namespace
}  // namespace qs::xnet

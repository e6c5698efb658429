#include "apiclient/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "api_standin.h"

namespace qs::apiclient {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using nlohmann::json;

constexpr char kToken[] = "tok-Zq8sEcr3t";

class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { api_ = new tools::ApiStandin(); }
  static void TearDownTestSuite() {
    delete api_;
    api_ = nullptr;
  }
  void SetUp() override {
    setenv("SSL_CERT_FILE", api_->CaFile().c_str(), 1);
    SetBaseURI(api_->BaseURI());
    api_->SetRules("[]");
    api_->ClearRequests();
    client_ = NewClient(kToken);
    client_->SetLog([this](const std::string& s) { warnings_.push_back(s); });
  }
  void TearDown() override {
    unsetenv("SSL_CERT_FILE");
    for (const auto& w : warnings_) EXPECT_THAT(w, Not(HasSubstr(kToken)));
  }

  // Requests received by the stand-in, after the one just sent has been logged.
  std::vector<json> Received() { return api_->Requests(); }

  static tools::ApiStandin* api_;
  std::shared_ptr<Client> client_;
  std::vector<std::string> warnings_;
};
tools::ApiStandin* ClientTest::api_ = nullptr;

AgentStatus SomeStatus() {
  AgentStatus s;
  s.Pid = 42;
  s.Version = "1.9.178";
  s.Started = 100;
  s.Ts = 200;
  s.Tasks = {{"SendLoop", "OK", "", 199}};
  return s;
}

Event MakeEvent(std::string uuid) {
  Event e;
  e.UUID = std::move(uuid);
  return e;
}

Query MakeQuery(uint64_t id) {
  Query q;
  q.Id = id;
  q.Created = 3;
  q.Type = "mongo";
  q.Digest = "find";
  return q;
}

TEST_F(ClientTest, CheckInSendsHeadersAndGzipJson) {
  auto r = client_->Agents.CheckIn(1, "qs-durid-odido", SomeStatus());
  ASSERT_TRUE(r) << r.error().String();
  EXPECT_EQ(r->StatusCode, 200);
  EXPECT_EQ(r->Status, "200 OK");

  auto reqs = Received();
  ASSERT_EQ(reqs.size(), 1u);
  const json& q = reqs[0];
  EXPECT_EQ(q["method"], "POST");
  EXPECT_EQ(q["path"], "/api/v2/hosts/1/agents/qs-durid-odido/checkin");
  const json& h = q["headers"];
  EXPECT_EQ(h["Accept"], "application/json");
  EXPECT_EQ(h["Authorization"], std::string("Bearer ") + kToken);
  EXPECT_EQ(h["Cache-Control"], "no-cache, no-store");
  EXPECT_EQ(h["Pragma"], "no-cache");
  EXPECT_EQ(h["User-Agent"], "qsapi/v0.2.4");
  EXPECT_EQ(h["Content-Type"], "application/json");
  EXPECT_EQ(h["Content-Encoding"], "gzip");
  EXPECT_EQ(q["body"], R"({"pid":42,"version":"1.9.178","started":100,"sha":"","ts":200,"tasks":[{"name":"SendLoop",)"
                       R"("status":"OK","event":"","ts":199}]})"
                       "\n");

  // The counters carry the compressed size under the first path segment.
  auto stats = client_->GetStats();
  EXPECT_EQ(stats.requests, 1u);
  EXPECT_EQ(stats.bytes_sent, q["wire_len"].get<uint64_t>());
  EXPECT_EQ(stats.bytes_by_segment.at("hosts"), q["wire_len"].get<uint64_t>());
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(ClientTest, StatusErrorsCarryStatusTextAndBytesSent) {
  struct Case {
    int status;
    std::string text;
  };
  for (const Case& c : {Case{500, "500 Internal Server Error"}, Case{404, "404 Not Found"},
                        Case{401, "401 Unauthorized"}, Case{503, "503 Service Unavailable"},
                        Case{300, "300 Multiple Choices"}}) {
    api_->ClearRequests();
    api_->SetRules(json::array({{{"status", c.status}, {"body", "{\"error\":\"x\"}"}}}).dump());
    auto r = client_->Agents.CheckIn(1, "qs-durid-odido", SomeStatus());
    ASSERT_FALSE(r) << c.status;
    auto reqs = Received();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(r.error().String(), "HTTP Status Code: " + c.text + " [sending " +
                                      std::to_string(reqs[0]["wire_len"].get<int>()) + " bytes]");
  }
  // A failing answer's body is not an "unexpected payload".
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(ClientTest, RedirectIsNeverFollowed) {
  api_->SetRules(json::array({{{"status", 302}, {"location", api_->BaseURI() + "/v2/elsewhere"}},
                              {{"status", 307}, {"location", "https://127.0.0.2:1/x"}}})
                     .dump());
  for (int i = 0; i < 2; ++i) {
    auto r = client_->Events.Create(Event{});
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().String(), HasSubstr("api-client does not follow HTTP redirects"));
    EXPECT_THAT(r.error().String(), Not(HasSubstr(kToken)));
  }
  auto reqs = Received();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& q : reqs) EXPECT_EQ(q["path"], "/api/v2/events");
}

TEST_F(ClientTest, DryRunSendsNoWriteButStillReads) {
  client_->SetReadOnly(true);
  auto put = client_->Queries.BulkCreate({MakeQuery(7)});
  ASSERT_TRUE(put);
  EXPECT_EQ(put->StatusCode, 200);
  EXPECT_EQ(put->Status, "200 OK");
  ASSERT_TRUE(client_->Agents.CheckIn(1, "qs-durid-odido", SomeStatus()));
  ASSERT_TRUE(client_->Events.Create(Event{}));
  EXPECT_TRUE(Received().empty());
  EXPECT_EQ(client_->GetStats().requests, 0u);

  api_->SetRules(R"([{"path": "/config$", "body": "{\"log-level\": \"6\"}"}])");
  auto cfg = client_->Agents.GetConfig(9, "qs-durid-odido");
  ASSERT_TRUE(cfg) << cfg.error().String();
  EXPECT_EQ(cfg->values.at("log-level"), "6");
  auto reqs = Received();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "GET");
  EXPECT_EQ(reqs[0]["json"], json::object());
}

TEST_F(ClientTest, UnexpectedPayloadIsLoggedWithAPrintablePreview) {
  api_->SetRules(R"([{"body": "ok"}])");
  ASSERT_TRUE(client_->Agents.CheckIn(1, "qs-durid-odido", SomeStatus()));
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_EQ(warnings_[0], R"(POST /hosts/1/agents/qs-durid-odido/checkin unexpected payload[2] "ok")");

  warnings_.clear();
  std::string long_body(70, 'a');
  long_body[1] = '\t';
  api_->SetRules(json::array({{{"body", long_body}}}).dump());
  ASSERT_TRUE(client_->Events.Create(Event{}));
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_EQ(warnings_[0], "POST /events unexpected payload[70] \"a." + std::string(48, 'a') + "\"");
}

TEST_F(ClientTest, ReportConfigMasksSecretOptions) {
  std::map<std::string, ConfigElem> cfg = {
      {"secret-key", ConfigElem{"hunter2", "env", false}},
      {"secret", ConfigElem{"visible", "", false}},
      {"secret-empty", ConfigElem{"", "", false}},
      {"api-token", ConfigElem{"<sensitive>", "cmdline", true}},
      {"unset", ConfigElem{std::nullopt, "", false}},
  };
  api_->SetRules(R"([{"body": "{}"}])");
  auto r = client_->Agents.ReportConfig(3, "qs-durid-odido", cfg);
  ASSERT_TRUE(r) << r.error().String();
  auto reqs = Received();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "PUT");
  EXPECT_EQ(reqs[0]["path"], "/api/v2/hosts/3/agents/qs-durid-odido/config/current");
  EXPECT_EQ(reqs[0]["query"], "version=1");
  const json& elems = reqs[0]["json"]["Elems"];
  EXPECT_EQ(elems["secret-key"]["value"], "secret");
  EXPECT_EQ(elems["secret"]["value"], "visible");
  EXPECT_EQ(elems["secret-empty"]["value"], "");
  EXPECT_EQ(elems["api-token"], json({{"value", "<sensitive>"}, {"source", "cmdline"}, {"sensitive", true}}));
  EXPECT_TRUE(elems["unset"]["value"].is_null());
  EXPECT_THAT(reqs[0]["body"].get<std::string>(), Not(HasSubstr("hunter2")));
}

TEST_F(ClientTest, GetConfigDecodesTheMap) {
  api_->SetRules(R"([{"body": "{\"a\": \"1\", \"b\": null}", "times": 1},
                     {"body": "[1, 2]", "times": 1},
                     {"body": "{\"a\": 5}", "times": 1},
                     {"body": "{not json", "times": 1}])");
  auto ok = client_->Agents.GetConfig(1, "qs-durid-odido");
  ASSERT_TRUE(ok) << ok.error().String();
  EXPECT_EQ(ok->values, (std::map<std::string, std::string>{{"a", "1"}, {"b", ""}}));
  EXPECT_EQ(ok->response.StatusCode, 200);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(client_->Agents.GetConfig(1, "qs-durid-odido")) << i;
  // Decoded bodies are never "unexpected payloads".
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(ClientTest, EventsAndQueriesAndProfiles) {
  Event e = MakeEvent("u");
  e.Start = 5;
  e.Host = 12;
  e.Type = "No TCP Captured";
  e.Level = "info";
  e.Digest = 99;
  ASSERT_TRUE(client_->Events.Create(e));
  e.Group = "mine";
  ASSERT_TRUE(client_->Events.Create(e));
  ASSERT_TRUE(client_->Queries.BulkCreate({MakeQuery(18446744073709551615ull)}));
  ASSERT_TRUE(client_->Agents.SendProfile(12, "qs-durid-odido", "heap", std::string("\x01\x02\x03", 3)));
  ASSERT_TRUE(client_->Agents.PublishFeatures(12, "qs-durid-odido", {AgentFeature{"Query Samples", "", "", "", "", {}, 0}}));

  auto reqs = Received();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0]["json"]["group"], "system");
  EXPECT_EQ(reqs[0]["json"]["digest"], "99");
  EXPECT_EQ(reqs[0]["json"]["type"], "No TCP Captured");
  EXPECT_EQ(reqs[1]["json"]["group"], "mine");
  EXPECT_EQ(reqs[2]["method"], "PUT");
  EXPECT_EQ(reqs[2]["path"], "/api/v2/queries");
  EXPECT_EQ(reqs[2]["json"][0]["id"], "18446744073709551615");
  EXPECT_TRUE(reqs[2]["json"][0]["tags"].is_null());
  EXPECT_EQ(reqs[3]["path"], "/api/v2/hosts/12/agents/qs-durid-odido/profiles/heap");
  EXPECT_EQ(reqs[3]["json"], "AQID");
  EXPECT_EQ(reqs[4]["path"], "/api/v2/hosts/12/agents/qs-durid-odido/features");
  EXPECT_EQ(reqs[4]["json"][0]["name"], "Query Samples");

  auto stats = client_->GetStats();
  EXPECT_EQ(stats.requests, 5u);
  EXPECT_EQ(stats.bytes_by_segment.at("queries"), reqs[2]["wire_len"].get<uint64_t>());
  EXPECT_EQ(stats.bytes_by_segment.at("events"),
            reqs[0]["wire_len"].get<uint64_t>() + reqs[1]["wire_len"].get<uint64_t>());
  EXPECT_EQ(stats.bytes_by_segment.at("hosts"),
            reqs[3]["wire_len"].get<uint64_t>() + reqs[4]["wire_len"].get<uint64_t>());
}

TEST_F(ClientTest, PlainJsonAndStreamedBodiesWithoutGzip) {
  client_->SetGzip(false);
  ASSERT_TRUE(client_->Events.Create(MakeEvent("plain")));

  std::string big(100000, 'z');
  size_t pos = 0;
  bool closed = false;
  Stream s;
  s.read = [&](std::span<char> buf) -> std::expected<size_t, Error> {
    size_t n = std::min<size_t>({buf.size(), big.size() - pos, 777});
    std::copy_n(big.data() + pos, n, buf.data());
    pos += n;
    return n;
  };
  s.close = [&] {
    EXPECT_FALSE(closed) << "closed twice";
    closed = true;
  };
  s.content_type = "application/octet-stream";
  std::string got;
  StreamWriter w{.write = [&](std::string_view c) -> std::expected<void, Error> {
                   got += c;
                   return {};
                 },
                 .content_type = "text/plain",
                 .content_encoding = ""};
  api_->SetRules(R"([{"path": "/upload$", "body": "stored", "content_type": "text/plain"}])");
  auto r = client_->MakeRequest("POST", "/upload", {{"b", "2 3"}, {"a", "x&y"}}, std::move(s), Result::Writer(&w));
  ASSERT_TRUE(r) << r.error().String();
  EXPECT_TRUE(closed);
  EXPECT_EQ(got, "stored");

  auto reqs = Received();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["headers"].count("Content-Encoding"), 0u);
  EXPECT_EQ(reqs[0]["body"].get<std::string>().back(), '\n');
  EXPECT_EQ(reqs[0]["json"]["uuid"], "plain");
  EXPECT_EQ(reqs[1]["query"], "a=x%26y&b=2+3");
  EXPECT_EQ(reqs[1]["headers"]["Transfer-Encoding"], "chunked");
  EXPECT_EQ(reqs[1]["headers"]["Accept"], "text/plain");
  EXPECT_EQ(reqs[1]["wire_len"], 100000);
  auto stats = client_->GetStats();
  EXPECT_EQ(stats.bytes_by_segment.at("upload"), 100000u);
  EXPECT_EQ(stats.bytes_by_segment.at("events"), reqs[0]["wire_len"].get<uint64_t>());
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(ClientTest, TrustComesFromSslCertFileOnly) {
  unsetenv("SSL_CERT_FILE");
  // The stand-in's throw-away CA is in no system bundle.
  auto r = client_->Events.Create(Event{});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().String(), HasSubstr("Post \"" + api_->BaseURI() + "/v2/events\": "));
  EXPECT_THAT(r.error().String(), Not(HasSubstr(kToken)));
  EXPECT_TRUE(Received().empty());

  // A directory of hashed certificates works too, as SSL_CERT_DIR.
  ASSERT_EQ(tools::RunProgram({"/usr/bin/openssl", "rehash", api_->Dir()}), 0);
  setenv("SSL_CERT_DIR", api_->Dir().c_str(), 1);
  auto r2 = client_->Events.Create(Event{});
  unsetenv("SSL_CERT_DIR");
  EXPECT_TRUE(r2) << r2.error().String();

  // Certificate checks off: no trust needed.
  SetTransportOptions({.skip_certs = true});
  auto r3 = client_->Events.Create(Event{});
  SetTransportOptions({});
  EXPECT_TRUE(r3) << r3.error().String();
}

TEST_F(ClientTest, TimeoutAndUnreachableServerAreErrors) {
  client_->SetTimeout(std::chrono::milliseconds(300));
  api_->SetRules(R"([{"delay": 2}])");
  auto r = client_->Events.Create(Event{});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().String(), HasSubstr("Post \""));
  EXPECT_EQ(client_->GetStats().requests, 1u);

  SetBaseURI("https://127.0.0.1:1/api");
  auto r2 = client_->Events.Create(Event{});
  ASSERT_FALSE(r2);
  EXPECT_THAT(r2.error().String(), HasSubstr("Post \"https://127.0.0.1:1/api/v2/events\": "));
}

TEST_F(ClientTest, ProcessWideStatsKeepDestroyedClients) {
  const ClientStats before = GetStats();
  {
    auto other = NewClient("t2");
    ASSERT_TRUE(other->Events.Create(Event{}));
    EXPECT_EQ(GetStats().requests, before.requests + 1);
  }
  ASSERT_TRUE(client_->Events.Create(Event{}));
  const ClientStats after = GetStats();
  EXPECT_EQ(after.requests, before.requests + 2);
  EXPECT_GT(after.bytes_by_segment.at("events"), before.bytes_by_segment.count("events") ? before.bytes_by_segment.at("events") : 0);
}

TEST(ClientHelpers, QueryStringAndPathSegment) {
  EXPECT_EQ(BuildQueryString({}), "");
  EXPECT_EQ(BuildQueryString({{"z", "1"}, {"a", "b c/d"}}), "?a=b+c%2Fd&z=1");
  EXPECT_EQ(FirstPathSegment("/hosts/1/agents/x/checkin"), "hosts");
  EXPECT_EQ(FirstPathSegment("/queries"), "queries");
  EXPECT_EQ(FirstPathSegment("/hosts?x=1"), "hosts");
  EXPECT_EQ(FirstPathSegment(""), "_");
  EXPECT_EQ(FirstPathSegment("/"), "_");
}

TEST(ClientHelpers, UnprotectedTokenWarning) {
  EXPECT_EQ(UnprotectedTokenWarning("https://api.example.com/api", false), "");
  EXPECT_THAT(UnprotectedTokenWarning("http://api.example.com/api", false), HasSubstr("travels unprotected"));
  EXPECT_THAT(UnprotectedTokenWarning("HTTP://u:pw@api.example.com/api", false), Not(HasSubstr("pw@")));
  EXPECT_THAT(UnprotectedTokenWarning("https://api.example.com/api", true), HasSubstr("skip-certs"));
}

TEST(ClientHelpers, GzipRoundTripsThroughTheStandardFormat) {
  auto z = Gzip("hello hello hello", -1);
  ASSERT_TRUE(z);
  ASSERT_GE(z->size(), 18u);
  EXPECT_EQ(static_cast<unsigned char>((*z)[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>((*z)[1]), 0x8b);
}

}  // namespace
}  // namespace qs::apiclient

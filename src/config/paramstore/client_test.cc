#include "config/paramstore/client.h"

#include <gtest/gtest.h>

#include "config/paramstore/testing/standin.h"

namespace qs::config::paramstore {
namespace {

using testing::IsolateAws;
using testing::ScopedEnv;
using testing::StandIn;
using testing::TempDir;

nlohmann::json Param(const std::string& name, const std::string& value) {
  return {{"Name", name}, {"Value", value}, {"Type", "SecureString"}, {"Version", 3}};
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    IsolateAws(env_, dir_.path());
    env_.Set("AWS_REGION", "eu-central-1");
    env_.Set("AWS_ACCESS_KEY_ID", "ASIATEST");
    env_.Set("AWS_SECRET_ACCESS_KEY", "test/secret+key");
    env_.Set("AWS_SESSION_TOKEN", "session-token-value");
  }

  // Starts the stand-in with the two-page path /agents/x/ and any extra scenario keys.
  void Start(nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json scenario = {
        {"region", "eu-central-1"},
        {"keys", {{"ASIATEST", "test/secret+key"}}},
        {"paths",
         {{"/agents/x/",
           {{{"Parameters", {Param("/agents/x/api-token", "s3cr3t"), Param("/agents/x/max-conn", "100")}},
             {"NextToken", "page-2"}},
            {{"Parameters", {Param("/agents/x/log-level", "6")}}}}}}}};
    scenario.update(extra);
    auto s = StandIn::Start(scenario);
    ASSERT_TRUE(s.has_value()) << s.error();
    standin_ = std::move(*s);
    env_.Set("AWS_ENDPOINT_URL_SSM", standin_->SsmUrl());
    env_.Set("AWS_CA_BUNDLE", standin_->CaFile());
  }

  std::unique_ptr<Client> NewClient() {
    auto c = Client::FromEnvironment();
    EXPECT_TRUE(c.has_value());
    return c ? std::move(*c) : nullptr;
  }

  TempDir dir_;
  ScopedEnv env_;
  std::unique_ptr<StandIn> standin_;
};

TEST_F(ClientTest, ReadsTwoPagesWithSignedRequests) {
  Start();
  auto client = NewClient();
  auto first = client->GetParametersByPath("/agents/x/", "");
  ASSERT_TRUE(first.has_value()) << first.error().String();
  ASSERT_EQ(first->parameters.size(), 2u);
  EXPECT_EQ(first->parameters[0].name, "/agents/x/api-token");
  EXPECT_EQ(first->parameters[0].value, "s3cr3t");
  EXPECT_EQ(first->next_token, "page-2");
  auto second = client->GetParametersByPath("/agents/x/", first->next_token);
  ASSERT_TRUE(second.has_value()) << second.error().String();
  ASSERT_EQ(second->parameters.size(), 1u);
  EXPECT_EQ(second->parameters[0].value, "6");
  EXPECT_EQ(second->next_token, "");

  auto reqs = standin_->SsmRequests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    // The stand-in recomputed the signature and found nothing wrong with the request.
    EXPECT_EQ(r["problems"], nlohmann::json::array()) << r.dump();
    EXPECT_EQ(r["method"], "POST");
    EXPECT_EQ(r["path"], "/");
    EXPECT_EQ(r["headers"]["x-amz-target"], "AmazonSSM.GetParametersByPath");
    EXPECT_EQ(r["headers"]["x-amz-security-token"], "session-token-value");
    const std::string auth = r["headers"]["authorization"];
    EXPECT_NE(auth.find("Credential=ASIATEST/"), std::string::npos);
    EXPECT_NE(auth.find("/eu-central-1/ssm/aws4_request"), std::string::npos);
    EXPECT_NE(auth.find("SignedHeaders=content-type;host;x-amz-date;x-amz-security-token;x-amz-target,"),
              std::string::npos);
    EXPECT_EQ(r["body"]["Path"], "/agents/x/");
    EXPECT_EQ(r["body"]["Recursive"], false);
    EXPECT_EQ(r["body"]["WithDecryption"], true);
  }
  EXPECT_FALSE(reqs[0]["body"].contains("NextToken"));
  EXPECT_EQ(reqs[1]["body"]["NextToken"], "page-2");
}

TEST_F(ClientTest, AWrongKeyIsRefusedByTheStandIn) {
  Start();
  env_.Set("AWS_SECRET_ACCESS_KEY", "not-the-secret");
  auto page = NewClient()->GetParametersByPath("/agents/x/", "");
  ASSERT_FALSE(page.has_value());
  EXPECT_NE(page.error().String().find("StatusCode: 400"), std::string::npos);
  EXPECT_NE(page.error().String().find("api error InvalidSignatureException: signature mismatch"), std::string::npos);
}

TEST_F(ClientTest, EmptyAndCutOffAnswersAreUnexpectedEOF) {
  Start({{"faults",
          {{{"path", "/empty/"}, {"status", 200}, {"body", ""}},
           {{"path", "/spaces/"}, {"status", 200}, {"body", "  \n"}},
           {{"path", "/truncated-json/"}, {"status", 200}, {"body", R"({"Parameters":[{"Name":"/t)"}},
           {{"path", "/short-body/"}, {"status", 200}, {"body", R"({"Parameters":[]})"}, {"declared_length", 400}},
           {{"path", "/garbage/"}, {"status", 200}, {"body", "<html>"}}}}});
  auto client = NewClient();
  for (const char* path : {"/empty/", "/spaces/", "/truncated-json/", "/short-body/"}) {
    auto page = client->GetParametersByPath(path, "");
    ASSERT_FALSE(page.has_value()) << path;
    EXPECT_EQ(page.error().String(), "unexpected EOF") << path;
  }
  auto garbage = client->GetParametersByPath("/garbage/", "");
  ASSERT_FALSE(garbage.has_value());
  EXPECT_NE(garbage.error().String(), "unexpected EOF");
  // A valid answer that lists nothing is an empty page, not an error.
  auto nothing = client->GetParametersByPath("/nothing/here/", "");
  ASSERT_TRUE(nothing.has_value()) << nothing.error().String();
  EXPECT_TRUE(nothing->parameters.empty());
  EXPECT_EQ(nothing->next_token, "");
}

TEST_F(ClientTest, ServerErrorsAreRetriedAndClientErrorsAreNot) {
  Start({{"faults",
          {{{"path", "/agents/x/"}, {"token", "page-2"}, {"status", 503}, {"times", 2},
            {"body", R"({"__type":"InternalServerError","message":"busy"})"}},
           {{"path", "/denied/"}, {"status", 400},
            {"body", R"({"__type":"com.amazonaws.ssm#AccessDeniedException","message":"not allowed"})"}},
           {{"path", "/throttled/"}, {"status", 400},
            {"body", R"({"__type":"ThrottlingException","message":"Rate exceeded"})"}}}}});
  auto client = NewClient();
  auto second = client->GetParametersByPath("/agents/x/", "page-2");
  ASSERT_TRUE(second.has_value()) << second.error().String();
  EXPECT_EQ(second->parameters.size(), 1u);
  EXPECT_EQ(standin_->SsmRequests().size(), 3u);

  auto denied = client->GetParametersByPath("/denied/", "");
  ASSERT_FALSE(denied.has_value());
  EXPECT_TRUE(denied.error().String().starts_with(
      "operation error SSM: GetParametersByPath, https response error StatusCode: 400, RequestID: "))
      << denied.error().String();
  EXPECT_NE(denied.error().String().find(", api error AccessDeniedException: not allowed"), std::string::npos);
  EXPECT_EQ(standin_->SsmRequests().size(), 4u);

  auto throttled = client->GetParametersByPath("/throttled/", "");
  ASSERT_FALSE(throttled.has_value());
  EXPECT_EQ(throttled.error().String().substr(0, 38), "exceeded maximum number of attempts, 3");
  EXPECT_EQ(standin_->SsmRequests().size(), 7u);
}

TEST_F(ClientTest, UntrustedCertificateIsRefused) {
  Start();
  env_.Unset("AWS_CA_BUNDLE");
  auto page = NewClient()->GetParametersByPath("/agents/x/", "");
  ASSERT_FALSE(page.has_value());
  EXPECT_TRUE(standin_->SsmRequests().empty());
}

TEST_F(ClientTest, NoRegionNoClient) {
  env_.Unset("AWS_REGION");
  auto c = Client::FromEnvironment();
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().String().substr(0, 27), "failed to create ssm client");
}

TEST(ParametersPageTest, Shapes) {
  auto p = ParseParametersPage(
      R"({"Parameters":[{"Name":"/a/b","Value":"1"},{"Name":"/a/c"},{"Value":"x"},7,{"Name":5}],"NextToken":"t"})");
  ASSERT_TRUE(p.has_value());
  ASSERT_EQ(p->parameters.size(), 2u);
  EXPECT_EQ(p->parameters[1].value, std::nullopt);
  EXPECT_EQ(p->next_token, "t");
  EXPECT_TRUE(ParseParametersPage("{}").has_value());
  EXPECT_TRUE(ParseParametersPage(R"({"Parameters":null})").has_value());
  EXPECT_EQ(ParseParametersPage("").error().String(), "unexpected EOF");
  EXPECT_EQ(ParseParametersPage(R"({"Parameters":[)").error().String(), "unexpected EOF");
  EXPECT_NE(ParseParametersPage("[1]").error().String(), "unexpected EOF");
  EXPECT_NE(ParseParametersPage("{}x").error().String(), "unexpected EOF");
  EXPECT_FALSE(ParseParametersPage(R"({"Parameters":[{"Name":"/a","Value":"v","Version":1e999}]})").has_value());
  EXPECT_EQ(ParseParametersPage(R"({"Parameters":[{"Name":"/a\u12)").error().String(), "unexpected EOF");
  EXPECT_EQ(ParseParametersPage(R"({"NextToken":"abc)").error().String(), "unexpected EOF");
}

}  // namespace
}  // namespace qs::config::paramstore

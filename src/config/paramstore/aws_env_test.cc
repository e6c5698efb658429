#include "config/paramstore/aws_env.h"

#include <gtest/gtest.h>

#include "config/paramstore/testing/standin.h"

namespace qs::config::paramstore {
namespace {

using testing::IsolateAws;
using testing::ScopedEnv;
using testing::StandIn;
using testing::TempDir;

TEST(AwsEnvTest, ParsesSharedFiles) {
  IniFile ini = ParseIni(
      "# comment\n"
      "[default]\n"
      "aws_access_key_id = AKID1\r\n"
      "AWS_Secret_Access_Key=secret = with equals\n"
      "s3 =\n"
      "  max_concurrent_requests = 10\n"
      "; another comment\n"
      "[profile   dev]\n"
      "region = eu-west-1\n"
      "[broken\n"
      "lost = value\n");
  EXPECT_EQ(ini["default"]["aws_access_key_id"], "AKID1");
  EXPECT_EQ(ini["default"]["aws_secret_access_key"], "secret = with equals");
  EXPECT_FALSE(ini["default"].contains("max_concurrent_requests"));
  EXPECT_EQ(ini["profile dev"]["region"], "eu-west-1");
  EXPECT_FALSE(ini.contains("broken"));
  EXPECT_EQ(ini.size(), 2u);
}

TEST(AwsEnvTest, RegionAndEndpointFollowTheOverrides) {
  TempDir dir;
  ScopedEnv env;
  IsolateAws(env, dir.path());
  EXPECT_EQ(ResolveRegion(), std::nullopt);

  env.Set("AWS_CONFIG_FILE", dir.Write("config", "[default]\nregion = ap-south-1\n[profile dev]\nregion = eu-north-1\n"));
  EXPECT_EQ(ResolveRegion(), "ap-south-1");
  env.Set("AWS_PROFILE", "dev");
  EXPECT_EQ(ResolveRegion(), "eu-north-1");
  env.Set("AWS_DEFAULT_REGION", "us-west-2");
  EXPECT_EQ(ResolveRegion(), "us-west-2");
  env.Set("AWS_REGION", "eu-west-3");
  EXPECT_EQ(ResolveRegion(), "eu-west-3");

  EXPECT_EQ(ResolveEndpoint("SSM", "ssm", "eu-west-3"), "https://ssm.eu-west-3.amazonaws.com");
  EXPECT_EQ(ResolveEndpoint("SSM", "ssm", "cn-north-1"), "https://ssm.cn-north-1.amazonaws.com.cn");
  env.Set("AWS_ENDPOINT_URL", "https://all.example");
  EXPECT_EQ(ResolveEndpoint("SSM", "ssm", "eu-west-3"), "https://all.example");
  env.Set("AWS_ENDPOINT_URL_SSM", "https://ssm.example:8443");
  EXPECT_EQ(ResolveEndpoint("SSM", "ssm", "eu-west-3"), "https://ssm.example:8443");
  env.Set("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "true");
  EXPECT_EQ(ResolveEndpoint("SSM", "ssm", "eu-west-3"), "https://ssm.eu-west-3.amazonaws.com");
}

TEST(AwsEnvTest, ChainTakesTheFirstConfiguredLink) {
  TempDir dir;
  ScopedEnv env;
  IsolateAws(env, dir.path());

  auto none = ResolveCredentials();
  ASSERT_FALSE(none.has_value());
  EXPECT_NE(none.error().String().find("no AWS credentials"), std::string::npos);

  // Shared credentials file, with the profile chosen by AWS_PROFILE.
  env.Set("AWS_SHARED_CREDENTIALS_FILE",
          dir.Write("credentials",
                    "[default]\naws_access_key_id = AKIDFILE\naws_secret_access_key = FILESECRET\n"
                    "[ci]\naws_access_key_id = AKIDCI\naws_secret_access_key = CISECRET\naws_session_token = CITOKEN\n"
                    "[half]\naws_access_key_id = AKIDHALF\n"
                    "[assume]\nrole_arn = arn:aws:iam::1:role/x\n"));
  auto file = ResolveCredentials();
  ASSERT_TRUE(file.has_value()) << file.error().String();
  EXPECT_EQ(file->creds.access_key_id, "AKIDFILE");
  EXPECT_EQ(file->creds.session_token, "");

  env.Set("AWS_PROFILE", "ci");
  file = ResolveCredentials();
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->creds.access_key_id, "AKIDCI");
  EXPECT_EQ(file->creds.secret_access_key, "CISECRET");
  EXPECT_EQ(file->creds.session_token, "CITOKEN");

  for (const char* bad : {"half", "assume", "missing"}) {
    env.Set("AWS_PROFILE", bad);
    auto r = ResolveCredentials();
    EXPECT_FALSE(r.has_value()) << bad;
  }
  env.Set("AWS_PROFILE", "missing");
  EXPECT_EQ(ResolveCredentials().error().String(), "failed to get shared config profile, missing");

  // Environment variables come first.
  env.Set("AWS_ACCESS_KEY_ID", "AKIDENV");
  env.Set("AWS_SECRET_ACCESS_KEY", "ENVSECRET");
  env.Set("AWS_SESSION_TOKEN", "ENVTOKEN");
  auto from_env = ResolveCredentials();
  ASSERT_TRUE(from_env.has_value());
  EXPECT_EQ(from_env->creds.access_key_id, "AKIDENV");
  EXPECT_EQ(from_env->creds.session_token, "ENVTOKEN");
}

TEST(AwsEnvTest, ContainerAndInstanceMetadataFromLocalStandIns) {
  TempDir dir;
  ScopedEnv env;
  IsolateAws(env, dir.path());
  nlohmann::json creds = {{"AccessKeyId", "ASIAMETA"},
                          {"SecretAccessKey", "METASECRET"},
                          {"Token", "METATOKEN"},
                          {"Expiration", "2099-01-02T03:04:05Z"},
                          {"Code", "Success"}};
  nlohmann::json container_creds = creds;
  container_creds["AccessKeyId"] = "ASIACONTAINER";
  container_creds.erase("Code");
  auto standin = StandIn::Start({{"region", "us-east-1"},
                                 {"imds", {{"token", "imds-session"}, {"role", "agent-role"}, {"credentials", creds}}},
                                 {"container", {{"authorization", "container-auth"}, {"credentials", container_creds}}}});
  ASSERT_TRUE(standin.has_value()) << standin.error();
  StandIn& s = **standin;

  // Instance metadata v2: a session token first, then the role, then its credentials.
  env.Set("AWS_EC2_METADATA_DISABLED", "false");
  env.Set("AWS_EC2_METADATA_SERVICE_ENDPOINT", s.MetadataUrl() + "/");
  auto meta = ResolveCredentials();
  ASSERT_TRUE(meta.has_value()) << meta.error().String();
  EXPECT_EQ(meta->creds.access_key_id, "ASIAMETA");
  EXPECT_EQ(meta->creds.session_token, "METATOKEN");
  ASSERT_TRUE(meta->expires.has_value());
  auto reqs = s.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0]["method"], "PUT");
  EXPECT_EQ(reqs[0]["headers"]["x-aws-ec2-metadata-token-ttl-seconds"], "21600");
  EXPECT_EQ(reqs[1]["headers"]["x-aws-ec2-metadata-token"], "imds-session");
  EXPECT_EQ(reqs[2]["path"], "/latest/meta-data/iam/security-credentials/agent-role");

  // Container credentials win over instance metadata; the token file wins over the variable.
  env.Set("AWS_CONTAINER_CREDENTIALS_FULL_URI", s.MetadataUrl() + "/container/credentials");
  env.Set("AWS_CONTAINER_AUTHORIZATION_TOKEN", "wrong");
  env.Set("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", dir.Write("token", "container-auth\n"));
  auto container = ResolveCredentials();
  ASSERT_TRUE(container.has_value()) << container.error().String();
  EXPECT_EQ(container->creds.access_key_id, "ASIACONTAINER");
  env.Unset("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE");
  auto refused = ResolveCredentials();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().String(), "container credentials: status 401");

  // A plain-http container URL must stay on this host.
  env.Set("AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://192.0.2.1/creds");
  EXPECT_FALSE(ResolveCredentials().has_value());
}

TEST(AwsEnvTest, CredentialDocuments) {
  auto ok = ParseCredentialDocument(R"({"AccessKeyId":"A","SecretAccessKey":"S","Token":"T"})", "x");
  ASSERT_TRUE(ok.has_value());
  EXPECT_FALSE(ok->expires.has_value());
  EXPECT_FALSE(ParseCredentialDocument(R"({"Code":"Failure","AccessKeyId":"A","SecretAccessKey":"S"})", "x"));
  EXPECT_FALSE(ParseCredentialDocument(R"({"AccessKeyId":"A"})", "x"));
  EXPECT_FALSE(ParseCredentialDocument("not json", "x"));
  EXPECT_FALSE(ParseCredentialDocument("[]", "x"));
}

}  // namespace
}  // namespace qs::config::paramstore

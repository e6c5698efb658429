#include "config/paramstore/sigv4.h"

#include <gtest/gtest.h>

#include <chrono>

namespace qs::config::paramstore {
namespace {

// The date and keys of AWS's published Signature V4 examples.
std::chrono::system_clock::time_point ExampleTime() {
  using namespace std::chrono;
  return sys_days{year{2015} / 8 / 30} + hours{12} + minutes{36};
}
const Credentials kExample{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};

struct Vector {
  const char* name;
  SigningRequest req;
  const char* service;
  const char* signed_headers;
  const char* signature;
};

TEST(SigV4Test, PublishedExamples) {
  const Vector vectors[] = {
      {"get-vanilla", {"GET", "example.amazonaws.com", "/", "", {}, ""}, "service", "host;x-amz-date",
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"post-vanilla", {"POST", "example.amazonaws.com", "/", "", {}, ""}, "service", "host;x-amz-date",
       "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
      {"get-vanilla-query-order-key-case",
       {"GET", "example.amazonaws.com", "/", "Param2=value2&Param1=value1", {}, ""},
       "service",
       "host;x-amz-date",
       "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      {"post-header-key-sort",
       {"POST", "example.amazonaws.com", "/", "", {{"My-Header1", "value1"}}, ""},
       "service",
       "host;my-header1;x-amz-date",
       "c5410059b04c1ee005303aed430f6e6645f61f4dc9e1461ec8f8916fdf18852c"},
      {"post-x-www-form-urlencoded",
       {"POST", "example.amazonaws.com", "/", "", {{"Content-Type", "application/x-www-form-urlencoded"}},
        "Param1=value1"},
       "service",
       "content-type;host;x-amz-date",
       "ff11897932ad3f4e8b18135d722051e5ac45fc38421b1da7b9d196a0fe09473a"},
      {"iam-list-users",
       {"GET",
        "iam.amazonaws.com",
        "/",
        "Action=ListUsers&Version=2010-05-08",
        {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}},
        ""},
       "iam",
       "content-type;host;x-amz-date",
       "5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7"},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.name);
    SignedRequest s = SignV4(v.req, kExample, "us-east-1", v.service, ExampleTime());
    EXPECT_EQ(s.signature, v.signature);
    ASSERT_EQ(s.headers.size(), 2u);
    EXPECT_EQ(s.headers[0], (std::pair<std::string, std::string>("X-Amz-Date", "20150830T123600Z")));
    EXPECT_EQ(s.headers[1].second, std::string("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/") +
                                       v.service + "/aws4_request, SignedHeaders=" + v.signed_headers +
                                       ", Signature=" + v.signature);
  }
}

TEST(SigV4Test, IntermediateValuesOfTheIamExample) {
  SigningRequest req{"GET",
                     "iam.amazonaws.com",
                     "/",
                     "Action=ListUsers&Version=2010-05-08",
                     {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}},
                     ""};
  SignedRequest s = SignV4(req, kExample, "us-east-1", "iam", ExampleTime());
  EXPECT_EQ(s.canonical_request,
            "GET\n/\nAction=ListUsers&Version=2010-05-08\n"
            "content-type:application/x-www-form-urlencoded; charset=utf-8\nhost:iam.amazonaws.com\n"
            "x-amz-date:20150830T123600Z\n\ncontent-type;host;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex(s.canonical_request), "f536975d06c0309214f805bb90ccff089219ecd68b2577efef23edd43b7e1a59");
  EXPECT_EQ(s.string_to_sign,
            "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/iam/aws4_request\n"
            "f536975d06c0309214f805bb90ccff089219ecd68b2577efef23edd43b7e1a59");
  EXPECT_EQ(Hex(SigningKey(kExample.secret_access_key, "20150830", "us-east-1", "iam")),
            "c4afb1cc5771d871763a393e44b703571b55cc28424d1a5e86da6ed3c154a4b9");
}

// Temporary credentials only work when the token header is itself signed; header values are
// signed trimmed with inner runs of spaces collapsed.
TEST(SigV4Test, SessionTokenAndHeaderValuesAreSigned) {
  Credentials temp = kExample;
  temp.session_token = "session/token+value==";
  SigningRequest req{"POST",
                     "ssm.eu-west-1.amazonaws.com",
                     "/",
                     "",
                     {{"X-Amz-Target", "AmazonSSM.GetParametersByPath"}, {"Content-Type", "  a   b  "}},
                     "{}"};
  SignedRequest s = SignV4(req, temp, "eu-west-1", "ssm", ExampleTime());
  EXPECT_NE(s.canonical_request.find("content-type:a b\n"), std::string::npos);
  EXPECT_NE(s.canonical_request.find("x-amz-security-token:session/token+value==\n"), std::string::npos);
  EXPECT_NE(s.canonical_request.find("\ncontent-type;host;x-amz-date;x-amz-security-token;x-amz-target\n"),
            std::string::npos);
  ASSERT_EQ(s.headers.size(), 3u);
  EXPECT_EQ(s.headers[1], (std::pair<std::string, std::string>("X-Amz-Security-Token", "session/token+value==")));
  SignedRequest without = SignV4(req, kExample, "eu-west-1", "ssm", ExampleTime());
  EXPECT_NE(without.signature, s.signature);
}

}  // namespace
}  // namespace qs::config::paramstore

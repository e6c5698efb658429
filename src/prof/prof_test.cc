#include "prof/prof.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "api_standin.h"
#include "core/task.h"
#include "log/log.h"

namespace qs::prof {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

TEST(ProfileOptionTest, KindsPeriodsAndErrors) {
  struct Case {
    std::string option;
    std::string kind;
    std::chrono::nanoseconds period;
    std::string error;
  } cases[] = {
      {"cpu/30s", "cpu", 30s, ""},
      {"tasks/1h30m", "tasks", 90min, ""},
      {"heap/250ms", "heap", 250ms, ""},
      {"cpu", "", {}, "prof: option 'cpu' isn't type/duration"},
      {"cpu/1s/2", "", {}, "prof: option 'cpu/1s/2' isn't type/duration"},
      {"", "", {}, "prof: option '' isn't type/duration"},
      {"disk/10s", "", {}, "prof: bad profile type in option 'disk/10s'"},
      {"heap/ten", "", {}, "prof: bad duration in option 'heap/ten': time: invalid duration \"ten\""},
      {"disk/ten", "", {}, "prof: bad duration in option 'disk/ten': time: invalid duration \"ten\""},
      {"cpu/10", "", {}, "prof: bad duration in option 'cpu/10': time: missing unit in duration \"10\""},
      {"cpu/0s", "", {}, "prof: bad duration in option 'cpu/0s': not above 0"},
  };
  for (const Case& c : cases) {
    auto o = ParseOption(c.option);
    if (!c.error.empty()) {
      ASSERT_FALSE(o) << c.option;
      EXPECT_EQ(o.error().String(), c.error);
      continue;
    }
    ASSERT_TRUE(o) << c.option << ": " << o.error().String();
    EXPECT_EQ(o->kind, c.kind);
    EXPECT_EQ(o->period, c.period);
  }
}

std::string Base64Decode(const std::string& in) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  int buf = 0, bits = 0;
  for (char c : in) {
    const int v = val(c);
    if (v < 0) continue;
    buf = (buf << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buf >> bits) & 0xff);
    }
  }
  return out;
}

class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("SSL_CERT_FILE", api_.CaFile().c_str(), 1);
    apiclient::SetBaseURI(api_.BaseURI());
    client_ = apiclient::NewClient("t");
  }
  void TearDown() override { unsetenv("SSL_CERT_FILE"); }
  std::vector<nlohmann::json> Profiles() const {
    std::vector<nlohmann::json> out;
    for (const auto& r : api_.Requests()) {
      if (r["path"].get<std::string>().find("/profiles/") != std::string::npos) out.push_back(r);
    }
    return out;
  }
  tools::ApiStandin api_;
  std::shared_ptr<apiclient::Client> client_;
};

volatile double g_sink = 0;
void Spin(std::chrono::milliseconds d) {
  const auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    for (int i = 1; i < 10000; ++i) g_sink = g_sink + std::sqrt(static_cast<double>(i));
  }
}

// "cpu/1s" uploads, once a second, a CPU profile under the name cpu that the profiler's own
// reader takes for one of this program.
TEST_F(ProfileTest, CpuProfileUploadedAndReadable) {
  core::Signal stop;
  std::expected<void, Error> result;
  log::ScopedCapture lines;
  core::Task task = core::Go("Profile", [&] { result = Profile(*client_, 5, "qs-durid-odido", "cpu/1s", &stop); });
  Spin(2300ms);
  ASSERT_TRUE(api_.WaitFor([](const nlohmann::json& r) { return r["path"] == "/api/v2/hosts/5/agents/qs-durid-odido/profiles/cpu"; }, 5s));
  stop.Close();
  task.Join();
  ASSERT_TRUE(result) << result.error().String();
  EXPECT_THAT(lines.Text(), HasSubstr("will send cpu profile every 1s"));
  EXPECT_THAT(lines.Text(), HasSubstr("sent cpu profile"));

  const auto uploads = Profiles();
  ASSERT_GE(uploads.size(), 2u);
  EXPECT_EQ(uploads[0]["method"], "POST");
  ASSERT_TRUE(uploads[0]["json"].is_string()) << uploads[0].dump().substr(0, 300);
  const std::string bytes = Base64Decode(uploads[0]["json"].get<std::string>());
  ASSERT_GT(bytes.size(), 100u);

  char dir[] = "/tmp/qs_prof_test.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/cpu.prof";
  std::ofstream(file, std::ios::binary) << bytes;
  const std::string cmd = "google-pprof --text /proc/" + std::to_string(getpid()) + "/exe " + file + " 2>&1";
  std::string text;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p) != nullptr) text += buf;
  const int rc = ::pclose(p);
  std::filesystem::remove_all(dir);
  EXPECT_EQ(rc, 0) << text;
  EXPECT_THAT(text, HasSubstr("Total:")) << text;
}

// Kinds with no equivalent in this build say so once and upload nothing.
TEST_F(ProfileTest, KindsWithoutAnEquivalentUploadNothing) {
  for (const std::string kind : {"block", "mutex", "tasks", "threadcreate", "heap"}) {
    if (Available(kind)) continue;
    auto r = Profile(*client_, 5, "qs-durid-odido", kind + "/10ms");
    ASSERT_FALSE(r) << kind;
    EXPECT_EQ(r.error().String(), "prof: no " + kind + " profile in this build: none will be sent");
  }
  auto bad = Profile(*client_, 5, "qs-durid-odido", "disk/10s");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().String(), "prof: bad profile type in option 'disk/10s'");
  EXPECT_TRUE(Profiles().empty());
}

}  // namespace
}  // namespace qs::prof

/*
 * Tests the derived settings: run-directory substitution and path cleaning against tables of
 * inputs, the clamping of the length options together with what the decoder and digester then
 * report, and denied tag names switching metric families off.
 */
#include "snifferagent/derived.h"

#include <gtest/gtest.h>

#include "proto/mongo/connection.h"
#include "proto/mongo/mongodigest/mongodigest.h"
#include "proto/mongo/query_event.h"

namespace qs::snifferagent {
namespace {

TEST(DerivedTest, RunDirPlaceholderBecomesACleanPathJoin) {
  // Each case passes its whole element list through one substitution. Elements without the
  // placeholder, like the address in the first case, must come back unchanged.
  struct Case {
    std::vector<std::string> in;
    std::string run_dir;
    std::vector<std::string> want;
  } cases[] = {
      {{"{RUNDIR}/quillstream/qs-aggregator/ipc.gob", "127.0.0.1:8034"},
       "/var/run/quillstream",
       {"/var/run/quillstream/quillstream/qs-aggregator/ipc.gob", "127.0.0.1:8034"}},
      {{"{RUNDIR}//a/./b.gob"}, "/run/", {"/run/a/b.gob"}},
      {{"/x/{RUNDIR}/y"}, "r", {"/x/r/y"}},
      {{"{RUNDIR}/../ipc"}, "/var/run/q", {"/var/run/ipc"}},
      {{"{RUNDIR}"}, "", {""}},
      {{"{RUNDIR}{RUNDIR}"}, "/d", {"/d/{RUNDIR}"}},  // only the first placeholder
      {{"udp://h:1"}, "/d", {"udp://h:1"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SubstituteRunDir(c.in, c.run_dir), c.want) << c.in[0] << " in " << c.run_dir;
}

TEST(DerivedTest, CleanPath) {
  // The cases cover the empty path, a bare root, doubled and trailing slashes, ".." above the root
  // and ".." above a relative start.
  const std::pair<std::string, std::string> cases[] = {
      {"", "."}, {"/", "/"}, {"a//b/", "a/b"}, {"/..", "/"}, {"../a", "../a"}, {"a/../..", ".."}, {"./", "."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(DerivedTest, SampleAndDigestLengthsAreBoundedAndReachTheDecoder) {
  // The first two cases put each length out of range, low and high, and expect the ceilings (63488
  // for samples, 65000 as the digest ceiling here). The third raises an important length below the
  // sample length; the fourth keeps values that are all in range.
  struct Case {
    std::int64_t sample, important, digest;
    std::int64_t want_sample, want_important, want_digest;
  } cases[] = {
      {0, 16384, -1, 63488, 63488, 65000},
      {70000, 16384, 70000, 63488, 63488, 65000},
      {4096, 100, 2048, 4096, 4096, 2048},
      {4096, 16384, 300, 4096, 16384, 300},
  };
  // Each case builds fresh Options, but ApplyDerivedSettings writes process-wide state. The
  // decoder and digester checks therefore read what this case has just installed.
  for (const Case& c : cases) {
    opts::Options o;
    o.max_sample_length = c.sample;
    o.max_important_sample_length = c.important;
    o.max_digest_length = c.digest;
    o.slow_query_time = std::chrono::milliseconds(250);
    ApplyDerivedSettings(o);
    EXPECT_EQ(o.max_sample_length, c.want_sample);
    EXPECT_EQ(o.max_important_sample_length, c.want_important);
    EXPECT_EQ(o.max_digest_length, c.want_digest);
    EXPECT_EQ(proto::mongo::MaxImportantSampleLength(), c.want_important);
    EXPECT_EQ(proto::mongo::mongodigest::MaxDigestLength(), static_cast<std::size_t>(c.want_digest));
    EXPECT_EQ(proto::mongo::SlowQueryThreshold(), std::chrono::milliseconds(250));
  }
}

// The test expects "db" to set the db flag and "origin" the caller flag, while leaving the user
// flag off.
TEST(DerivedTest, DeniedTagNamesTurnTheirMetricFamiliesOff) {
  opts::Options o;
  ASSERT_TRUE(o.tag_denylist.Set("uuid,db,origin"));
  ApplyDerivedSettings(o);
  EXPECT_TRUE(o.disable_db_metrics);
  EXPECT_FALSE(o.disable_user_metrics);
  EXPECT_TRUE(o.disable_caller_metrics);
}

}  // namespace
}  // namespace qs::snifferagent

/*
 * Checks that Stat's text leaves out ConnTracked and shows DecodeErr as a single total that can
 * pass 32 bits: 3 + 4000000000 + 1000000000 = 5000000003.
 */
#include "proto/pcap/stat/stat.h"

#include <gtest/gtest.h>

namespace qs::proto::pcap::stat {
namespace {

TEST(StatTest, StringSumsDecodeErrors) {
  Stat s;
  s.Captured = 10;
  s.Received = 12;
  s.Dropped = 1;
  s.IfDropped = 2;
  s.ConnTracked = 7;  // not part of the text
  EXPECT_EQ(s.String(), "Captured: 10, DecodeErr: 0, Received: 12, Dropped: 1, IfDropped: 2");
  s.DecodeErr = {{"eth", 3}, {"short", 4000000000u}, {"unknown", 1000000000u}};
  EXPECT_EQ(s.String(), "Captured: 10, DecodeErr: 5000000003, Received: 12, Dropped: 1, IfDropped: 2");
}

}  // namespace
}  // namespace qs::proto::pcap::stat

#include "aggregator_standin/standin.h"

#include <gtest/gtest.h>

#include <cmath>

namespace qs::tools::aggregator_standin {
namespace {

std::vector<std::byte> B(std::initializer_list<int> v) {
  std::vector<std::byte> out;
  for (int x : v) out.push_back(std::byte(x));
  return out;
}

// Header of a packet with one entry named "ab": 16 + 12 = 28 bytes.
std::vector<std::byte> OneEntry() {
  return B({0, 28, 0, 1, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 5, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0, 'g', 2, 'a', 'b'});
}

TEST(StandinDecodeTest, DecodesAWellFormedPacket) {
  auto r = DecodeDatagram(OneEntry());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, (std::vector<Record>{{9, "ab", 1.0, 'g', 5}}));
}

TEST(StandinDecodeTest, RejectsMalformedPackets) {
  std::vector<std::pair<std::string, std::vector<std::byte>>> cases;
  auto p = OneEntry();
  cases.emplace_back("short", std::vector<std::byte>(p.begin(), p.begin() + 10));
  p = OneEntry();
  p[1] = std::byte{29};
  cases.emplace_back("length mismatch", p);
  p = OneEntry();
  p[3] = std::byte{2};
  cases.emplace_back("count too big", p);
  p = OneEntry();
  p[25] = std::byte{9};
  cases.emplace_back("name past the end", p);
  p = OneEntry();
  p[3] = std::byte{0};
  cases.emplace_back("trailing bytes", p);
  for (const auto& [what, bytes] : cases) {
    EXPECT_FALSE(DecodeBinaryPacket(bytes).has_value()) << what;
  }
}

TEST(StandinDecodeTest, DecodesTextLines) {
  auto r = DecodeTextDatagram("x.y 0.25 d\n5 t 1.5us t\n7 g NaN g");
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0], (Record{0, "x.y", 0.25, 'd', std::nullopt}));
  EXPECT_EQ((*r)[1], (Record{5, "t", 1500, 't', std::nullopt}));
  EXPECT_TRUE(std::isnan((*r)[2].value));
}

TEST(StandinDecodeTest, RejectsMalformedText) {
  for (const char* text : {"x 1", "x 1 c extra more", "x 1 q", "x 1e5 c", "x 1.5 t", "0 x 1 c", "h x 1 c", "x  c"}) {
    EXPECT_FALSE(DecodeTextDatagram(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace qs::tools::aggregator_standin

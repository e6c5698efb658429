#include "core/aggregator/encode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "aggregator_standin/standin.h"
#include "core/panic.h"

namespace qs::core::aggregator {
namespace {

namespace standin = tools::aggregator_standin;

std::vector<uint8_t> Bytes(std::span<const std::byte> b) {
  std::vector<uint8_t> out;
  for (std::byte x : b) out.push_back(std::to_integer<uint8_t>(x));
  return out;
}

// "a.b" = 1.5 gauge and "cd" = 2 count, host 7, time 1000.
const Observation kTwo[] = {
    {.Host = 7, .Name = "a.b", .Value = 1.5, .Type = kTypeGauge, .Timestamp = Ts(1000)},
    {.Host = 7, .Name = "cd", .Value = 2, .Type = kTypeCount, .Timestamp = Ts(1000)},
};

// clang-format off
constexpr uint8_t kTwoPacket[] = {
    0x00, 0x29,                                      // packet length 41
    0x00, 0x02,                                      // 2 entries
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07,  // host 7
    0x00, 0x00, 0x03, 0xE8,                          // time 1000
    0x3F, 0xF8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 1.5
    0x67,                                            // 'g'
    0x03, 'a', '.', 'b',                             // name
    0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 2.0
    0x63,                                            // 'c'
    0x02, 'c', 'd',                                  // name
};
// clang-format on

TEST(EncodeBinbufTest, PacketMatchesTheFormatByteForByte) {
  std::array<std::byte, kMaxPacketSize> buf{};
  const BinbufResult r = EncodeObservationsBinbuf(kTwo, buf);
  EXPECT_EQ(r.encoded, 2u);
  EXPECT_EQ(r.consumed, 2u);
  ASSERT_EQ(r.size, 41u);
  EXPECT_EQ(Bytes(std::span(buf).first(r.size)), std::vector<uint8_t>(std::begin(kTwoPacket), std::end(kTwoPacket)));

  auto recs = standin::DecodeBinaryPacket(std::span(buf).first(r.size));
  ASSERT_TRUE(recs.has_value()) << recs.error();
  EXPECT_EQ(*recs, (std::vector<standin::Record>{{7, "a.b", 1.5, 'g', 1000}, {7, "cd", 2, 'c', 1000}}));
}

TEST(EncodeBinbufTest, TakesTheLongestPrefixThatFits) {
  struct Case {
    size_t capacity;
    size_t encoded;
    size_t size;
  };
  for (const Case& c : {Case{41, 2, 41}, Case{40, 1, 29}, Case{29, 1, 29}, Case{28, 0, 0}, Case{10, 0, 0}}) {
    SCOPED_TRACE(c.capacity);
    std::vector<std::byte> buf(c.capacity, std::byte{0xAA});
    const BinbufResult r = EncodeObservationsBinbuf(kTwo, buf);
    EXPECT_EQ(r.encoded, c.encoded);
    EXPECT_EQ(r.consumed, c.encoded);
    EXPECT_EQ(r.size, c.size);
    if (c.encoded == 0) {
      // Nothing is written when not even the first fits.
      EXPECT_EQ(buf, std::vector<std::byte>(c.capacity, std::byte{0xAA}));
    } else {
      EXPECT_EQ(Bytes(std::span(buf).first(2)), (std::vector<uint8_t>{0x00, static_cast<uint8_t>(c.size)}));
      EXPECT_TRUE(standin::DecodeBinaryPacket(std::span(buf).first(r.size)).has_value());
    }
  }
}

TEST(EncodeBinbufTest, NamesTooLongForTheLengthByteAreSkippedNotTruncated) {
  const std::string max(255, 'm');
  const std::string over(256, 'o');
  const Observation obs[] = {
      {.Host = 1, .Name = "first", .Value = 1, .Type = kTypeCount, .Timestamp = Ts(5)},
      {.Host = 1, .Name = over, .Value = 2, .Type = kTypeCount, .Timestamp = Ts(5)},
      {.Host = 1, .Name = max, .Value = 3, .Type = kTypeGauge, .Timestamp = Ts(5)},
  };
  std::array<std::byte, kMaxPacketSize> buf{};
  const BinbufResult r = EncodeObservationsBinbuf(obs, buf);
  EXPECT_EQ(r.consumed, 3u);
  EXPECT_EQ(r.encoded, 2u);
  EXPECT_EQ(r.skipped, 1u);
  EXPECT_EQ(r.size, 16u + 15u + 265u);
  auto recs = standin::DecodeBinaryPacket(std::span(buf).first(r.size));
  ASSERT_TRUE(recs.has_value()) << recs.error();
  ASSERT_EQ(recs->size(), 2u);
  EXPECT_EQ((*recs)[0].name, "first");
  EXPECT_EQ((*recs)[1].name, max);
  EXPECT_EQ((*recs)[1].value, 3);

  // Skipped names at the front: consumed without an entry; nothing written.
  const Observation only_long[] = {obs[1], obs[1]};
  const BinbufResult r2 = EncodeObservationsBinbuf(only_long, buf);
  EXPECT_EQ(r2.consumed, 2u);
  EXPECT_EQ(r2.encoded, 0u);
  EXPECT_EQ(r2.size, 0u);
}

TEST(EncodeBinbufTest, KeepsEveryValueBitAndTheFirstObservationsHostAndTime) {
  const double values[] = {0.0, -0.0, 1e-310, std::numeric_limits<double>::max(), -12345.678,
                           std::numeric_limits<double>::infinity()};
  std::vector<Observation> obs;
  for (double v : values) obs.push_back({.Host = ~0ull, .Name = "v", .Value = v, .Type = kTypeGauge, .Timestamp = Ts(~0u)});
  std::array<std::byte, kMaxPacketSize> buf{};
  const BinbufResult r = EncodeObservationsBinbuf(obs, buf);
  auto recs = standin::DecodeBinaryPacket(std::span(buf).first(r.size));
  ASSERT_TRUE(recs.has_value());
  ASSERT_EQ(recs->size(), std::size(values));
  for (size_t i = 0; i < std::size(values); ++i) {
    EXPECT_EQ(std::bit_cast<uint64_t>((*recs)[i].value), std::bit_cast<uint64_t>(values[i]));
    EXPECT_EQ((*recs)[i].host, ~0ull);
    EXPECT_EQ((*recs)[i].ts, ~0u);
  }
}

TEST(EncodeTextTest, LinesAreExact) {
  struct Case {
    Observation o;
    std::string want;
  };
  const Case cases[] = {
      {{.Host = 0, .Name = "x.y", .Value = 0.25, .Type = kTypeTotal, .Timestamp = Ts()}, "x.y 0.25 d"},
      {{.Host = 5, .Name = "t", .Value = 1500, .Type = kTypeTiming, .Timestamp = Ts()}, "5 t 1.5us t"},
      {{.Host = 42, .Name = "host.q", .Value = 3, .Type = kTypeCount, .Timestamp = Ts()}, "42 host.q 3 c"},
      {{.Host = 0, .Name = "g", .Value = 1e21, .Type = kTypeGauge, .Timestamp = Ts()}, "g 1000000000000000000000 g"},
      {{.Host = 0, .Name = "g", .Value = 2.5e-7, .Type = kTypeGauge, .Timestamp = Ts()}, "g 0.00000025 g"},
      {{.Host = 0, .Name = "g", .Value = 0.1 + 0.2, .Type = kTypeGauge, .Timestamp = Ts()}, "g 0.30000000000000004 g"},
      {{.Host = 0, .Name = "g", .Value = -0.0, .Type = kTypeGauge, .Timestamp = Ts()}, "g -0 g"},
      {{.Host = 0, .Name = "g", .Value = std::nan(""), .Type = kTypeGauge, .Timestamp = Ts()}, "g NaN g"},
      {{.Host = 0, .Name = "g", .Value = -std::numeric_limits<double>::infinity(), .Type = kTypeGauge, .Timestamp = Ts()}, "g -Inf g"},
      {{.Host = 18446744073709551615ull, .Name = "n", .Value = 123456789012, .Type = kTypeCount, .Timestamp = Ts()},
       "18446744073709551615 n 123456789012 c"},
      {{.Host = 0, .Name = "t", .Value = 1, .Type = kTypeTiming, .Timestamp = Ts()}, "t 0.001us t"},
  };
  for (const Case& c : cases) {
    std::string buf = "prefix|";
    EncodeObservation(c.o, buf);
    EXPECT_EQ(buf, "prefix|" + c.want);
  }
}

TEST(EncodeTextTest, UnknownTypeIsAProgrammingError) {
  std::string buf;
  try {
    EncodeObservation({.Host = 0, .Name = "x", .Value = 1, .Type = 'x', .Timestamp = Ts()}, buf);
    FAIL() << "no panic";
  } catch (const Panic& p) {
    EXPECT_EQ(p.Message(), "unimplemented type 120");
  }
}

}  // namespace
}  // namespace qs::core::aggregator

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <vector>

#include "sketch/lastseen32.h"
#include "sketch/primes.h"
#include "sketch/set.h"

namespace qs::sketch {
namespace {

TEST(Primes, RowSizesAndTheTablesBoundaries) {
  struct Case {
    std::uint64_t n;
    std::array<std::uint32_t, kRows> want;
  };
  const Case cases[] = {
      {128, {191, 193, 197, 199, 211, 223, 227}},
      {0, {2, 3, 5, 7, 11, 13, 17}},
      {7, {11, 13, 17, 19, 23, 29, 31}},  // exactly 10: the next prime
      {1'048'588, {1497983, 1497997, 1498001, 1498009, 1498027, 1498073, 1498097}},
  };
  for (const Case& c : cases) {
    auto r = RowSizes(c.n);
    ASSERT_TRUE(r) << c.n;
    EXPECT_EQ(*r, c.want) << c.n;
  }
  for (std::uint64_t n : {std::uint64_t{1'048'589}, std::uint64_t{7'500'000}, ~std::uint64_t{0}}) {
    auto r = RowSizes(n);
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().String(), "NewSketch unsupported size");
  }
}

// The row sizes found by trial division are those of sieving every prime up to the table's end,
// for every small capacity, capacities spread over the whole range, and the last ones the table
// can supply and those just past them.
TEST(Primes, RowSizesAsSievedPrimes) {
  std::vector<bool> composite(kLargestPrime + 1, false);
  std::vector<std::uint32_t> primes;
  for (std::uint32_t i = 2; i <= kLargestPrime; ++i) {
    if (composite[i]) continue;
    primes.push_back(i);
    for (std::uint64_t j = std::uint64_t{i} * i; j <= kLargestPrime; j += i) composite[j] = true;
  }
  auto sieved = [&](std::uint64_t n) -> std::optional<std::array<std::uint32_t, kRows>> {
    if (n > kLargestCapacity) return std::nullopt;
    auto it = std::lower_bound(primes.begin(), primes.end(), (n * 10 + 6) / 7);
    if (primes.end() - it < kRows) return std::nullopt;
    std::array<std::uint32_t, kRows> out{};
    std::copy(it, it + kRows, out.begin());
    return out;
  };
  std::vector<std::uint64_t> ns;
  for (std::uint64_t n = 0; n <= 3000; ++n) ns.push_back(n);
  for (std::uint64_t n = 3001; n < kLargestCapacity; n += 997) ns.push_back(n);
  for (std::uint64_t n = kLargestCapacity - 200; n <= kLargestCapacity + 3; ++n) ns.push_back(n);
  for (std::uint64_t n : ns) {
    const auto want = sieved(n);
    const auto got = RowSizes(n);
    ASSERT_EQ(got.has_value(), want.has_value()) << n;
    if (want) {
      ASSERT_EQ(*got, *want) << n;
    }
  }
}

std::int64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * 4096;
}

// The largest sketches start zeroed without writing their cells (the tag sketch's 42 MB were
// cleared at every start), and Reset zeroes large and small ones alike.
TEST(Cells, ZeroedWithoutTouchingAndReset) {
  const std::int64_t before = ResidentBytes();
  auto big = set::Sketch::New(1'000'000);
  ASSERT_TRUE(big);
  EXPECT_LT(ResidentBytes() - before, std::int64_t{8} << 20);
  std::uint64_t x = 0x2545F4914F6CDD1DULL;
  for (int i = 0; i < 1000; ++i) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    ASSERT_EQ(big->Update(x), kNeverSeen) << i;
    ASSERT_EQ(big->Update(x), kDefinitelySeen) << i;
  }
  for (std::uint64_t capacity : {std::uint64_t{2}, std::uint64_t{7500}, kLargestCapacity}) {
    auto s = lastseen32::Sketch::New(capacity);
    ASSERT_TRUE(s) << capacity;
    for (std::uint64_t k = 1; k <= 200; ++k) ASSERT_EQ(s->Estimate(k * 7919), 0u) << capacity;
    for (std::uint64_t k = 1; k <= 200; ++k) s->Record(k * 7919, 77);
    EXPECT_EQ(s->Estimate(7919), 77u) << capacity;
    auto moved = std::move(*s);
    moved.Reset();
    for (std::uint64_t k = 1; k <= 200; ++k) ASSERT_EQ(moved.Estimate(k * 7919), 0u) << capacity;
    moved.Record(7919, 78);
    EXPECT_EQ(moved.Estimate(7919), 78u) << capacity;
  }
}

TEST(LastSeen32, EstimateRecordResetString) {
  auto s = lastseen32::Sketch::New(2);  // rows 3, 5, 7, 11, 13, 17, 19
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Estimate(42), 0u);
  s->Record(42, 100);
  EXPECT_EQ(s->Estimate(42), 100u);
  s->Record(42 + 3 * 5 * 7 * 11 * 13 * 17 * 19, 90);  // the same cell in every row
  EXPECT_EQ(s->Estimate(42), 90u);
  s->Record(43, 200);  // shares no cell with 42 in any row
  EXPECT_EQ(s->Estimate(42), 90u);
  EXPECT_EQ(s->Exchange(43, 300), 200u);
  EXPECT_EQ(s->Estimate(43), 300u);
  s->Reset();
  EXPECT_EQ(s->Estimate(43), 0u);
  auto small = lastseen32::Sketch::New(0);
  ASSERT_TRUE(small);
  small->Record(1, 5);
  EXPECT_EQ(small->String().substr(0, 19), "Modulus 2: [0 5]\nMo");
}

// The reciprocal remainder equals the division's for every row size a sketch can have, at the
// edges of the key range and for keys spread over it.
TEST(Modulus, SameAsDivision) {
  std::vector<std::uint32_t> divisors = {1, 2, 3, 7, 191, 1497983, kLargestPrime, 65536, 4294967291u, UINT32_MAX};
  for (std::uint64_t n : {std::uint64_t{0}, std::uint64_t{128}, std::uint64_t{7500}, kLargestCapacity}) {
    const auto sizes = RowSizes(n);
    ASSERT_TRUE(sizes);
    divisors.insert(divisors.end(), sizes->begin(), sizes->end());
  }
  std::vector<std::uint64_t> keys = {0, 1, UINT32_MAX, std::uint64_t{UINT32_MAX} + 1, UINT64_MAX, UINT64_MAX - 1,
                                     0x8000000000000000ULL};
  std::uint64_t x = 0x9E3779B97F4A7C15ULL;
  for (int i = 0; i < 20000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    keys.push_back(x);
    keys.push_back(x >> (i % 64));
  }
  for (std::uint32_t d : divisors) {
    const Modulus m(d);
    for (std::uint64_t k : {std::uint64_t{d} - 1, std::uint64_t{d}, std::uint64_t{d} + 1, std::uint64_t{d} * d - 1}) {
      ASSERT_EQ(m.Of(k), k % d) << k << " mod " << d;
    }
    for (std::uint64_t k : keys) ASSERT_EQ(m.Of(k), k % d) << k << " mod " << d;
  }
}

TEST(Crc64, XzCheckValue) {
  EXPECT_EQ(Crc64("123456789"), 0x995DC9BBDF1939FAULL);
  EXPECT_EQ(Crc64(""), 0u);
  // Continued over the pieces of a text, the CRC of the whole.
  const std::string_view text = "4242:app:web";
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    EXPECT_EQ(Crc64(text.substr(cut), Crc64(text.substr(0, cut))), Crc64(text)) << cut;
  }
}

TEST(SetSketch, Statuses) {
  auto s = set::Sketch::New(2);  // rows 3, 5, 7, 11, 13, 17, 19
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Capacity(), 3u);  // (3 * 7 + 9) / 10
  EXPECT_EQ(s->Update(42), kNeverSeen);
  EXPECT_EQ(s->Update(42), kDefinitelySeen);
  // Same cells, another fingerprint: every cell occupied by someone else.
  const std::uint64_t twin = 42 + 3ULL * 5 * 7 * 11 * 13 * 17 * 19;
  EXPECT_EQ(s->Update(twin), kPerhapsSeen);
  EXPECT_EQ(s->UsedLower(), 1u);
  EXPECT_EQ(s->UsedUpper(), 2u);
  // Keys whose low 32 bits are 0 take the high ones; 0 itself a fixed fingerprint.
  EXPECT_EQ(s->Update(0x500000000ULL), kNeverSeen);
  EXPECT_EQ(s->Update(0x500000000ULL), kDefinitelySeen);
  EXPECT_EQ(s->Update(0), kNeverSeen);
  EXPECT_EQ(s->Update(0), kDefinitelySeen);
  auto b = setbyte::Sketch::New(1000);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Update("1:app:web"), kNeverSeen);
  EXPECT_EQ(b->Update("1:app:web"), kDefinitelySeen);
  EXPECT_EQ(b->Update("1:app:api"), kNeverSeen);
  EXPECT_FALSE(set::Sketch::New(1'048'589));
}

// Repeated keys are answered from memory of the last updates: every answer and count must be
// those of updating the rows each time, whatever other keys did to the cells meanwhile.
TEST(SetSketch, RepeatsAnsweredAsTheRowsWould) {
  for (std::uint64_t n : {std::uint64_t{2}, std::uint64_t{50}, std::uint64_t{5000}}) {
    auto s = set::Sketch::New(n);
    ASSERT_TRUE(s);
    const auto sizes = RowSizes(n);
    std::vector<std::vector<std::uint32_t>> rows;
    for (std::uint32_t size : *sizes) rows.emplace_back(size, 0);
    std::uint32_t lower = 0, upper = 0;
    std::uint64_t x = 88172645463325252ULL;
    for (int i = 0; i < 50000; ++i) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      // Mostly a few hot keys, some rare ones, and twins of hot keys that share their cells.
      std::uint64_t key = x % 8;
      if (x % 13 == 0) key = x;
      if (x % 29 == 0) key = (x % 8) + std::uint64_t{3} * 5 * 7 * 11 * 13 * 17 * 19;
      std::uint32_t f = static_cast<std::uint32_t>(key);
      if (f == 0) f = static_cast<std::uint32_t>(key >> 32);
      if (f == 0) f = 0x89A50209;
      std::uint8_t want = kPerhapsSeen;
      for (std::size_t r = 0; r < rows.size(); ++r) {
        std::uint32_t& c = rows[r][key % rows[r].size()];
        if (want != kNeverSeen) want = c == 0 ? kNeverSeen : c == f ? kDefinitelySeen : want;
        c = f;
      }
      lower += want == kNeverSeen ? 1 : 0;
      upper += want != kDefinitelySeen ? 1 : 0;
      ASSERT_EQ(s->Update(key), want) << "capacity " << n << ", update " << i << ", key " << key;
    }
    EXPECT_EQ(s->UsedLower(), lower) << n;
    EXPECT_EQ(s->UsedUpper(), upper) << n;
  }
}

// The same for the last-seen sketch with payload: answers, times and counts equal those of
// updating the rows every time, with times that stay, advance and step back.
TEST(LastSeen32p, RepeatsAnsweredAsTheRowsWould) {
  for (std::uint64_t n : {std::uint64_t{2}, std::uint64_t{50}, std::uint64_t{5000}}) {
    auto s = lastseen32p::Sketch::New(n);
    ASSERT_TRUE(s);
    const auto sizes = RowSizes(n);
    std::vector<std::vector<std::uint64_t>> rows;
    for (std::uint32_t size : *sizes) rows.emplace_back(size, 0);
    std::uint32_t lower = 0, upper = 0, last_value = 0;
    std::uint32_t t = 1000;
    std::uint64_t x = 88172645463325252ULL;
    for (int i = 0; i < 50000; ++i) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      if (x % 97 == 0) t += 1 + static_cast<std::uint32_t>(x % 3);
      const std::uint32_t at = x % 211 == 0 ? t - 5 : t;  // now and then a late one
      std::uint64_t key = x % 8;
      if (x % 13 == 0) key = x;
      if (x % 29 == 0) key = (x % 8) + std::uint64_t{3} * 5 * 7 * 11 * 13 * 17 * 19;
      if (at >= last_value) last_value = at;
      const auto fp = static_cast<std::uint32_t>(key);
      std::uint8_t want = kPerhapsSeen;
      std::uint32_t want_last = UINT32_MAX;
      for (std::size_t r = 0; r < rows.size(); ++r) {
        std::uint64_t& c = rows[r][key % rows[r].size()];
        if (want != kNeverSeen) {
          if (c == 0) {
            want = kNeverSeen;
            want_last = 0;
          } else if (want == kPerhapsSeen) {
            if (static_cast<std::uint32_t>(c) == fp) {
              want = kDefinitelySeen;
              want_last = static_cast<std::uint32_t>(c >> 32);
            } else {
              want_last = std::min(want_last, static_cast<std::uint32_t>(c >> 32));
            }
          }
        }
        c = (std::uint64_t{last_value} << 32) | fp;
      }
      lower += want == kNeverSeen ? 1 : 0;
      upper += want != kDefinitelySeen ? 1 : 0;
      const auto got = s->LookupAndUpdate(key, at);
      ASSERT_EQ(got.status, want) << "capacity " << n << ", update " << i << ", key " << key;
      ASSERT_EQ(got.last, want_last) << "capacity " << n << ", update " << i << ", key " << key;
    }
    EXPECT_EQ(s->UsedLower(), lower) << n;
    EXPECT_EQ(s->UsedUpper(), upper) << n;
  }
}

TEST(LastSeen32p, LookupAndUpdate) {
  auto s = lastseen32p::Sketch::New(100);
  ASSERT_TRUE(s);
  auto a = s->LookupAndUpdate(7, 1000);
  EXPECT_EQ(a.status, kNeverSeen);
  EXPECT_EQ(a.last, 0u);
  a = s->LookupAndUpdate(7, 1030);
  EXPECT_EQ(a.status, kDefinitelySeen);
  EXPECT_EQ(a.last, 1000u);
  a = s->LookupAndUpdate(7, 900);  // time never goes back: written as 1030
  EXPECT_EQ(a.last, 1030u);
  a = s->LookupAndUpdate(7, 1040);
  EXPECT_EQ(a.last, 1030u);
  EXPECT_EQ(s->UsedLower(), 1u);
  EXPECT_EQ(s->UsedUpper(), 1u);
}

}  // namespace
}  // namespace qs::sketch

#include "dbagent/digestqueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace qs::dbagent {
namespace {

// The API as the sender sees it: records every batch; fails while told to.
struct FakeApi {
  std::mutex mu;
  std::vector<std::vector<apiclient::Query>> batches;
  std::atomic<bool> failing{false};

  SendDigestsFunc Func() {
    return [this](const std::vector<apiclient::Query>& q) -> std::expected<void, core::Error> {
      std::lock_guard lk(mu);
      batches.push_back(q);
      if (failing) return std::unexpected(core::Error("503 Service Unavailable"));
      return {};
    };
  }
  std::vector<std::size_t> Sizes() {
    std::lock_guard lk(mu);
    std::vector<std::size_t> out;
    for (const auto& b : batches) out.push_back(b.size());
    return out;
  }
};

struct Harness {
  explicit Harness(DigestQueueSettings s) {
    auto made = NewDigestQueue(s, api.Func(), ticks);
    EXPECT_TRUE(made.has_value());
    q = std::move(*made);
  }
  // n more ticks, each fully handled before this returns.
  void Ticks(int n) {
    for (int i = 0; i < n; ++i) {
      const std::uint64_t before = q->TicksHandled();
      ASSERT_TRUE(ticks.Put(core::WallClock::now()));
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (q->TicksHandled() == before) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }
  FakeApi api;
  core::Queue<core::WallTime> ticks{0};
  std::shared_ptr<ApiDigestQueue> q;
};

TEST(DigestQueue, AnswersAndTheAnnouncedSet) {
  Harness h({.queue_size = 500, .set_capacity = 3, .obfuscation = 0});
  EXPECT_EQ(h.q->QueueQueryDigest(1, "find a"), kDigestQueued);
  EXPECT_EQ(h.q->QueueQueryDigest(1, "find a"), kDigestKnown);
  EXPECT_EQ(h.q->QueueQueryDigest(0, "find a"), kDigestKnown) << "id 0 is never announced";
  EXPECT_EQ(h.q->QueueQueryDigest(9, ""), kDigestKnown) << "an empty digest is never announced";
  // Three other ids push 1 out of the set of three: it is announced again.
  for (std::uint64_t id : {2, 3, 4}) EXPECT_EQ(h.q->QueueQueryDigest(id, "d"), kDigestQueued);
  EXPECT_EQ(h.q->QueueQueryDigest(1, "find a"), kDigestQueued);
}

TEST(DigestQueue, AFullQueueDiscardsAndRemembersNothing) {
  Harness h({.queue_size = 2, .set_capacity = 100, .obfuscation = 0});
  EXPECT_EQ(h.q->QueueQueryDigest(1, "a"), kDigestQueued);
  EXPECT_EQ(h.q->QueueQueryDigest(2, "b"), kDigestQueued);
  EXPECT_EQ(h.q->QueueQueryDigest(3, "c"), kDigestFull);
  h.Ticks(1);
  EXPECT_EQ(h.q->QueueQueryDigest(3, "c"), kDigestQueued) << "tried again at its next occurrence";
}

TEST(DigestQueue, BatchesGrowAndShrink) {
  struct Case {
    const char* name;
    int digests;        // queued before the first tick
    int ticks;
    bool failing;
    std::int64_t queue_size;
    std::vector<std::size_t> sizes;
    std::size_t batch_after;
  };
  const Case cases[] = {
      {"200 pending, every call succeeds", 200, 5, false, 500, {64, 64, 64, 8}, 64},
      {"sustained backlog doubles after three full batches", 500, 4, false, 500, {64, 64, 64, 128}, 128},
      {"a failure with a small backlog keeps it and halves", 100, 1, true, 500, {64}, 32},
      {"failures halve down to 1 and stay there", 10, 8, true, 500, {10, 10, 10, 8, 4, 2, 1, 1}, 1},
  };
  for (const Case& c : cases) {
    Harness h({.queue_size = c.queue_size, .set_capacity = 10000, .obfuscation = 0});
    h.api.failing = c.failing;
    for (int i = 1; i <= c.digests; ++i) ASSERT_EQ(h.q->QueueQueryDigest(i, "d"), kDigestQueued) << c.name;
    h.Ticks(c.ticks);
    auto sizes = h.api.Sizes();
    if (sizes.size() > c.sizes.size()) sizes.resize(c.sizes.size());
    EXPECT_EQ(sizes, c.sizes) << c.name;
    EXPECT_EQ(h.q->BatchSize(), c.batch_after) << c.name;
    h.api.failing = false;
  }
}

TEST(DigestQueue, AFailureWithALongBacklogForgetsIt) {
  Harness h({.queue_size = 10, .set_capacity = 100, .obfuscation = 0});
  h.api.failing = true;
  for (std::uint64_t id = 1; id <= 6; ++id) ASSERT_EQ(h.q->QueueQueryDigest(id, "d"), kDigestQueued);
  h.Ticks(1);
  // More than half the queue was pending: all of it is forgotten and queued again next time.
  for (std::uint64_t id = 1; id <= 6; ++id) EXPECT_EQ(h.q->QueueQueryDigest(id, "d"), kDigestQueued) << id;
  h.api.failing = false;
  h.q->Close();
  const auto sizes = h.api.Sizes();
  ASSERT_EQ(sizes.size(), 2u);
  EXPECT_EQ(sizes[1], 6u);
}

TEST(DigestQueue, ObfuscationAnnouncesOnlyIds) {
  Harness h({.queue_size = 10, .set_capacity = 100, .obfuscation = 2});
  ASSERT_EQ(h.q->QueueQueryDigest(7, "find secret"), kDigestQueued);
  h.Ticks(1);
  std::lock_guard lk(h.api.mu);
  ASSERT_EQ(h.api.batches.size(), 1u);
  EXPECT_EQ(h.api.batches[0][0].Id, 7u);
  EXPECT_EQ(h.api.batches[0][0].Digest, "");
}

TEST(DigestQueue, CloseAnnouncesEverythingInOneCall) {
  // More than the pending list's room and more than a batch: the pending list plus whatever
  // is still queued all go out in the final call.
  Harness h({.queue_size = 100, .set_capacity = 1000, .obfuscation = 0});
  for (std::uint64_t id = 1; id <= 100; ++id) ASSERT_EQ(h.q->QueueQueryDigest(id, "d"), kDigestQueued);
  h.Ticks(1);  // 64 sent, 36 left pending
  for (std::uint64_t id = 101; id <= 200; ++id) ASSERT_EQ(h.q->QueueQueryDigest(id, "d"), kDigestQueued);
  h.q->Close();
  std::lock_guard lk(h.api.mu);
  ASSERT_EQ(h.api.batches.size(), 2u);
  EXPECT_EQ(h.api.batches[0].size(), 64u);
  EXPECT_EQ(h.api.batches[1].size(), 136u);
  std::set<std::uint64_t> sent;
  for (const auto& b : h.api.batches) {
    for (const auto& q : b) EXPECT_TRUE(sent.insert(q.Id).second) << q.Id;
  }
  EXPECT_EQ(sent.size(), 200u);
  EXPECT_EQ(h.q->QueueQueryDigest(300, "late"), kDigestFull) << "a closed queue takes nothing";
}

TEST(DigestQueue, SettingsThatCannotBeBuilt) {
  struct Case {
    std::int64_t queue_size, slots;
    bool ok;
  };
  const Case cases[] = {
      {500, 20000, true},          {1, 1, true},          {0, 20000, false},
      {-1, 20000, false},          {500, 0, false},       {500, std::int64_t{1} << 32, false},
      {500, (std::int64_t{1} << 32) + 5, true},  // only the low 32 bits count
      {500, std::int64_t{1} << 30, false},
  };
  for (const Case& c : cases) {
    const auto r = CheckDigestQueueSettings({.queue_size = c.queue_size, .set_capacity = c.slots, .obfuscation = 0});
    EXPECT_EQ(r.has_value(), c.ok) << c.queue_size << " " << c.slots;
  }
}

}  // namespace
}  // namespace qs::dbagent

#include "proto/tcp/sniffer/flatmap.h"

#include <gtest/gtest.h>

#include <random>
#include <unordered_map>

namespace qs::proto::tcp::sniffer::internal {
namespace {

// Random puts and takes of keys that crowd a few probe runs, against a standard map.
TEST(FlatMap, RandomOperationsMatchAStandardMap) {
  FlatMap<std::shared_ptr<int>> m;
  m.Reserve(64);
  std::unordered_map<std::uint64_t, int> model;
  std::mt19937_64 rng(5);
  for (int step = 0; step < 200000; ++step) {
    const std::uint64_t key = (rng() % 96) << (step % 3 == 0 ? 16 : 0);
    if (rng() % 2 == 0 && (model.size() < 64 || model.contains(key))) {
      const int v = static_cast<int>(rng() % 1000);
      m.Put(key, std::make_shared<int>(v));
      model[key] = v;
    } else {
      auto got = m.Take(key);
      auto it = model.find(key);
      ASSERT_EQ(got != nullptr, it != model.end());
      if (got) {
        ASSERT_EQ(*got, it->second);
        model.erase(it);
      }
    }
    ASSERT_EQ(m.size(), model.size());
    if (step % 101 == 0) {
      for (auto& [k, v] : model) {
        auto* f = m.Find(k);
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(**f, v);
      }
    }
  }
}

}  // namespace
}  // namespace qs::proto::tcp::sniffer::internal

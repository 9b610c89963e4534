// test-labels: concurrency
#include "util/sodium.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "util/uuid.hpp"

namespace sorvanel::util {
namespace {

TEST(SodiumInit, FirstUseFromManyThreadsAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kEach = 200;
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&ids, t] {
      // No lock is needed: `ids` has its full size before the threads start, and each thread
      // appends only to its own inner vector.
      for (int i = 0; i < kEach; ++i) ids[t].push_back(new_uuid_v4());
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& v : ids) all.insert(v.begin(), v.end());
  // A set drops duplicates, so reaching 8 * 200 = 1600 entries means no id came up twice.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace sorvanel::util

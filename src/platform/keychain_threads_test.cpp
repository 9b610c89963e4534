// The in-memory keychain stands in for the Secret Service in other modules'
// concurrency tests, so it must be safe to call from several threads.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/keychain.hpp"

namespace sorvanel::platform {
namespace {

TEST(MemoryKeychainThreads, ConcurrentWritersAndReadersSeeWholeValues) {
  MemoryKeychain keychain;
  constexpr int kWriters = 3;
  constexpr int kRounds = 200;
  const std::vector<std::string> values = {std::string(40, 'a'), std::string(40, 'b'),
                                           std::string(40, 'c')};
  ASSERT_TRUE(keychain.set("svc", "shared", values[0]));
  std::atomic<int> torn{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) {
        if (!keychain.set("svc", "shared", values[w])) ++failed;
        if (!keychain.set("svc", "own-" + std::to_string(w), values[w])) ++failed;
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds * kWriters; ++i) {
      auto got = keychain.get("svc", "shared");
      if (!got || !got->has_value()) {
        ++failed;
        continue;
      }
      const auto text = (*got)->view();
      if (text != values[0] && text != values[1] && text != values[2]) ++torn;
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (!keychain.remove("svc", "scratch")) ++failed;
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(failed.load(), 0);
  for (int w = 0; w < kWriters; ++w) {
    EXPECT_EQ(keychain.peek("svc", "own-" + std::to_string(w)), values[w]);
  }
  EXPECT_EQ(keychain.calls(MemoryKeychain::Operation::set), 2u * kWriters * kRounds + 1);
}

}  // namespace
}  // namespace sorvanel::platform

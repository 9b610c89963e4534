#include "runtime/mutex.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <vector>

#include "runtime/spawn.hpp"
#include "runtime/test_support.hpp"

namespace sorvanel::rt {
namespace {

using testing::Loop;

// A task that takes the lock, records `id`, and holds the lock until `release` is notified.
JoinHandle<void> locker(Loop& loop, AsyncMutex& m, std::vector<int>& order, int id) {
  return spawn(loop.executor(), [&m, &order, id]() -> Task<void> {
    auto g = co_await m.lock();
    order.push_back(id);
  });
}

TEST(AsyncMutex, WaitersGetTheLockInArrivalOrder) {
  Loop loop;
  AsyncMutex m;
  std::vector<int> order;
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  for (int id : {1, 2, 3}) locker(loop, m, order, id);
  loop.settle();
  EXPECT_TRUE(order.empty());
  held->unlock();
  // Release hands over without resuming the waiter inline, and nobody can barge in meanwhile.
  EXPECT_TRUE(order.empty());
  EXPECT_FALSE(m.try_lock());
  loop.settle();
  EXPECT_EQ(order, std::vector<int>({1, 2, 3}));
  EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, CancelledLockLeavesTheQueue) {
  Loop loop;
  AsyncMutex m;
  std::vector<int> order;
  auto held = m.try_lock();
  auto a = locker(loop, m, order, 1);
  auto b = locker(loop, m, order, 2);
  loop.settle();
  a.abort();
  loop.settle();
  EXPECT_TRUE(a.is_finished());
  held->unlock();
  loop.settle();
  EXPECT_EQ(order, std::vector<int>({2}));
  EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, CancellationAfterHandOverStillReleases) {
  Loop loop;
  AsyncMutex m;
  std::vector<int> order;
  auto held = m.try_lock();
  auto a = locker(loop, m, order, 1);
  loop.settle();
  held->unlock();  // handed to a; its resumption is pending
  a.abort();
  loop.settle();
  EXPECT_TRUE(a.is_finished());
  EXPECT_FALSE(m.is_locked());
  EXPECT_TRUE(m.try_lock());
}

TEST(AsyncMutex, HandOverToADestroyedWaiterIsPassedOn) {
  AsyncMutex m;
  auto held = m.try_lock();
  {
    Loop doomed;
    spawn(doomed.executor(), [&m]() -> Task<void> { auto g = co_await m.lock(); });
    doomed.settle();
    held->unlock();  // handed over, then the context goes away before the waiter resumes
  }
  EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, GuardsAreExclusiveAcrossThreads) {
  Runtime rt({.worker_threads = 4});
  AsyncMutex m;
  int inside = 0;  // guarded by m only
  int max_inside = 0;
  long total = 0;
  std::vector<JoinHandle<void>> tasks;
  for (int t = 0; t < 16; ++t) {
    tasks.push_back(spawn(rt.executor(), [&]() -> Task<void> {
      for (int i = 0; i < 100; ++i) {
        auto g = co_await m.lock();
        ++inside;
        max_inside = std::max(max_inside, inside);
        // Suspend while holding the lock so that others really queue.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        total += 1;
        --inside;
      }
    }));
  }
  rt.block_on([&]() -> Task<void> {
    for (auto& h : tasks) EXPECT_TRUE((co_await h.join()).has_value());
  }());
  EXPECT_EQ(total, 1600);
  EXPECT_EQ(max_inside, 1);
}

}  // namespace
}  // namespace sorvanel::rt

#include "runtime/runtime.hpp"
#include "runtime/rt.hpp"  // the umbrella header must stay self-contained

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace sorvanel::rt {
namespace {

TEST(Runtime, BlockOnReturnsTheValueOrRethrows) {
  Runtime rt({.worker_threads = 2});
  EXPECT_EQ(rt.block_on([]() -> Task<int> { co_return 42; }()), 42);
  EXPECT_THROW(rt.block_on([]() -> Task<void> {
    throw std::runtime_error("boom");
    co_return;
  }()),
               std::runtime_error);
}

TEST(Runtime, BlockingWorkRunsOffTheWorkersAndResumesOnThem) {
  Runtime rt({.worker_threads = 2, .blocking_threads = 2});
  struct Seen {
    Runtime* inside = nullptr;
    Runtime* after = nullptr;
    std::thread::id caller, worker;
    int value = 0;
  };
  Seen seen = rt.block_on([]() -> Task<Seen> {
    Seen s;
    s.caller = std::this_thread::get_id();
    s.value = co_await run_blocking([&s] {
      s.inside = Runtime::current();
      s.worker = std::this_thread::get_id();
      return 7;
    });
    s.after = Runtime::current();
    co_return s;
  }());
  EXPECT_EQ(seen.value, 7);
  EXPECT_EQ(seen.inside, nullptr);  // not a runtime worker
  EXPECT_NE(seen.worker, seen.caller);
  EXPECT_EQ(seen.after, &rt);  // back on a worker
}

TEST(Runtime, BlockingWorkPassesExceptionsAndVoid) {
  Runtime rt({.worker_threads = 2});
  std::atomic<int> ran{0};
  rt.block_on([&]() -> Task<void> {
    co_await run_blocking([&] { ran = 1; });
    EXPECT_THROW(co_await run_blocking([]() -> int { throw std::invalid_argument("bad"); }),
                 std::invalid_argument);
  }());
  EXPECT_EQ(ran.load(), 1);
}

}  // namespace
}  // namespace sorvanel::rt

// Costs of the runtime's hot paths: a broadcast send from a thread outside the runtime (as the
// audio callbacks do), and taking an uncontended AsyncMutex next to a plain std::mutex.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <mutex>
#include <vector>

#include "runtime/broadcast.hpp"
#include "runtime/mutex.hpp"
#include "runtime/spawn.hpp"

namespace sorvanel::rt {
namespace {

// Sends from the benchmark thread, which is not a runtime worker. Arg 0: one receiver that
// never reads (it lags; the send only stores). Arg n > 0: n receiver tasks that read
// continuously, so sends also post their wake-ups.
void BM_BroadcastSendFromForeignThread(benchmark::State& state) {
  Runtime rt({.worker_threads = 2});
  const int readers = static_cast<int>(state.range(0));
  std::optional<Broadcast<int>> tx(std::in_place, 128);
  auto idle = tx->subscribe();
  std::vector<JoinHandle<long>> tasks;
  for (int i = 0; i < readers; ++i) {
    tasks.push_back(spawn(rt.executor(), [rx = tx->subscribe()]() mutable -> Task<long> {
      long n = 0;
      while (true) {
        auto r = co_await rx.recv();
        if (!r && r.error().is_closed()) co_return n;
        ++n;
      }
    }));
  }
  int v = 0;
  for (auto _ : state) benchmark::DoNotOptimize(tx->send(v++));
  state.SetItemsProcessed(state.iterations());
  tx.reset();
  rt.block_on([&]() -> Task<void> {
    for (auto& t : tasks) co_await t.join();
  }());
}
BENCHMARK(BM_BroadcastSendFromForeignThread)->Arg(0)->Arg(1)->Arg(4)->UseRealTime();

void BM_AsyncMutexUncontended(benchmark::State& state) {
  asio::io_context ctx(1);
  AsyncMutex m;
  asio::co_spawn(
      ctx,
      [&]() -> Task<void> {
        for (auto _ : state) {
          auto guard = co_await m.lock();
          benchmark::DoNotOptimize(guard);
        }
      },
      asio::detached);
  ctx.run();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AsyncMutexUncontended);

void BM_AsyncMutexTryLock(benchmark::State& state) {
  AsyncMutex m;
  for (auto _ : state) {
    auto guard = m.try_lock();
    benchmark::DoNotOptimize(guard);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AsyncMutexTryLock);

void BM_StdMutexUncontended(benchmark::State& state) {
  std::mutex m;
  for (auto _ : state) {
    std::lock_guard guard(m);
    benchmark::DoNotOptimize(&guard);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StdMutexUncontended);

}  // namespace
}  // namespace sorvanel::rt

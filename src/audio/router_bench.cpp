// push + pop through the router beside a bare mutex-guarded deque, in one run.
// Each recycles one buffer so that only the hand-over is measured. The bare
// queue is measured twice: popped by a plain call, and popped through a
// coroutine the way the transcription consumer awaits the router, which shows
// how much of the difference is the await itself.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "audio/router.hpp"

namespace {

using sorvanel::AudioInputKind;
using sorvanel::audio::AudioChunk;
using sorvanel::audio::AudioRouter;

constexpr std::size_t kCapacity = 128;

void BM_RouterPushPop(benchmark::State& state) {
  boost::asio::io_context io(1);
  AudioRouter router(kCapacity);
  boost::asio::co_spawn(
      io,
      [&]() -> sorvanel::rt::Task<void> {
        std::vector<std::uint8_t> buffer(640);
        for (auto _ : state) {
          router.push(AudioInputKind::kMicrophone, 16000, std::move(buffer));
          std::optional<AudioChunk> chunk = co_await router.pop();
          buffer = std::move(chunk->data);
          benchmark::DoNotOptimize(chunk->seq);
        }
      },
      boost::asio::detached);
  io.run();
  state.SetItemsProcessed(state.iterations());
}

// What a plain queue costs: the same ring semantics with a mutex and a deque.
class BareQueue {
 public:
  void push(AudioInputKind source, std::uint32_t rate, std::vector<std::uint8_t> data) {
    std::lock_guard lock(mutex_);
    if (queue_.size() == kCapacity) queue_.pop_front();
    queue_.push_back(AudioChunk{std::move(data), next_seq_++, rate, source});
  }
  std::optional<AudioChunk> pop() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    AudioChunk chunk = std::move(queue_.front());
    queue_.pop_front();
    return chunk;
  }

 private:
  std::mutex mutex_;
  std::deque<AudioChunk> queue_;
  std::uint64_t next_seq_ = 0;
};

void BM_BareMutexDequePushPop(benchmark::State& state) {
  BareQueue queue;
  std::vector<std::uint8_t> buffer(640);
  for (auto _ : state) {
    queue.push(AudioInputKind::kMicrophone, 16000, std::move(buffer));
    std::optional<AudioChunk> chunk = queue.pop();
    buffer = std::move(chunk->data);
    benchmark::DoNotOptimize(chunk->seq);
  }
  state.SetItemsProcessed(state.iterations());
}

sorvanel::rt::Task<std::optional<AudioChunk>> pop_awaited(BareQueue& queue) {
  co_return queue.pop();
}

void BM_BareMutexDequeAwaitedPop(benchmark::State& state) {
  boost::asio::io_context io(1);
  BareQueue queue;
  boost::asio::co_spawn(
      io,
      [&]() -> sorvanel::rt::Task<void> {
        std::vector<std::uint8_t> buffer(640);
        for (auto _ : state) {
          queue.push(AudioInputKind::kMicrophone, 16000, std::move(buffer));
          std::optional<AudioChunk> chunk = co_await pop_awaited(queue);
          buffer = std::move(chunk->data);
          benchmark::DoNotOptimize(chunk->seq);
        }
      },
      boost::asio::detached);
  io.run();
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_RouterPushPop);
BENCHMARK(BM_BareMutexDequePushPop);
BENCHMARK(BM_BareMutexDequeAwaitedPop);

}  // namespace

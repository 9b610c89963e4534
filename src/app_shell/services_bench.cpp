// One 20 ms chunk of microphone audio (16 kHz mono, 640 bytes) from
// AudioRouter::push through the consumer that a session's start_inputs runs
// to the recognition connection's send, beside a bare push and pop of the
// router in the same run. Each chunk is timed on its own; the mean is the
// reported time and the 99th percentile a counter ("p99_us").
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <vector>

#include "app_shell/services.hpp"
#include "audio/controller.hpp"
#include "runtime/runtime.hpp"
#include "tts/fake_ports.hpp"

namespace sorvanel::app_shell {
namespace {

constexpr std::size_t kChunkBytes = 640;  // 20 ms at 16 kHz, 16-bit mono
constexpr std::uint32_t kRate = 16000;

using Clock = std::chrono::steady_clock;

// Per-chunk times, kept apart from the measured path; read once at the end.
class Samples {
 public:
  void reserve(std::size_t n) { micros_.reserve(n); }
  void add(Clock::duration d) {
    micros_.push_back(std::chrono::duration<double, std::micro>(d).count());
  }
  void report(benchmark::State& state) {
    if (micros_.empty()) return;
    const auto at = micros_.begin() + static_cast<std::ptrdiff_t>(micros_.size() * 99 / 100);
    std::nth_element(micros_.begin(), at, micros_.end());
    state.counters["p99_us"] = *at;
  }

 private:
  std::vector<double> micros_;
};

// Counts what it is asked to send and wakes the benchmark's thread; keeps
// nothing, so a long run does not grow.
class RecordingTransport final : public stt::SttTransport {
 public:
  rt::Task<std::expected<void, AppError>> send_audio(std::vector<std::uint8_t> pcm) override {
    bytes_.fetch_add(pcm.size(), std::memory_order_relaxed);
    sent_.fetch_add(1, std::memory_order_release);
    sent_.notify_one();
    co_return std::expected<void, AppError>();
  }
  rt::Task<std::expected<void, AppError>> finalize() override {
    co_return std::expected<void, AppError>();
  }
  rt::Task<std::expected<void, AppError>> keep_alive() override {
    co_return std::expected<void, AppError>();
  }
  rt::Task<std::expected<void, AppError>> close() override {
    ended_.store(true);
    ready_.notify_waiters();
    co_return std::expected<void, AppError>();
  }
  rt::Task<std::optional<stt::TransportEntry>> next_result() override {
    for (;;) {
      auto notified = ready_.notified();
      if (ended_.load()) co_return std::nullopt;
      co_await notified.wait();
    }
  }

  // Waits until more than `seen` chunks were sent; returns the new count.
  std::uint64_t wait_past(std::uint64_t seen) {
    for (;;) {
      const std::uint64_t now = sent_.load(std::memory_order_acquire);
      if (now > seen) return now;
      sent_.wait(now, std::memory_order_acquire);
    }
  }
  std::uint64_t bytes() const { return bytes_.load(); }

 private:
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<bool> ended_{false};
  rt::Notify ready_;
};

class RecordingFactory final : public stt::SttTransportFactory {
 public:
  std::shared_ptr<RecordingTransport> transport = std::make_shared<RecordingTransport>();
  rt::Task<std::expected<std::shared_ptr<stt::SttTransport>, AppError>> connect(
      lease::TempKey, SessionSettings, std::uint32_t) override {
    co_return std::shared_ptr<stt::SttTransport>(transport);
  }
};

// A microphone that opens at 16 kHz and never delivers: the benchmark
// pushes the chunks itself.
class QuietMicrophone final : public audio_engine::AudioCapture {
 public:
  std::expected<void, audio_engine::AudioError> start_capture(
      audio_engine::EventCallback) override {
    return {};
  }
  std::expected<void, audio_engine::AudioError> stop_capture() override { return {}; }
  std::expected<bool, audio_engine::AudioError> health_check() override { return true; }
  std::uint32_t sample_rate() const override { return kRate; }
  const audio_engine::CaptureConfig& config() const override { return config_; }

 private:
  audio_engine::CaptureConfig config_{320, kRate, 1};
};

class QuietMicrophones final : public audio::AudioCaptureFactory {
 public:
  std::unique_ptr<audio_engine::AudioCapture> create_microphone() override {
    return std::make_unique<QuietMicrophone>();
  }
};

class NoSystemAudio final : public audio::SystemAudioFactory {
 public:
  std::unique_ptr<system_audio::SystemAudioSource> create_system_audio() override {
    return nullptr;
  }
};

void BM_ChunkThroughTheSessionConsumer(benchmark::State& state) {
  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1});
  auto factory = std::make_shared<RecordingFactory>();
  audio::AudioRouter router(128);
  stt::SttManager stt(AppConfig::from_endpoint("https://backend.example"), runtime.executor(),
                      factory);
  auto audio = std::make_shared<audio::AudioController>(
      router, std::make_shared<QuietMicrophones>(), std::make_shared<NoSystemAudio>());
  auto tts = tts::TtsManager::make(std::make_shared<tts::testing::FakeTtsBackend>(),
                                   std::make_shared<tts::testing::FakeAudioPlayerPort>(),
                                   runtime.executor());
  AppServices services(runtime.executor(), router, audio, stt, tts, nullptr, nullptr,
                       std::string("https://backend.example"));

  // As a session start leaves it: a key pending, then the inputs started,
  // whose declaration connects.
  auto key = lease::TempKey::validated("temp:bench", util::UtcTime::now() + std::chrono::hours(1));
  if (!key || !runtime.block_on(stt.start_with_key(*key, SessionSettings{}))) {
    state.SkipWithError("the key was refused");
    return;
  }
  if (!runtime.block_on(services.start_inputs())) {
    state.SkipWithError("the inputs did not start");
    return;
  }

  Samples samples;
  samples.reserve(1 << 22);
  RecordingTransport& transport = *factory->transport;
  std::uint64_t sent = 0;
  for (auto _ : state) {
    std::vector<std::uint8_t> chunk(kChunkBytes);
    const auto begin = Clock::now();
    router.push(AudioInputKind::kMicrophone, kRate, std::move(chunk));
    sent = transport.wait_past(sent);
    const auto elapsed = Clock::now() - begin;
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    samples.add(elapsed);
  }
  samples.report(state);
  state.SetItemsProcessed(state.iterations());
  if (transport.bytes() != sent * kChunkBytes) state.SkipWithError("audio went missing");
  (void)runtime.block_on(services.stop_inputs());
  (void)runtime.block_on(services.stop_stt());
}
BENCHMARK(BM_ChunkThroughTheSessionConsumer)->UseManualTime();

void BM_BareRouterPushPop(benchmark::State& state) {
  boost::asio::io_context io(1);
  audio::AudioRouter router(128);
  Samples samples;
  samples.reserve(1 << 22);
  boost::asio::co_spawn(
      io,
      [&]() -> rt::Task<void> {
        for (auto _ : state) {
          std::vector<std::uint8_t> chunk(kChunkBytes);
          const auto begin = Clock::now();
          router.push(AudioInputKind::kMicrophone, kRate, std::move(chunk));
          std::optional<audio::AudioChunk> popped = co_await router.pop();
          const auto elapsed = Clock::now() - begin;
          benchmark::DoNotOptimize(popped->seq);
          state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
          samples.add(elapsed);
        }
      },
      boost::asio::detached);
  io.run();
  samples.report(state);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareRouterPushPop)->UseManualTime();

}  // namespace
}  // namespace sorvanel::app_shell

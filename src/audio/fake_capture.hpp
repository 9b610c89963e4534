#pragma once
// Doubles of the controller's capture factories: microphones and system audio
// that start and stop at once, fail or wait where the test scripts it, and
// hand the test the started source's callback, which it calls from a thread of
// its own as a device would. Thread-safe; no device is touched.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "audio/controller.hpp"
#include "util/wait_testing.hpp"

namespace sorvanel::audio::testing {

// Hands `event` to the callback `held` under `mu` (a copy taken under the
// lock) on a thread of its own, as a capture device's thread would; false when
// no callback is held.
template <class Callback, class Event>
bool deliver_from_own_thread(std::mutex& mu, const Callback& held, Event event) {
  Callback callback;
  {
    std::lock_guard lock(mu);
    callback = held;
  }
  if (!callback) return false;
  std::thread([&] { callback(std::move(event)); }).join();
  return true;
}

struct MicScript {
  std::optional<audio_engine::AudioError> start_error = std::nullopt;
  std::optional<audio_engine::AudioError> stop_error = std::nullopt;
  std::uint32_t rate = 48000;
  bool hold_stop = false;  // a stop waits for release_stops()
  bool healthy = true;     // what a started microphone's health check says
  // Sent from a thread of its own while the start is still under way.
  std::optional<audio_engine::AudioEvent> during_start = std::nullopt;
};

// The script is read at every start and stop, so a test may change it between
// them; the counts and the callback are the factory's, whatever microphone
// they came from.
class FakeMicrophones final : public AudioCaptureFactory {
  struct State {
    std::mutex mu;
    std::condition_variable changed;
    MicScript script;
    bool released = false;
    int created = 0;
    int stops = 0;
    audio_engine::EventCallback callback;  // of the started microphone
  };

  class Microphone final : public audio_engine::AudioCapture {
   public:
    explicit Microphone(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::expected<void, audio_engine::AudioError> start_capture(
        audio_engine::EventCallback callback) override {
      std::optional<audio_engine::AudioEvent> during_start;
      {
        std::lock_guard lock(state_->mu);
        if (state_->script.start_error) return std::unexpected(*state_->script.start_error);
        during_start = state_->script.during_start;
      }
      // Not under the lock: a device's thread calls the handler holding none
      // of its source's locks.
      if (during_start) std::thread([&] { callback(std::move(*during_start)); }).join();
      std::lock_guard lock(state_->mu);
      rate_ = state_->script.rate;
      running_ = true;
      state_->callback = std::move(callback);
      return {};
    }
    std::expected<void, audio_engine::AudioError> stop_capture() override {
      std::unique_lock lock(state_->mu);
      running_ = false;
      state_->callback = nullptr;
      ++state_->stops;
      state_->changed.notify_all();
      if (state_->script.hold_stop) state_->changed.wait(lock, [&] { return state_->released; });
      if (state_->script.stop_error) return std::unexpected(*state_->script.stop_error);
      return {};
    }
    std::expected<bool, audio_engine::AudioError> health_check() override {
      std::lock_guard lock(state_->mu);
      return running_ && state_->script.healthy;
    }
    std::uint32_t sample_rate() const override { return rate_; }
    const audio_engine::CaptureConfig& config() const override { return config_; }

   private:
    std::shared_ptr<State> state_;
    audio_engine::CaptureConfig config_{4096, 16000, 1};
    std::uint32_t rate_ = 0;
    bool running_ = false;  // under state_->mu
  };

 public:
  // A stop still held would never end.
  ~FakeMicrophones() override { release_stops(); }

  std::unique_ptr<audio_engine::AudioCapture> create_microphone() override {
    std::lock_guard lock(state_->mu);
    ++state_->created;
    return std::make_unique<Microphone>(state_);
  }

  void set_script(MicScript script) {
    std::lock_guard lock(state_->mu);
    state_->script = std::move(script);
  }
  void hold_stops() {
    std::lock_guard lock(state_->mu);
    state_->script.hold_stop = true;
  }
  void release_stops() {
    std::lock_guard lock(state_->mu);
    state_->released = true;
    state_->changed.notify_all();
  }
  // False when fewer than `n` stops began within `limit`.
  bool wait_stops(int n, std::chrono::milliseconds limit = util::testing::kWaitLimit) {
    std::unique_lock lock(state_->mu);
    return state_->changed.wait_for(lock, limit, [&] { return state_->stops >= n; });
  }
  int created() const {
    std::lock_guard lock(state_->mu);
    return state_->created;
  }
  int stops() const {
    std::lock_guard lock(state_->mu);
    return state_->stops;
  }

  // An event from the started microphone's own thread, as its device sends
  // it; false when no microphone is started.
  bool deliver(audio_engine::AudioEvent event) {
    return deliver_from_own_thread(state_->mu, state_->callback, std::move(event));
  }
  // One chunk of samples at the scripted rate.
  bool feed(std::vector<std::uint8_t> bytes) {
    std::uint32_t rate = 0;
    {
      std::lock_guard lock(state_->mu);
      rate = state_->script.rate;
    }
    return deliver(audio_engine::AudioEvent::data(std::move(bytes), rate));
  }

 private:
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

struct SystemScript {
  std::optional<system_audio::SystemAudioError> start_error = std::nullopt;
  std::optional<system_audio::SystemAudioError> stop_error = std::nullopt;
};

// Lists what the test says; permission is granted.
class FakeSystemAudio final : public SystemAudioFactory {
  struct State {
    std::mutex mu;
    SystemScript script;
    std::vector<system_audio::AudioSourceInfo> sources;
    std::vector<std::optional<system_audio::AudioSourceFilter>> starts;
    int stops = 0;
    system_audio::CaptureCallback callback;  // of the running stream
  };

  class Source final : public system_audio::SystemAudioSource {
   public:
    explicit Source(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::expected<std::vector<system_audio::AudioSourceInfo>, system_audio::SystemAudioError>
    list_sources() override {
      std::lock_guard lock(state_->mu);
      return state_->sources;
    }
    std::expected<void, system_audio::SystemAudioError> start(
        std::optional<system_audio::AudioSourceFilter> filter, system_audio::SystemCaptureConfig,
        system_audio::CaptureCallback callback) override {
      std::lock_guard lock(state_->mu);
      if (state_->script.start_error) return std::unexpected(*state_->script.start_error);
      state_->starts.push_back(std::move(filter));
      state_->callback = std::move(callback);
      return {};
    }
    std::expected<void, system_audio::SystemAudioError> stop() override {
      std::lock_guard lock(state_->mu);
      state_->callback = nullptr;
      ++state_->stops;
      if (state_->script.stop_error) return std::unexpected(*state_->script.stop_error);
      return {};
    }
    system_audio::PermissionStatus check_permission() override {
      return system_audio::PermissionStatus::kGranted;
    }
    bool request_permission() override { return true; }

   private:
    std::shared_ptr<State> state_;
  };

 public:
  std::unique_ptr<system_audio::SystemAudioSource> create_system_audio() override {
    return std::make_unique<Source>(state_);
  }
  void set_script(SystemScript script) {
    std::lock_guard lock(state_->mu);
    state_->script = std::move(script);
  }
  void set_sources(std::vector<system_audio::AudioSourceInfo> sources) {
    std::lock_guard lock(state_->mu);
    state_->sources = std::move(sources);
  }
  // The filter of every successful start, in order.
  std::vector<std::optional<system_audio::AudioSourceFilter>> starts() const {
    std::lock_guard lock(state_->mu);
    return state_->starts;
  }
  int stops() const {
    std::lock_guard lock(state_->mu);
    return state_->stops;
  }
  // An event from the running stream's own thread; false when none runs.
  bool deliver(system_audio::CaptureEvent event) {
    return deliver_from_own_thread(state_->mu, state_->callback, std::move(event));
  }

 private:
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace sorvanel::audio::testing

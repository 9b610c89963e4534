#include "synthetic.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace sorvanel::audio_engine {
namespace {

using namespace std::chrono_literals;

std::vector<std::int16_t> decode_s16le(const Bytes& bytes) {
  std::vector<std::int16_t> out;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    out.push_back(static_cast<std::int16_t>(bytes[i] | (bytes[i + 1] << 8)));
  }
  return out;
}

// A pacer the test steps by hand: each pause blocks until the test lets one
// more pause finish, so "the generator is still pausing" is a fact, not a race.
class SteppedPacer {
 public:
  Pacer pacer() {
    return [self = state_](std::chrono::milliseconds d) {
      std::unique_lock lock(self->m);
      self->pauses.push_back(d);
      self->cv.notify_all();
      self->cv.wait(lock, [&] { return self->released > 0 || self->open; });
      if (!self->open) --self->released;
    };
  }
  // Waits until the generator has entered its n-th pause.
  bool wait_paused(std::size_t n) {
    std::unique_lock lock(state_->m);
    return state_->cv.wait_for(lock, 5s, [&] { return state_->pauses.size() >= n; });
  }
  void release_one() {
    std::lock_guard lock(state_->m);
    ++state_->released;
    state_->cv.notify_all();
  }
  void open() {
    std::lock_guard lock(state_->m);
    state_->open = true;
    state_->cv.notify_all();
  }
  std::vector<std::chrono::milliseconds> pauses() {
    std::lock_guard lock(state_->m);
    return state_->pauses;
  }

 private:
  struct State {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::chrono::milliseconds> pauses;
    int released = 0;
    bool open = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

struct Recorder {
  std::mutex m;
  std::vector<AudioEvent::Data> frames;

  EventCallback callback(const std::shared_ptr<Recorder>& self) {
    return [self](AudioEvent event) {
      std::lock_guard lock(self->m);
      self->frames.push_back(std::get<AudioEvent::Data>(std::move(event.value)));
    };
  }
  std::vector<AudioEvent::Data> take() {
    std::lock_guard lock(m);
    return frames;
  }
};

// The generator ends a moment after its last pause returns; poll briefly.
bool becomes_idle(SyntheticCapture& source) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!source.health_check().value()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(SyntheticTone, SampleValuesUseTheToneScale) {
  float phase = 0.0f;
  const auto first = generate_sine_wave(16000, 2, phase, 440.0f);
  EXPECT_EQ(decode_s16le(synthetic_to_s16le(first)), (std::vector<std::int16_t>{0, 2816}));

  // 32767, not the microphone's 32768: 0.5 gives 16383 here and 16384 there.
  const std::vector<float> values = {0.5f, -0.5f, 1.0f, -1.0f, 1.5f, -1.5f, std::nanf("")};
  EXPECT_EQ(decode_s16le(synthetic_to_s16le(values)),
            (std::vector<std::int16_t>{16383, -16383, 32767, -32767, 32767, -32768, 0}));
}

TEST(SyntheticTone, PhaseWrapsAndStaysOnTheSine) {
  float phase = 0.0f;
  const auto samples = generate_sine_wave(16000, 200, phase, 440.0f);
  ASSERT_EQ(samples.size(), 200u);
  for (std::size_t n = 0; n < samples.size(); ++n) {
    const double expected = 0.5 * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(n) / 16000.0);
    EXPECT_NEAR(samples[n], expected, 1e-4) << "sample " << n;
  }
  EXPECT_GE(phase, 0.0f);
  EXPECT_LE(phase, 6.2831855f);
}

TEST(SyntheticTone, FramePauseIsTruncatedAndSaturates) {
  const struct {
    std::size_t frame_size;
    std::uint32_t rate;
    std::chrono::milliseconds pause;
  } cases[] = {
      {4096, 16000, 256ms},
      {1000, 48000, 20ms},  // 20.83 ms
      {0, 16000, 0ms},
      {0, 0, 0ms},  // 0 / 0
      {1, 0, std::chrono::milliseconds::max()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(synthetic_frame_pause(c.frame_size, c.rate), c.pause)
        << c.frame_size << " samples at " << c.rate << " Hz";
  }
}

TEST(SyntheticCapture, DeliversPacedFramesThatContinueTheSine) {
  SteppedPacer pacer;
  auto recorder = std::make_shared<Recorder>();
  SyntheticCapture source(CaptureConfig{25, 16000, 1}, pacer.pacer());
  EXPECT_EQ(source.sample_rate(), 16000u);
  EXPECT_EQ(source.config(), (CaptureConfig{25, 16000, 1}));
  EXPECT_FALSE(source.health_check().value());

  ASSERT_TRUE(source.start_capture(recorder->callback(recorder)).has_value());
  EXPECT_TRUE(source.health_check().value());
  // Three frames cross the phase wrap twice.
  for (std::size_t i = 1; i <= 3; ++i) {
    ASSERT_TRUE(pacer.wait_paused(i));
    if (i < 3) pacer.release_one();
  }
  ASSERT_TRUE(source.stop_capture().has_value());
  pacer.open();
  ASSERT_TRUE(becomes_idle(source));

  const auto frames = recorder->take();
  ASSERT_EQ(frames.size(), 3u);
  std::vector<std::int16_t> all;
  for (const auto& f : frames) {
    EXPECT_EQ(f.bytes.size(), 50u);
    EXPECT_EQ(f.sample_rate, 16000u);
    EXPECT_EQ(f.channels, 1);
    const auto values = decode_s16le(f.bytes);
    all.insert(all.end(), values.begin(), values.end());
  }
  EXPECT_EQ(all[0], 0);
  EXPECT_EQ(all[1], 2816);
  for (std::size_t n = 0; n < all.size(); ++n) {
    const double expected =
        0.5 * 32767.0 * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(n) / 16000.0);
    EXPECT_NEAR(all[n], expected, 2.0) << "sample " << n;
  }
  for (const auto d : pacer.pauses()) EXPECT_EQ(d, 1ms);  // 25 / 16000 s = 1.56 ms
}

TEST(SyntheticCapture, ApplicationConfigGivesFrameOf8192BytesEvery256ms) {
  SteppedPacer pacer;
  auto recorder = std::make_shared<Recorder>();
  SyntheticCapture source(CaptureConfig{4096, 16000, 1}, pacer.pacer());
  ASSERT_TRUE(source.start_capture(recorder->callback(recorder)).has_value());
  ASSERT_TRUE(pacer.wait_paused(1));
  ASSERT_TRUE(source.stop_capture().has_value());
  pacer.open();
  ASSERT_TRUE(becomes_idle(source));
  const auto frames = recorder->take();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].bytes.size(), 8192u);
  EXPECT_EQ(pacer.pauses().at(0), 256ms);
}

TEST(SyntheticCapture, RestartWhileTheGeneratorStillPausesIsRefused) {
  SteppedPacer pacer;
  auto recorder = std::make_shared<Recorder>();
  SyntheticCapture source(CaptureConfig{64, 16000, 1}, pacer.pacer());

  EXPECT_EQ(source.stop_capture().error(), AudioError::not_running());
  ASSERT_TRUE(source.start_capture(recorder->callback(recorder)).has_value());
  EXPECT_EQ(source.start_capture(recorder->callback(recorder)).error(),
            AudioError::already_running());
  ASSERT_TRUE(pacer.wait_paused(1));

  ASSERT_TRUE(source.stop_capture().has_value());
  const auto second_stop = source.stop_capture();
  ASSERT_FALSE(second_stop.has_value());
  EXPECT_EQ(to_string(second_stop.error()), "Capture not running");

  // Stopped, but the generator is still in its pause: still capturing.
  EXPECT_TRUE(source.health_check().value());
  EXPECT_EQ(source.start_capture(recorder->callback(recorder)).error(),
            AudioError::already_running());

  pacer.release_one();
  ASSERT_TRUE(becomes_idle(source));
  EXPECT_EQ(recorder->take().size(), 1u);  // no frame after the stop was seen

  // Idle again: a new start runs a new generator from phase 0.
  ASSERT_TRUE(source.start_capture(recorder->callback(recorder)).has_value());
  ASSERT_TRUE(pacer.wait_paused(2));
  ASSERT_TRUE(source.stop_capture().has_value());
  pacer.open();
  ASSERT_TRUE(becomes_idle(source));
  const auto frames = recorder->take();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].bytes, frames[0].bytes);
}

TEST(SyntheticCapture, GeneratorOutlivesItsSource) {
  SteppedPacer pacer;
  auto recorder = std::make_shared<Recorder>();
  std::weak_ptr<Recorder> weak = recorder;
  {
    SyntheticCapture source(CaptureConfig{32, 8000, 1}, pacer.pacer());
    ASSERT_TRUE(source.start_capture(recorder->callback(recorder)).has_value());
    ASSERT_TRUE(pacer.wait_paused(1));
    ASSERT_TRUE(source.stop_capture().has_value());
  }
  recorder.reset();
  EXPECT_FALSE(weak.expired());  // the generator still holds the callback
  pacer.release_one();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!weak.expired() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(weak.expired());  // and lets go of it when it ends
}

}  // namespace
}  // namespace sorvanel::audio_engine

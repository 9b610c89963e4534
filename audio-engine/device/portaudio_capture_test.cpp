// The microphone engine over the real PortAudio host, on the ALSA file device
// of scripts/with-capture-device, whose samples are known.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture.hpp"
#include "device/capture_device_testing.hpp"
#include "device/portaudio_host.hpp"

namespace sorvanel::audio_engine {
namespace {

using namespace std::chrono_literals;
using namespace device::testing;

constexpr CaptureConfig kAppConfig{4096, 16000, 1};

// Channel 0 of interleaved samples as 16-bit values, written the plain way
// (scale by 32768, limit, truncate toward zero, NaN as 0) to check the
// engine's vectorised conversion against.
std::vector<std::int16_t> channel_zero_as_s16(const std::vector<float>& interleaved,
                                              std::uint16_t channels) {
  std::vector<std::int16_t> out;
  for (std::size_t i = 0; i + channels <= interleaved.size(); i += channels) {
    const double x = interleaved[i];
    if (std::isnan(x)) {
      out.push_back(0);
      continue;
    }
    out.push_back(
        static_cast<std::int16_t>(std::trunc(std::clamp(x * 32768.0, -32768.0, 32767.0))));
  }
  return out;
}

std::vector<std::int16_t> s16le(const Bytes& bytes) {
  std::vector<std::int16_t> out;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    out.push_back(static_cast<std::int16_t>(bytes[i] | (bytes[i + 1] << 8)));
  }
  return out;
}

// Keeps the first `wanted` samples the capture delivers, with the size and
// rate of every buffer that carried them, every error, and whatever arrives
// once the test has declared the capture stopped.
class Recorder : public std::enable_shared_from_this<Recorder> {
 public:
  struct Seen {
    std::vector<std::int16_t> samples;
    std::vector<std::size_t> buffer_frames;
    std::vector<std::uint32_t> rates;
    std::vector<std::string> errors;
    int after_stop = 0;
  };

  explicit Recorder(std::size_t wanted) : wanted_(wanted) { seen_.samples.reserve(wanted); }

  EventCallback callback() {
    return [self = shared_from_this()](AudioEvent event) { self->on_event(std::move(event)); };
  }

  bool wait_for_samples() {
    return wait([&] { return seen_.samples.size() >= wanted_; });
  }
  bool wait_for_error() {
    return wait([&] { return !seen_.errors.empty(); });
  }

  // Called once stop_capture has returned: from here on nothing may arrive.
  void stopped() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }

  Seen seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  static std::shared_ptr<Recorder> make(std::size_t wanted) {
    return std::make_shared<Recorder>(wanted);
  }

 private:
  void on_event(AudioEvent event) {
    std::lock_guard lock(mutex_);
    if (stopped_) {
      ++seen_.after_stop;
      return;
    }
    if (auto* error = std::get_if<AudioEvent::Error>(&event.value)) {
      seen_.errors.push_back(error->message);
    } else if (seen_.samples.size() < wanted_) {
      const auto& data = std::get<AudioEvent::Data>(event.value);
      const auto samples = s16le(data.bytes);
      seen_.buffer_frames.push_back(samples.size());
      seen_.rates.push_back(data.sample_rate);
      const std::size_t take = std::min(samples.size(), wanted_ - seen_.samples.size());
      seen_.samples.insert(seen_.samples.end(), samples.begin(), samples.begin() + take);
    }
    cv_.notify_all();
  }

  template <typename Done>
  bool wait(Done done) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 20s, done);
  }

  std::size_t wanted_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopped_ = false;
  Seen seen_;
};

// The index of the first sample where `got` and `want` differ, over the
// shorter of the two; its length when they agree.
std::size_t first_difference(const std::vector<std::int16_t>& got,
                             const std::vector<std::int16_t>& want) {
  const std::size_t n = std::min(got.size(), want.size());
  return static_cast<std::size_t>(std::mismatch(got.begin(), got.begin() + n, want.begin()).first -
                                  got.begin());
}

class PortAudioCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto path = capture_input_path();
    if (!path) GTEST_SKIP() << "run under scripts/with-capture-device";
    input_ = read_capture_input(*path);
    ASSERT_FALSE(input_.empty());
    const auto truth = portaudio_default_input();
    ASSERT_TRUE(truth.has_value()) << "PortAudio sees no default input device";
    truth_ = *truth;
    rate_ = static_cast<std::uint32_t>(truth_.default_sample_rate);
    expected_ = channel_zero_as_s16(input_, kInputChannels);
  }

  std::vector<float> input_;
  PortAudioDefaultInput truth_;
  std::uint32_t rate_ = 0;
  std::vector<std::int16_t> expected_;
};

TEST_F(PortAudioCapture, DefaultConfigurationIsTheDeviceRateAndAtMostTwoFloatChannels) {
  auto host = device::make_portaudio_host();
  auto input = host->default_input_device();
  ASSERT_NE(input, nullptr);
  const auto config = input->default_input_config();
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(config->sample_rate, rate_);
  EXPECT_EQ(config->channels, std::min(truth_.max_input_channels, 2));
  EXPECT_EQ(config->format, device::SampleFormat::F32);
  // The input file is laid out for the stream that this configuration opens.
  EXPECT_EQ(config->channels, kInputChannels);
}

TEST_F(PortAudioCapture, EveryStartDeliversChannelZeroOfTheInputAndStopLeavesNothingRunning) {
  // The fixture must hold the cases that matter, or comparing proves little.
  EXPECT_TRUE(std::any_of(input_.begin(), input_.end(), [](float x) { return std::isnan(x); }));
  EXPECT_TRUE(std::count(expected_.begin(), expected_.end(), 32767) > 1);
  EXPECT_TRUE(std::count(expected_.begin(), expected_.end(), -32768) > 1);

  const auto threads_before = thread_names();
  DeviceCapture mic(kAppConfig);
  EXPECT_EQ(mic.sample_rate(), 16000u);

  for (int cycle = 0; cycle < 3; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    auto recorder = Recorder::make(expected_.size());
    const auto started = mic.start_capture(recorder->callback());
    ASSERT_TRUE(started.has_value()) << to_string(started.error());
    EXPECT_EQ(mic.sample_rate(), rate_);
    EXPECT_TRUE(mic.health_check().value());
    ASSERT_TRUE(recorder->wait_for_samples());

    ASSERT_TRUE(mic.stop_capture().has_value());
    recorder->stopped();
    EXPECT_FALSE(mic.health_check().value());
    EXPECT_EQ(mic.sample_rate(), rate_);

    const auto seen = recorder->seen();
    EXPECT_TRUE(seen.errors.empty());
    // Each open reads the input from its start.
    ASSERT_EQ(seen.samples.size(), expected_.size());
    const std::size_t at = first_difference(seen.samples, expected_);
    EXPECT_EQ(at, expected_.size()) << "sample " << at << ": got " << seen.samples[at] << ", want "
                                    << expected_[at] << " from " << input_[at * kInputChannels];
    // Buffers of 10 ms at the device's rate, each tagged with that rate.
    EXPECT_TRUE(std::all_of(seen.buffer_frames.begin(), seen.buffer_frames.end(),
                            [&](std::size_t n) { return n == rate_ / 100; }));
    EXPECT_TRUE(std::all_of(seen.rates.begin(), seen.rates.end(),
                            [&](std::uint32_t r) { return r == rate_; }));

    // Neither the stream's thread nor ours outlives the stop. The device is
    // not paced, so a stream left running would call back many times in the
    // moment waited here.
    EXPECT_TRUE(eventually([&] { return thread_names() == threads_before; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(recorder->seen().after_stop, 0);
  }
}

TEST_F(PortAudioCapture, DeviceThatStopsByItselfIsReportedGoneAndStaysHeldUntilStopped) {
  FailingDeviceScope failing;
  DeviceCapture mic(kAppConfig);
  auto recorder = Recorder::make(expected_.size());
  const auto started = mic.start_capture(recorder->callback());
  ASSERT_TRUE(started.has_value()) << to_string(started.error());
  ASSERT_TRUE(recorder->wait_for_error());

  // What came before the loss is the start of the input.
  auto seen = recorder->seen();
  EXPECT_EQ(seen.errors, std::vector<std::string>{kDeviceGone});
  EXPECT_LT(seen.samples.size(), expected_.size());
  EXPECT_EQ(first_difference(seen.samples, expected_), seen.samples.size());
  // The owner decides what a loss means; until it stops the capture, the
  // capture is held.
  EXPECT_TRUE(mic.health_check().value());

  ASSERT_TRUE(mic.stop_capture().has_value());
  recorder->stopped();
  EXPECT_FALSE(mic.health_check().value());
  EXPECT_EQ(recorder->seen().errors.size(), 1u);
}

}  // namespace
}  // namespace sorvanel::audio_engine

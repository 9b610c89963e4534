// The audio controller as the application builds it, over the real PortAudio
// host, on the ALSA file device of scripts/with-capture-device.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "audio/controller.hpp"
#include "device/capture_device_testing.hpp"
#include "runtime/loop_testing.hpp"
#include "runtime/spawn.hpp"

namespace sorvanel::audio {
namespace {

using namespace audio_engine::device::testing;

class AudioControllerOnDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!capture_input_path()) GTEST_SKIP() << "run under scripts/with-capture-device";
    const auto truth = portaudio_default_input();
    ASSERT_TRUE(truth.has_value()) << "PortAudio sees no default input device";
    rate_ = static_cast<std::uint32_t>(truth->default_sample_rate);
  }

  // The next chunk in the router, or nothing once it is closed and empty.
  std::optional<AudioChunk> pop() {
    std::optional<std::optional<AudioChunk>> popped;
    rt::spawn(loop_.executor(),
              [this, &popped]() -> rt::Task<void> { popped.emplace(co_await router_.pop()); });
    // A push from the capture thread posts the consumer's wake-up here.
    EXPECT_TRUE(eventually([&] {
      loop_.settle();
      return popped.has_value();
    }));
    return popped ? std::move(*popped) : std::nullopt;
  }

  rt::testing::Loop loop_;
  AudioRouter router_{128};
  std::uint32_t rate_ = 0;
};

TEST_F(AudioControllerOnDevice, MicrophoneFeedsTheRouterInTenMillisecondChunksAtTheDeviceRate) {
  AudioController controller(router_);
  auto errors = controller.subscribe_errors();
  const auto started = controller.start_microphone();
  ASSERT_TRUE(started.has_value()) << to_string(started.error());
  EXPECT_EQ(*started, rate_);
  EXPECT_EQ(controller.microphone_sample_rate(), rate_);
  EXPECT_TRUE(controller.is_microphone_running());
  ASSERT_TRUE(pop().has_value());

  ASSERT_TRUE(controller.stop_microphone().has_value());
  EXPECT_FALSE(controller.has_microphone());
  EXPECT_FALSE(controller.is_microphone_running());

  // The device is not paced, so the router has long been full: it holds the
  // latest chunks, each 10 ms of 16-bit mono at the device's rate.
  router_.close();
  std::vector<AudioChunk> chunks;
  while (auto chunk = pop()) chunks.push_back(std::move(*chunk));
  ASSERT_FALSE(chunks.empty());
  EXPECT_LE(chunks.size(), 128u);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(chunks[i].source, AudioInputKind::kMicrophone);
    EXPECT_EQ(chunks[i].sample_rate, rate_);
    EXPECT_EQ(chunks[i].data.size(), 2 * (rate_ / 100));
    if (i > 0) {
      EXPECT_GT(chunks[i].seq, chunks[i - 1].seq);
    }
  }
  EXPECT_FALSE(errors.try_recv().has_value());
}

TEST_F(AudioControllerOnDevice, DeviceThatGoesAwayIsPublishedAndTheMicrophoneStaysHeld) {
  FailingDeviceScope failing;
  AudioController controller(router_);
  auto errors = controller.subscribe_errors();
  const auto started = controller.start_microphone();
  ASSERT_TRUE(started.has_value()) << to_string(started.error());

  std::optional<CaptureErrorEvent> published;
  ASSERT_TRUE(eventually([&] {
    if (auto item = errors.try_recv()) published = std::move(*item);
    return published.has_value();
  }));
  EXPECT_EQ(published->first, AudioInputKind::kMicrophone);
  EXPECT_EQ(published->second,
            (AppError{.code = "microphone_capture_failed",
                      .source = "audio",
                      .message = kDeviceGone,
                      .recoverable = true,
                      .suggested_action = "Check microphone permission and restart capture"}));
  EXPECT_TRUE(controller.has_microphone());
  EXPECT_FALSE(controller.is_microphone_running());

  ASSERT_TRUE(controller.stop_microphone().has_value());
  EXPECT_FALSE(controller.has_microphone());
  EXPECT_FALSE(errors.try_recv().has_value());  // reported once
}

}  // namespace
}  // namespace sorvanel::audio

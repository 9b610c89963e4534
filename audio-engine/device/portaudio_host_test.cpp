#include "device/portaudio_host.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "capture.hpp"
#include "util/diag.hpp"

namespace sorvanel::audio_engine {
namespace {

// Collects what the process writes to its standard error while alive, by
// pointing descriptor 2 at a file (the test's own doing; the code under test
// must keep descriptor 2 as it finds it).
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    path_ = testing::TempDir() + "sorvanel-stderr-XXXXXX";
    const int fd = mkstemp(path_.data());
    saved_ = dup(2);
    dup2(fd, 2);
    close(fd);
  }
  ~StderrCapture() { restore(); }
  std::string finish() {
    restore();
    std::ifstream in(path_);
    std::stringstream text;
    text << in.rdbuf();
    unlink(path_.c_str());
    return text.str();
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  std::string path_;
  int saved_ = -1;
};

TEST(PortAudioHost, WithoutAnInputDeviceStartFailsCleanlyAndQuietly) {
  {
    auto host = device::make_portaudio_host();
    if (host->default_input_device() != nullptr) {
      GTEST_SKIP() << "this machine has an input device; the no-device path is covered on CI";
    }
  }
  StderrCapture capture;
  DeviceCapture mic(CaptureConfig{4096, 16000, 1});
  const auto started = mic.start_capture([](AudioEvent) {});
  util::diag("audio-test", "after the device lookup");
  const std::string written = capture.finish();

  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(to_string(started.error()), "Device not found: default input device");
  EXPECT_FALSE(mic.health_check().value());
  // Nothing from ALSA or JACK; our own diagnostics still reach standard error.
  EXPECT_EQ(written, "[sorvanel:audio-test] after the device lookup\n");
}

TEST(PortAudioHost, ReportsAFloatConfigurationOfAtMostTwoChannels) {
  auto host = device::make_portaudio_host();
  auto input = host->default_input_device();
  if (input == nullptr) GTEST_SKIP() << "no input device on this machine";
  const auto config = input->default_input_config();
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(config->format, device::SampleFormat::F32);
  EXPECT_LE(config->channels, 2);
  EXPECT_GT(config->sample_rate, 0u);
}

}  // namespace
}  // namespace sorvanel::audio_engine

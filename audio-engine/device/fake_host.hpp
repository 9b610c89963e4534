#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "device/host.hpp"

namespace sorvanel::audio_engine::device {

// What the fake default input device reports and how it misbehaves.
struct FakeDevice {
  std::string name = "Fake Microphone";
  // The default input configuration, or the text of a failure to read it.
  std::expected<StreamConfig, std::string> config = StreamConfig{48000, 2, SampleFormat::F32};
  std::optional<std::string> build_error;  // building the stream fails with this text
  std::optional<std::string> play_error;   // starting the stream fails with this text
  bool throw_on_build = false;             // building the stream throws
};

// A scriptable audio system for tests: the test sets the default device,
// then drives the one open stream (buffers, device loss, backend failures)
// from its own thread as a device thread would. Its hosts may be made and
// used on any thread.
class FakeAudioSystem : public std::enable_shared_from_this<FakeAudioSystem> {
 public:
  static std::shared_ptr<FakeAudioSystem> create(std::optional<FakeDevice> device = FakeDevice{});

  HostFactory host_factory();

  // Applies to the next host lookup; nothing means "no input device".
  void set_default_device(std::optional<FakeDevice> device);
  // The next poll of the open stream throws.
  void throw_on_next_poll();

  // Delivers one buffer to the playing stream's data callback. False when no
  // stream plays or the buffer's type is not the stream's format.
  bool deliver(const SampleBuffer& buffer);
  // The device goes away: the stream is paused and its error callback gets
  // the device-unavailable failure. False without an open stream.
  bool disconnect();
  // The backend reports a failure with this text. False without an open stream.
  bool fail(std::string text);

  bool stream_open() const;
  bool stream_playing() const;
  std::size_t streams_built() const;
  std::size_t streams_released() const;
  std::size_t hosts_made() const;
  std::size_t polls() const;
  // The configuration the last stream was built with.
  std::optional<StreamConfig> last_stream_config() const;
  // The name of the thread that built the last stream.
  std::string builder_thread_name() const;

 private:
  class Host;
  class Device;
  class Stream;
  friend class Host;
  friend class Device;
  friend class Stream;

  FakeAudioSystem() = default;

  mutable std::mutex mutex_;
  std::optional<FakeDevice> device_;
  Stream* stream_ = nullptr;  // the open stream, registered by itself
  bool throw_on_poll_ = false;
  std::size_t built_ = 0;
  std::size_t released_ = 0;
  std::size_t hosts_ = 0;
  std::size_t polls_ = 0;
  std::optional<StreamConfig> last_config_;
  std::string builder_thread_;
};

}  // namespace sorvanel::audio_engine::device

#pragma once

#include "tts/backend.hpp"

namespace sorvanel::app_shell {

// Takes the WebSocket speech backend's place when the backend address or the
// usage manager is missing: speech can be switched on, and every line fails
// with an error that says what to configure.
class UnavailableTtsBackend final : public tts::TtsBackend {
 public:
  boost::asio::awaitable<std::expected<tts::SynthesizedAudio, AppError>> synthesize(
      const tts::TtsQueueItem& item) override;
  boost::asio::awaitable<void> cancel_all() override;

  static AppError error();
};

}  // namespace sorvanel::app_shell

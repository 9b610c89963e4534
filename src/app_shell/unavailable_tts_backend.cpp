#include "app_shell/unavailable_tts_backend.hpp"

namespace sorvanel::app_shell {

AppError UnavailableTtsBackend::error() {
  return AppError("tts_endpoint_unavailable", "tts",
                  "TTS is unavailable because RTT_SERVER_URL is not configured", true,
                  "Configure RTT_SERVER_URL or disable translated speech");
}

boost::asio::awaitable<std::expected<tts::SynthesizedAudio, AppError>>
UnavailableTtsBackend::synthesize(const tts::TtsQueueItem&) {
  co_return std::unexpected(error());
}

boost::asio::awaitable<void> UnavailableTtsBackend::cancel_all() { co_return; }

}  // namespace sorvanel::app_shell

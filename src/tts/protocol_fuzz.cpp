// libFuzzer entry: every frame the speech service could send must read or
// fail cleanly, and an error frame's message must leave nothing that the
// redaction would still mask.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <type_traits>
#include <variant>

#include "tts/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using sorvanel::tts::TtsResponse;
  static const sorvanel::tts::AwaitedIds awaited = {"tts_a"};
  const std::string_view frame(reinterpret_cast<const char*>(data), size);
  const auto result = sorvanel::tts::parse_tts_response(frame, awaited);
  if (!result) {
    const auto& e = result.error();
    if (e.source != "tts" || !e.recoverable ||
        (e.code != "tts_invalid_message" && e.code != "tts_invalid_audio_chunk" &&
         e.code != "tts_unknown_message")) {
      std::abort();
    }
    return 0;
  }
  if (const auto* error = std::get_if<TtsResponse::Error>(&result->value)) {
    if (sorvanel::redact(error->message) != error->message) std::abort();
  }
  // Only the awaited request's frames have a meaning.
  std::visit(
      [](const auto& r) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(r)>, TtsResponse::Ignored>) {
          if (r.request_id != "tts_a") std::abort();
        }
      },
      result->value);
  return 0;
}

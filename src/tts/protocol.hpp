#pragma once

// The frames of the speech-synthesis WebSocket: the one request the client
// sends, and the reader of the server's answers. Pure data handling.

#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "error.hpp"

namespace sorvanel::tts {

// The language code and voice the service is asked for.
struct VoiceConfig {
  std::string language_code;
  std::optional<std::string> voice_name;

  bool operator==(const VoiceConfig&) const = default;
};

// The row of the voice table for the normalised language; a language outside
// the table is passed on exactly as given, without a voice.
VoiceConfig voice_config(std::string_view lang);

struct TtsRequest {
  std::string type = "synthesize";
  std::string request_id;
  std::string text;
  std::string language_code;
  std::optional<std::string> voice_name;
  float speaking_rate = 1.0f;
  float volume_gain_db = 16.0f;

  static TtsRequest make(std::string request_id, std::string text, std::string_view lang);

  // Compact JSON, keys in the service's order ("voiceName" left out without a
  // voice). Cannot fail: invalid UTF-8 in the text becomes U+FFFD.
  std::string to_json() const;

  bool operator==(const TtsRequest&) const = default;
};

// One server frame as read, before its meaning is looked at.
struct RawTtsResponse {
  std::string type;
  std::string request_id;
  std::optional<std::string> format;
  std::optional<std::string> data;
  std::optional<std::string> message;

  // "type" and "requestId" required strings; "format", "data" and "message"
  // strings or null; a listed key given twice is a fault, other keys are
  // ignored. The failure describes the fault without quoting the frame.
  static std::expected<RawTtsResponse, std::string> read(std::string_view frame);
};

struct TtsResponse {
  struct AudioStart {
    std::string request_id;
    std::string format;
    bool operator==(const AudioStart&) const = default;
  };
  struct AudioChunk {
    std::string request_id;
    std::string bytes;  // decoded audio
    bool operator==(const AudioChunk&) const = default;
  };
  struct AudioEnd {
    std::string request_id;
    bool operator==(const AudioEnd&) const = default;
  };
  struct Error {
    std::string request_id;
    std::string message;  // already redacted
    bool operator==(const Error&) const = default;
  };
  // A frame of a request this connection does not await.
  struct Ignored {
    bool operator==(const Ignored&) const = default;
  };

  std::variant<Ignored, AudioStart, AudioChunk, AudioEnd, Error> value;

  bool operator==(const TtsResponse&) const = default;
};

using AwaitedIds = std::set<std::string, std::less<>>;

// The meaning of one server frame for a connection awaiting `awaited`.
// Errors: "tts_invalid_message" (not a readable frame, whichever request it
// belongs to), "tts_invalid_audio_chunk", "tts_unknown_message".
std::expected<TtsResponse, AppError> parse_tts_response(std::string_view frame,
                                                        const AwaitedIds& awaited);

}  // namespace sorvanel::tts

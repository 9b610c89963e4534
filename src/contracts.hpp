#pragma once

// The records that the windows and the session coordinator exchange, with
// their JSON forms. Writers produce compact JSON with keys in declared order
// (through nlohmann ordered_json); absent optional values are null except
// where a record leaves its key out. Readers of command arguments are
// specialisations of args::Reader (see args.hpp).

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "args.hpp"
#include "error.hpp"
#include "util/json.hpp"

namespace sorvanel {

// ---- Session ---------------------------------------------------------------

// Normalised settings of a session; the defaults are those of an idle session.
struct SessionSettings {
  std::string lang_a = "en";
  std::string lang_b = "ko";
  std::uint32_t max_endpoint_delay_ms = 1500;
  bool tts_enabled = false;

  bool operator==(const SessionSettings&) const = default;
};

// What a page asks for ("settings" of start_session); every field optional.
struct SessionSettingsInput {
  std::optional<std::string> lang_a;
  std::optional<std::string> lang_b;
  std::optional<std::uint32_t> max_endpoint_delay_ms;
  std::optional<bool> tts_enabled;

  bool operator==(const SessionSettingsInput&) const = default;
};

enum class SessionPhase { kIdle, kStarting, kRunning, kStopping, kError };
enum class AudioInputKind { kMicrophone, kSystem };
enum class SttConnectionState {
  kDisconnected,
  kConnecting,
  kConnected,
  kReconnecting,
  kFailed,
  kMock
};

// The time source a session is billed to. Two sources are the same when
// variant and id are equal byte for byte.
struct EntitlementSource {
  enum class Type { kAccount, kWallet };
  Type type = Type::kAccount;
  std::string id;

  static EntitlementSource account(std::string id) { return {Type::kAccount, std::move(id)}; }
  static EntitlementSource wallet(std::string id) { return {Type::kWallet, std::move(id)}; }
  bool operator==(const EntitlementSource&) const = default;
};

// The session as the pages see it; "source" is left out when absent.
struct SessionSnapshot {
  SessionPhase phase = SessionPhase::kIdle;
  std::optional<EntitlementSource> source;
  std::string lang_a = "en";
  std::string lang_b = "ko";
  std::uint32_t max_endpoint_delay_ms = 1500;
  bool tts_enabled = false;
  std::vector<AudioInputKind> active_inputs;
  SttConnectionState stt_connection = SttConnectionState::kDisconnected;

  bool operator==(const SessionSnapshot&) const = default;
};

// The JSON words of the enumerations.
std::string_view to_string(SessionPhase v) noexcept;
std::string_view to_string(AudioInputKind v) noexcept;
std::string_view to_string(SttConnectionState v) noexcept;
std::string_view to_string(EntitlementSource::Type v) noexcept;

// Trims, lower-cases, maps English language names to their codes, otherwise
// keeps the part before the first hyphen.
std::string normalize_lang(std::string_view lang);

// Checks the delay first (500..3000 ms, else "invalid_endpoint_delay"), then
// fills the defaults and normalises both languages.
std::expected<SessionSettings, AppError> normalize_session_settings(SessionSettingsInput input);

// ---- Recognition and subtitles ---------------------------------------------

struct SttWord {
  std::string text;
  bool is_final = false;
  bool operator==(const SttWord&) const = default;
};

struct SttTranslation {
  bool is_final = false;
  std::string lang;
  std::vector<std::string> texts;
  bool operator==(const SttTranslation&) const = default;
};

// One recognition result as published on "stt://result".
struct SttResult {
  std::string data_type;  // "transcribe" or "translate"
  std::uint64_t uid = 0;
  std::int64_t time = 0;
  std::uint64_t seqnum = 0;
  std::vector<SttWord> words;
  std::vector<SttTranslation> trans;
  bool end_of_segment = false;
  std::int64_t text_ts = 0;
  std::int64_t start_text_ts = 0;
  std::uint64_t duration_ms = 0;
  std::string culture;
  std::uint64_t sentence_end_index = 0;
  bool operator==(const SttResult&) const = default;
};

struct SubtitleTtsRequest {
  std::string text;
  std::string lang;
  std::string key;
  bool operator==(const SubtitleTtsRequest&) const = default;
};

// One subtitle line as it now stands ("subtitle://update"); "tts" is null
// when the line carries no speech request.
struct SubtitleUpdate {
  std::string id;
  std::string original_text;
  std::string translated_text;
  std::string source_lang;
  std::string target_lang;
  std::int64_t timestamp = 0;
  bool is_final = false;
  std::optional<SubtitleTtsRequest> tts;
  bool operator==(const SubtitleUpdate&) const = default;
};

// ---- Window-facing records -------------------------------------------------

struct OverlayState {
  bool click_through = true;
  bool status_ui_visible = true;
  bool operator==(const OverlayState&) const = default;
};

// Read as any string and any u32 values; the applying command checks them.
struct SubtitlePreferences {
  std::string layout;
  std::uint32_t font_size = 0;
  std::uint32_t visible_lines = 0;
  bool reset = false;
  bool operator==(const SubtitlePreferences&) const = default;
};

enum class TtsOutputRoute { kMute, kSpeaker, kEarphone };
std::string_view to_string(TtsOutputRoute v) noexcept;

struct TtsStatus {
  bool enabled = false;
  bool is_playing = false;
  std::uint64_t queue_length = 0;
  // Language to route; std::map keeps the keys in ascending byte order.
  std::map<std::string, TtsOutputRoute> route_settings;
  bool operator==(const TtsStatus&) const = default;
};

struct AudioSource {
  std::string id;
  std::string name;
  std::optional<std::string> bundle_id;
  bool operator==(const AudioSource&) const = default;
};

struct TranslationRequest {
  std::string text;
  std::string source_lang;
  std::string target_lang;
  std::optional<std::string> provider;
  bool operator==(const TranslationRequest&) const = default;
};

struct TranslationResult {
  std::string original_text;
  std::string translated_text;
  std::string source_lang;
  std::string target_lang;
  std::string provider;
  std::optional<double> confidence;  // null when absent or not finite
  std::int64_t timestamp = 0;
  bool operator==(const TranslationResult&) const = default;
};

struct PlatformCapabilities {
  std::string platform;
  bool system_audio_supported = false;
  std::string system_audio_label;
  bool application_filter_supported = false;
  bool operator==(const PlatformCapabilities&) const = default;
};

// "periodEnd" is left out when absent.
struct EntitlementSummary {
  EntitlementSource source;
  std::string display_name;
  std::int64_t remaining_seconds = 0;
  std::optional<std::string> period_end;
  bool operator==(const EntitlementSummary&) const = default;
};

struct PairingPublicSnapshot {
  std::string id;
  std::string qr_payload;
  std::string manual_code;
  std::string expires_at;
  bool operator==(const PairingPublicSnapshot&) const = default;
};

struct AccountPublicSnapshot {
  EntitlementSummary account;
  std::string device_id;
  bool operator==(const AccountPublicSnapshot&) const = default;
};

// Desktop sign-in state: {"status":...} or {"status":...,"data":...}.
struct DesktopAuthSnapshot {
  struct SignedOut {
    bool operator==(const SignedOut&) const = default;
  };
  struct Revoked {
    bool operator==(const Revoked&) const = default;
  };
  struct Failed {
    std::string code;
    std::string message;
    bool operator==(const Failed&) const = default;
  };
  using State =
      std::variant<SignedOut, PairingPublicSnapshot, AccountPublicSnapshot, Revoked, Failed>;
  State state = SignedOut{};

  static DesktopAuthSnapshot signed_out() { return {SignedOut{}}; }
  static DesktopAuthSnapshot pairing(PairingPublicSnapshot p) { return {std::move(p)}; }
  static DesktopAuthSnapshot signed_in(AccountPublicSnapshot a) { return {std::move(a)}; }
  static DesktopAuthSnapshot revoked() { return {Revoked{}}; }
  static DesktopAuthSnapshot failed(std::string code, std::string message) {
    return {Failed{std::move(code), std::move(message)}};
  }
  // "signedOut", "pairing", "signedIn", "revoked" or "failed".
  std::string_view status() const noexcept;
  bool operator==(const DesktopAuthSnapshot&) const = default;
};

// ---- JSON writers ----------------------------------------------------------
// Records convert only to ordered_json, so that their declared key order can
// never be lost to a sorting json by accident. Enumerations convert to their
// word in either kind of JSON value.

template <typename J>
void to_json(J& j, SessionPhase v) {
  j = to_string(v);
}
template <typename J>
void to_json(J& j, AudioInputKind v) {
  j = to_string(v);
}
template <typename J>
void to_json(J& j, SttConnectionState v) {
  j = to_string(v);
}
template <typename J>
void to_json(J& j, TtsOutputRoute v) {
  j = to_string(v);
}

void to_json(util::ordered_json& j, const EntitlementSource& v);
void to_json(util::ordered_json& j, const SessionSnapshot& v);
void to_json(util::ordered_json& j, const SttWord& v);
void to_json(util::ordered_json& j, const SttTranslation& v);
void to_json(util::ordered_json& j, const SttResult& v);
void to_json(util::ordered_json& j, const SubtitleTtsRequest& v);
void to_json(util::ordered_json& j, const SubtitleUpdate& v);
void to_json(util::ordered_json& j, const OverlayState& v);
void to_json(util::ordered_json& j, const SubtitlePreferences& v);
void to_json(util::ordered_json& j, const TtsStatus& v);
void to_json(util::ordered_json& j, const AudioSource& v);
// The record's one writer. The value holds the confidence as a double, which
// json_text spells in its shortest form.
void to_json(util::ordered_json& j, const TranslationResult& v);
void to_json(util::ordered_json& j, const PlatformCapabilities& v);
void to_json(util::ordered_json& j, const EntitlementSummary& v);
void to_json(util::ordered_json& j, const PairingPublicSnapshot& v);
void to_json(util::ordered_json& j, const AccountPublicSnapshot& v);
void to_json(util::ordered_json& j, const DesktopAuthSnapshot& v);

// Compact JSON text of any record or enumeration above (and of AppError).
template <typename T>
std::string json_text(const T& v) {
  return util::to_json_text(util::ordered_json(v));
}
// The confidence in the shortest form that reads back as the same double,
// with ".0" after a plain integer; null when absent or not finite.
std::string json_text(const TranslationResult& v);

// The number text used for a confidence; empty when not finite.
std::string shortest_number_text(double d);

}  // namespace sorvanel

// ---- Readers of command arguments ------------------------------------------

namespace sorvanel::args {

template <>
struct Reader<SessionSettingsInput> {
  static Read<SessionSettingsInput> read(const Json& v);
};
// Tagged by "type" ("account" or "wallet") anywhere in the object, with "id";
// or an array [variant, id].
template <>
struct Reader<EntitlementSource> {
  static Read<EntitlementSource> read(const Json& v);
};
template <>
struct Reader<SubtitlePreferences> {
  static Read<SubtitlePreferences> read(const Json& v);
};
// "mute", "speaker", "earphone", or {"speaker":null}.
template <>
struct Reader<TtsOutputRoute> {
  static Read<TtsOutputRoute> read(const Json& v);
};
template <>
struct Reader<TranslationRequest> {
  static Read<TranslationRequest> read(const Json& v);
};

}  // namespace sorvanel::args

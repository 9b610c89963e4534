#pragma once

// The bodies of the 33 page commands as the dispatcher sees them: one member
// per command, taking the arguments the dispatcher read from the page's
// payload, typed. The five commands that must answer inside the page call
// are plain functions; the other 28 are tasks that the dispatcher starts on
// the runtime. Start-up binds the real bodies; tests use a recording fake.
//
// Each body answers with its result already in its JSON form (keys in the
// record's declared order; null for a command that returns nothing) or with
// the `AppError` that rejects the call. `reply` turns a body's typed outcome
// into that form.

#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "contracts.hpp"
#include "error.hpp"
#include "ipc.hpp"
#include "runtime/runtime.hpp"
#include "util/json.hpp"

namespace sorvanel::lib {

using Reply = std::expected<util::ordered_json, AppError>;
using AsyncReply = rt::Task<Reply>;

// A result (or nothing) in its JSON form, or the error unchanged.
template <typename T>
Reply reply(std::expected<T, AppError> outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if constexpr (std::is_void_v<T>) {
    return util::ordered_json(nullptr);
  } else {
    return util::ordered_json(std::move(*outcome));
  }
}

class CommandBodies {
 public:
  virtual ~CommandBodies() = default;

  // Session, sign-in, usage and entitlements.
  virtual AsyncReply start_session(SessionSettingsInput settings, EntitlementSource source) = 0;
  virtual AsyncReply stop_session() = 0;
  virtual AsyncReply get_session_state() = 0;
  virtual AsyncReply get_auth_state() = 0;
  virtual AsyncReply begin_auth_login() = 0;
  virtual AsyncReply cancel_auth_login() = 0;
  virtual AsyncReply logout_device() = 0;
  virtual AsyncReply get_desktop_auth_state() = 0;
  virtual AsyncReply create_desktop_pairing() = 0;
  virtual AsyncReply cancel_desktop_pairing() = 0;
  virtual AsyncReply logout_desktop() = 0;
  virtual AsyncReply get_usage_state() = 0;
  virtual AsyncReply get_entitlements() = 0;

  // Speech.
  virtual AsyncReply get_tts_status() = 0;
  virtual AsyncReply set_tts_route(std::string lang, TtsOutputRoute route) = 0;
  virtual AsyncReply tts_stop() = 0;

  // Overlay and windows.
  virtual AsyncReply get_overlay_state() = 0;
  virtual AsyncReply set_click_through(bool enabled) = 0;
  virtual AsyncReply toggle_status_ui() = 0;
  virtual Reply apply_subtitle_preferences(SubtitlePreferences preferences) = 0;
  virtual Reply set_controls_mode(bool expanded) = 0;
  virtual Reply get_platform_capabilities() = 0;

  // Audio capture and permission.
  virtual AsyncReply list_system_audio_sources() = 0;
  virtual AsyncReply check_system_audio_permission() = 0;
  virtual AsyncReply request_system_audio_permission() = 0;
  virtual AsyncReply start_system_audio(std::optional<std::string> filter) = 0;
  virtual AsyncReply stop_system_audio() = 0;
  virtual AsyncReply start_synthetic_capture() = 0;
  virtual AsyncReply stop_synthetic_capture() = 0;

  // The hidden audio page's player.
  virtual AsyncReply register_audio_player(StreamChannelPtr channel) = 0;
  virtual AsyncReply audio_playback_completed(std::string id, std::optional<std::string> error) = 0;

  // Page tools.
  virtual Reply diagnostic_log(std::string scope, std::string message) = 0;
  virtual Reply translate_mock(TranslationRequest request) = 0;
};

}  // namespace sorvanel::lib

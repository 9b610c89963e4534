#include "lib/app_commands.hpp"

#include <type_traits>
#include <utility>

#include "commands/capture.hpp"
#include "commands/desktop_auth.hpp"
#include "commands/device_auth.hpp"
#include "commands/diagnostic_log.hpp"
#include "commands/overlay.hpp"
#include "commands/session.hpp"
#include "commands/state.hpp"
#include "commands/translate_mock.hpp"
#include "commands/tts.hpp"
#include "events/audio_player_registry.hpp"
#include "platform/permission.hpp"

namespace sorvanel::lib {
namespace {

// A result in its JSON form: the records that write themselves (the sign-in
// and usage snapshots) through their own writer, the others through theirs.
template <typename T>
util::ordered_json json_of(T value) {
  if constexpr (requires { value.to_json(); }) {
    return value.to_json();
  } else {
    return util::ordered_json(std::move(value));
  }
}

template <typename T>
Reply resolved(T value) {
  return json_of(std::move(value));
}

template <typename T>
Reply answer(std::expected<T, AppError> outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if constexpr (std::is_void_v<T>) {
    return util::ordered_json(nullptr);
  } else {
    return json_of(std::move(*outcome));
  }
}

class AppCommands final : public CommandBodies {
 public:
  AppCommands(std::shared_ptr<app_shell::AppState> state, std::shared_ptr<AppHandle> app)
      : state_(std::move(state)), app_(std::move(app)) {}

  // Session, sign-in, usage and entitlements.
  AsyncReply start_session(SessionSettingsInput settings, EntitlementSource source) override {
    co_return answer(co_await commands::start_session(state_->coordinator, *app_,
                                                      std::move(settings), std::move(source)));
  }
  AsyncReply stop_session() override {
    co_return answer(co_await commands::stop_session(state_, *app_));
  }
  AsyncReply get_session_state() override {
    co_return resolved(co_await commands::get_session_state(state_));
  }
  AsyncReply get_auth_state() override {
    co_return answer(commands::get_auth_state(state_->device_auth, state_->device_auth_error));
  }
  AsyncReply begin_auth_login() override {
    co_return answer(
        co_await commands::begin_auth_login(state_->device_auth, state_->device_auth_error, *app_,
                                            state_->installation_id, state_->device_name));
  }
  AsyncReply cancel_auth_login() override {
    co_return answer(co_await commands::cancel_auth_login(state_->device_auth,
                                                          state_->device_auth_error, *app_));
  }
  AsyncReply logout_device() override {
    co_return answer(co_await commands::logout_device(state_->coordinator, state_->device_auth,
                                                      state_->device_auth_error, *app_));
  }
  AsyncReply get_desktop_auth_state() override {
    co_return resolved(co_await commands::get_desktop_auth_state(state_->desktop_auth));
  }
  AsyncReply create_desktop_pairing() override {
    co_return answer(co_await commands::create_desktop_pairing(state_->desktop_auth));
  }
  AsyncReply cancel_desktop_pairing() override {
    co_return answer(co_await commands::cancel_desktop_pairing(state_->desktop_auth));
  }
  AsyncReply logout_desktop() override {
    co_return answer(
        co_await commands::logout_desktop(state_->coordinator, state_->desktop_auth, *app_));
  }
  AsyncReply get_usage_state() override { co_return answer(commands::get_usage_state(*state_)); }
  AsyncReply get_entitlements() override {
    co_return answer(co_await commands::get_entitlements(state_));
  }

  // Speech.
  AsyncReply get_tts_status() override {
    co_return resolved(co_await commands::get_tts_status(state_->services.tts, state_->tts_routes));
  }
  AsyncReply set_tts_route(std::string lang, TtsOutputRoute route) override {
    co_return resolved(co_await commands::set_tts_route(state_->services.tts, state_->tts_routes,
                                                        std::move(lang), route));
  }
  AsyncReply tts_stop() override {
    co_await commands::tts_stop(state_->services.tts);
    co_return util::ordered_json(nullptr);
  }

  // Overlay and windows.
  AsyncReply get_overlay_state() override {
    co_return resolved(co_await commands::get_overlay_state(state_->overlay_state));
  }
  AsyncReply set_click_through(bool enabled) override {
    co_return answer(
        co_await commands::set_click_through_inner(*app_, state_->overlay_state, enabled));
  }
  AsyncReply toggle_status_ui() override {
    co_return answer(co_await commands::toggle_status_ui(*app_, state_->overlay_state));
  }
  Reply apply_subtitle_preferences(SubtitlePreferences preferences) override {
    return answer(commands::apply_subtitle_preferences(*app_, std::move(preferences)));
  }
  Reply set_controls_mode(bool expanded) override {
    return answer(commands::set_controls_mode(*app_, expanded));
  }
  Reply get_platform_capabilities() override { return resolved(platform::linux::capabilities()); }

  // Audio capture and permission.
  AsyncReply list_system_audio_sources() override {
    co_return answer(co_await commands::list_system_audio_sources(state_));
  }
  AsyncReply check_system_audio_permission() override {
    co_return resolved(co_await commands::check_system_audio_permission(state_));
  }
  AsyncReply request_system_audio_permission() override {
    co_return answer(co_await commands::request_system_audio_permission(state_));
  }
  AsyncReply start_system_audio(std::optional<std::string> filter) override {
    co_return answer(co_await commands::start_system_audio(state_, std::move(filter)));
  }
  AsyncReply stop_system_audio() override {
    co_return answer(co_await commands::stop_system_audio(state_));
  }
  AsyncReply start_synthetic_capture() override {
    co_return answer(co_await commands::start_synthetic_capture(state_));
  }
  AsyncReply stop_synthetic_capture() override {
    co_return answer(co_await commands::stop_synthetic_capture(state_));
  }

  // The hidden audio page's player.
  AsyncReply register_audio_player(StreamChannelPtr channel) override {
    co_await events::register_audio_player(*state_->audio_player, std::move(channel));
    co_return util::ordered_json(nullptr);
  }
  AsyncReply audio_playback_completed(std::string id, std::optional<std::string> error) override {
    co_await events::audio_playback_completed(*state_->audio_player, std::move(id),
                                              std::move(error));
    co_return util::ordered_json(nullptr);
  }

  // Page tools.
  Reply diagnostic_log(std::string scope, std::string message) override {
    commands::diagnostic_log(std::move(scope), std::move(message));
    return util::ordered_json(nullptr);
  }
  Reply translate_mock(TranslationRequest request) override {
    return resolved(commands::translate_mock_inner(std::move(request)));
  }

 private:
  std::shared_ptr<app_shell::AppState> state_;
  std::shared_ptr<AppHandle> app_;
};

}  // namespace

std::shared_ptr<CommandBodies> app_command_bodies(std::shared_ptr<app_shell::AppState> state,
                                                  std::shared_ptr<AppHandle> app) {
  return std::make_shared<AppCommands>(std::move(state), std::move(app));
}

}  // namespace sorvanel::lib

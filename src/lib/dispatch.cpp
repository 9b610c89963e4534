#include "lib/dispatch.hpp"

#include <array>
#include <cstring>
#include <expected>
#include <initializer_list>
#include <string>
#include <utility>

#include "args.hpp"
#include "runtime/spawn.hpp"

namespace sorvanel::lib {
namespace {

constexpr std::array<std::string_view, kCommandCount> kNames{
    "start_session",
    "stop_session",
    "get_session_state",
    "get_auth_state",
    "begin_auth_login",
    "cancel_auth_login",
    "logout_device",
    "get_desktop_auth_state",
    "create_desktop_pairing",
    "cancel_desktop_pairing",
    "logout_desktop",
    "get_usage_state",
    "get_entitlements",
    "get_tts_status",
    "set_tts_route",
    "tts_stop",
    "get_overlay_state",
    "set_click_through",
    "toggle_status_ui",
    "apply_subtitle_preferences",
    "set_controls_mode",
    "get_platform_capabilities",
    "list_system_audio_sources",
    "check_system_audio_permission",
    "request_system_audio_permission",
    "start_system_audio",
    "stop_system_audio",
    "start_synthetic_capture",
    "stop_synthetic_capture",
    "register_audio_player",
    "audio_playback_completed",
    "diagnostic_log",
    "translate_mock",
};

constexpr std::size_t index_of(Command command) { return static_cast<std::size_t>(command); }

// What a call comes to: the body's reply, or the argument error (a text) that
// kept the body from running.
using Answer = std::expected<Reply, std::string>;

void settle(Resolver& resolver, Answer answer) {
  if (!answer) {
    resolver.reject_text(answer.error());
  } else if (!*answer) {
    resolver.reject(answer->error().to_json_value());
  } else {
    resolver.resolve(**answer);
  }
}

// The payload as a command's parameters. A payload that is not an object
// counts as one without keys.
class Params {
 public:
  Params(const Invocation& call, Command command)
      : call_(call), args_(call.payload, command_name(command)) {}

  template <typename T>
  args::Read<T> required(std::string_view key) const {
    return args_.required<T>(key);
  }
  template <typename T>
  args::Read<std::optional<T>> optional(std::string_view key) const {
    return args_.optional<T>(key);
  }

  // The source of a session comes only in its tagged object form.
  args::Read<EntitlementSource> source(std::string_view key) const {
    if (const auto* value = find(key); value != nullptr && value->is_array()) {
      return std::unexpected(
          args_.wrap(key, args::invalid_type(*value, "internally tagged enum EntitlementSource")));
    }
    return args_.required<EntitlementSource>(key);
  }

  // A page's streaming channel: the shell has replaced the page's channel
  // marker under `key` by the channel's native end.
  args::Read<StreamChannelPtr> channel(std::string_view key) const {
    const auto* value = find(key);
    if (value == nullptr) return std::unexpected(args_.missing_key(key));
    if (auto channel = call_.channel(key)) return channel;
    return std::unexpected(args_.wrap(key, args::invalid_type(*value, "a channel")));
  }

 private:
  const nlohmann::json* find(std::string_view key) const {
    if (!call_.payload.is_object()) return nullptr;
    const auto it = call_.payload.find(key);
    return it == call_.payload.end() ? nullptr : &*it;
  }

  const Invocation& call_;
  args::CommandArgs args_;
};

Answer run_inline(CommandBodies& bodies, Command command, const Invocation& call) {
  const Params params(call, command);
  switch (command) {
    case Command::kApplySubtitlePreferences: {
      auto preferences = params.required<SubtitlePreferences>("preferences");
      if (!preferences) return std::unexpected(std::move(preferences.error()));
      return bodies.apply_subtitle_preferences(std::move(*preferences));
    }
    case Command::kSetControlsMode: {
      auto expanded = params.required<bool>("expanded");
      if (!expanded) return std::unexpected(std::move(expanded.error()));
      return bodies.set_controls_mode(*expanded);
    }
    case Command::kGetPlatformCapabilities:
      return bodies.get_platform_capabilities();
    case Command::kDiagnosticLog: {
      auto scope = params.required<std::string>("scope");
      if (!scope) return std::unexpected(std::move(scope.error()));
      auto message = params.required<std::string>("message");
      if (!message) return std::unexpected(std::move(message.error()));
      return bodies.diagnostic_log(std::move(*scope), std::move(*message));
    }
    case Command::kTranslateMock: {
      auto request = params.required<TranslationRequest>("request");
      if (!request) return std::unexpected(std::move(request.error()));
      return bodies.translate_mock(std::move(*request));
    }
    default:
      break;
  }
  // Only the inline commands are routed here.
  return std::unexpected("command " + std::string(command_name(command)) + " is not inline");
}

rt::Task<Answer> run_body(CommandBodies& bodies, Command command, const Invocation& call) {
  const Params params(call, command);
  switch (command) {
    case Command::kStartSession: {
      auto settings = params.required<SessionSettingsInput>("settings");
      if (!settings) co_return std::unexpected(std::move(settings.error()));
      auto source = params.source("source");
      if (!source) co_return std::unexpected(std::move(source.error()));
      co_return co_await bodies.start_session(std::move(*settings), std::move(*source));
    }
    case Command::kStopSession:
      co_return co_await bodies.stop_session();
    case Command::kGetSessionState:
      co_return co_await bodies.get_session_state();
    case Command::kGetAuthState:
      co_return co_await bodies.get_auth_state();
    case Command::kBeginAuthLogin:
      co_return co_await bodies.begin_auth_login();
    case Command::kCancelAuthLogin:
      co_return co_await bodies.cancel_auth_login();
    case Command::kLogoutDevice:
      co_return co_await bodies.logout_device();
    case Command::kGetDesktopAuthState:
      co_return co_await bodies.get_desktop_auth_state();
    case Command::kCreateDesktopPairing:
      co_return co_await bodies.create_desktop_pairing();
    case Command::kCancelDesktopPairing:
      co_return co_await bodies.cancel_desktop_pairing();
    case Command::kLogoutDesktop:
      co_return co_await bodies.logout_desktop();
    case Command::kGetUsageState:
      co_return co_await bodies.get_usage_state();
    case Command::kGetEntitlements:
      co_return co_await bodies.get_entitlements();
    case Command::kGetTtsStatus:
      co_return co_await bodies.get_tts_status();
    case Command::kSetTtsRoute: {
      auto lang = params.required<std::string>("lang");
      if (!lang) co_return std::unexpected(std::move(lang.error()));
      auto route = params.required<TtsOutputRoute>("route");
      if (!route) co_return std::unexpected(std::move(route.error()));
      co_return co_await bodies.set_tts_route(std::move(*lang), *route);
    }
    case Command::kTtsStop:
      co_return co_await bodies.tts_stop();
    case Command::kGetOverlayState:
      co_return co_await bodies.get_overlay_state();
    case Command::kSetClickThrough: {
      auto enabled = params.required<bool>("enabled");
      if (!enabled) co_return std::unexpected(std::move(enabled.error()));
      co_return co_await bodies.set_click_through(*enabled);
    }
    case Command::kToggleStatusUi:
      co_return co_await bodies.toggle_status_ui();
    case Command::kListSystemAudioSources:
      co_return co_await bodies.list_system_audio_sources();
    case Command::kCheckSystemAudioPermission:
      co_return co_await bodies.check_system_audio_permission();
    case Command::kRequestSystemAudioPermission:
      co_return co_await bodies.request_system_audio_permission();
    case Command::kStartSystemAudio: {
      auto filter = params.optional<std::string>("filter");
      if (!filter) co_return std::unexpected(std::move(filter.error()));
      co_return co_await bodies.start_system_audio(std::move(*filter));
    }
    case Command::kStopSystemAudio:
      co_return co_await bodies.stop_system_audio();
    case Command::kStartSyntheticCapture:
      co_return co_await bodies.start_synthetic_capture();
    case Command::kStopSyntheticCapture:
      co_return co_await bodies.stop_synthetic_capture();
    case Command::kRegisterAudioPlayer: {
      auto channel = params.channel("channel");
      if (!channel) co_return std::unexpected(std::move(channel.error()));
      co_return co_await bodies.register_audio_player(std::move(*channel));
    }
    case Command::kAudioPlaybackCompleted: {
      auto id = params.required<std::string>("id");
      if (!id) co_return std::unexpected(std::move(id.error()));
      auto error = params.optional<std::string>("error");
      if (!error) co_return std::unexpected(std::move(error.error()));
      co_return co_await bodies.audio_playback_completed(std::move(*id), std::move(*error));
    }
    default:
      break;
  }
  // Only the task commands are routed here.
  co_return std::unexpected("command " + std::string(command_name(command)) + " is not a task");
}

// The task of one asynchronous call. It owns the invocation, so a call whose
// task ends in any way is answered: by the body's outcome, or by the dropped
// resolver.
rt::Task<void> run_task(std::shared_ptr<CommandBodies> bodies, Command command, Invocation call) {
  Answer answer = co_await run_body(*bodies, command, call);
  settle(call.resolver, std::move(answer));
}

}  // namespace

std::string_view command_name(Command command) noexcept { return kNames[index_of(command)]; }

std::optional<Command> match_command(std::string_view name) noexcept {
  // Each case lists the names of that length; comparing the bytes is then
  // all that is left.
  const auto among = [name](std::initializer_list<Command> candidates) -> std::optional<Command> {
    for (const Command candidate : candidates) {
      if (std::memcmp(name.data(), kNames[index_of(candidate)].data(), name.size()) == 0) {
        return candidate;
      }
    }
    return std::nullopt;
  };
  using enum Command;
  switch (name.size()) {
    case 8:
      return among({kTtsStop});
    case 12:
      return among({kStopSession});
    case 13:
      return among({kStartSession, kLogoutDevice, kSetTtsRoute});
    case 14:
      return among({kGetAuthState, kLogoutDesktop, kGetTtsStatus, kDiagnosticLog, kTranslateMock});
    case 15:
      return among({kGetUsageState});
    case 16:
      return among({kBeginAuthLogin, kGetEntitlements, kToggleStatusUi});
    case 17:
      return among({kGetSessionState, kCancelAuthLogin, kGetOverlayState, kSetClickThrough,
                    kSetControlsMode, kStopSystemAudio});
    case 18:
      return among({kStartSystemAudio});
    case 21:
      return among({kRegisterAudioPlayer});
    case 22:
      return among({kGetDesktopAuthState, kCreateDesktopPairing, kCancelDesktopPairing,
                    kStopSyntheticCapture});
    case 23:
      return among({kStartSyntheticCapture});
    case 24:
      return among({kAudioPlaybackCompleted});
    case 25:
      return among({kGetPlatformCapabilities, kListSystemAudioSources});
    case 26:
      return among({kApplySubtitlePreferences});
    case 29:
      return among({kCheckSystemAudioPermission});
    case 31:
      return among({kRequestSystemAudioPermission});
    default:
      return std::nullopt;
  }
}

bool answers_inline(Command command) noexcept {
  switch (command) {
    case Command::kApplySubtitlePreferences:
    case Command::kSetControlsMode:
    case Command::kGetPlatformCapabilities:
    case Command::kDiagnosticLog:
    case Command::kTranslateMock:
      return true;
    default:
      return false;
  }
}

CommandDispatcher::CommandDispatcher(std::shared_ptr<CommandBodies> bodies, rt::Executor executor)
    : bodies_(std::move(bodies)), executor_(std::move(executor)) {}

bool CommandDispatcher::dispatch_command(Invocation& invocation) const {
  const auto command = match_command(invocation.command);
  if (!command) return false;
  if (answers_inline(*command)) {
    settle(invocation.resolver, run_inline(*bodies_, *command, invocation));
    return true;
  }
  // Detached: the call is answered from the task, and nobody waits for it.
  rt::spawn(executor_, run_task(bodies_, *command, std::move(invocation)));
  return true;
}

}  // namespace sorvanel::lib

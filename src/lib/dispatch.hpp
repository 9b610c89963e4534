#pragma once

// The shell's one handler of page calls: it recognises the 33 command names,
// reads each command's arguments from the payload and hands them to
// `CommandBodies`. Five commands answer inside the call, on the thread that
// delivers page calls; every call of the other 28 is a detached task on the
// runtime. The desktop shell has checked the calling window's grants before.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "ipc.hpp"
#include "lib/command_bodies.hpp"
#include "runtime/runtime.hpp"

namespace sorvanel::lib {

enum class Command : std::uint8_t {
  kStartSession,
  kStopSession,
  kGetSessionState,
  kGetAuthState,
  kBeginAuthLogin,
  kCancelAuthLogin,
  kLogoutDevice,
  kGetDesktopAuthState,
  kCreateDesktopPairing,
  kCancelDesktopPairing,
  kLogoutDesktop,
  kGetUsageState,
  kGetEntitlements,
  kGetTtsStatus,
  kSetTtsRoute,
  kTtsStop,
  kGetOverlayState,
  kSetClickThrough,
  kToggleStatusUi,
  kApplySubtitlePreferences,
  kSetControlsMode,
  kGetPlatformCapabilities,
  kListSystemAudioSources,
  kCheckSystemAudioPermission,
  kRequestSystemAudioPermission,
  kStartSystemAudio,
  kStopSystemAudio,
  kStartSyntheticCapture,
  kStopSyntheticCapture,
  kRegisterAudioPlayer,
  kAudioPlaybackCompleted,
  kDiagnosticLog,
  kTranslateMock,
};

inline constexpr std::size_t kCommandCount = 33;

// The name pages invoke the command by.
std::string_view command_name(Command command) noexcept;

// The command named exactly `name` (byte for byte), or none. Allocates nothing.
std::optional<Command> match_command(std::string_view name) noexcept;

// The commands answered inside the page call: apply_subtitle_preferences,
// set_controls_mode, get_platform_capabilities, diagnostic_log,
// translate_mock.
bool answers_inline(Command command) noexcept;

class CommandDispatcher {
 public:
  // Tasks of the asynchronous commands are started on `executor`.
  CommandDispatcher(std::shared_ptr<CommandBodies> bodies, rt::Executor executor);

  // False for a name outside the table, leaving the invocation untouched (the
  // shell then answers "Command {} not found"). True otherwise, after
  // answering (inline commands) or after starting the command's task, which
  // takes the invocation over.
  //
  // Arguments are read in each command's declared order and the first one
  // that fails is reported as the JSON string
  //   invalid args `{key}` for command `{name}`: {reason}
  // without running the body. A body's error rejects with the `AppError`
  // object; its result resolves the call with keys in declared order.
  bool dispatch_command(Invocation& invocation) const;

  // The desktop shell's `CommandHandler`.
  bool operator()(Invocation& invocation) const { return dispatch_command(invocation); }

 private:
  std::shared_ptr<CommandBodies> bodies_;
  rt::Executor executor_;
};

}  // namespace sorvanel::lib

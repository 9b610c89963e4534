#pragma once

// The part of page calls that does not depend on the toolkit: grant checks,
// the hand-over to the one command handler and the shell's own refusals.
// Shared by the GTK shell and the headless double.

#include <expected>
#include <string>
#include <string_view>

#include "desktop/config.hpp"
#include "ipc.hpp"

namespace sorvanel::desktop {

std::string not_allowed_text(std::string_view command);
std::string not_found_text(std::string_view command);
std::string listen_refused_text(std::string_view window);

// Channel messages and event names reach a page as NUL-terminated UTF-8
// strings. A text that is not one would be lost on the way, and a lost
// channel message would hold up every later one of its channel, so both
// shells refuse it before it takes a place in the order. `what` names the
// text in the refusal ("the channel message").
std::expected<void, std::string> check_page_text(std::string_view text, std::string_view what);

// The key under which a page's channel travels inside a call's arguments:
// {"<key>": <page-side channel id>}.
inline constexpr std::string_view kChannelMarker = "__sorvanelChannel";

// The page-side ids of the channel markers among the payload's top-level
// members, with their keys.
std::vector<std::pair<std::string, std::uint64_t>> channel_markers(const nlohmann::json& payload);

class CommandRouter {
 public:
  explicit CommandRouter(Grants grants) : grants_(std::move(grants)) {}

  void set_handler(CommandHandler handler) { handler_ = std::move(handler); }

  // Checks the grants, then hands the call to the handler; answers the
  // shell's refusals itself. `invocation.window_label` must be the label the
  // shell knows the caller by, never one the page sent.
  void invoke(Invocation invocation) const;

  std::expected<void, std::string> check_listen(std::string_view window) const;

  const Grants& grants() const { return grants_; }

 private:
  Grants grants_;
  CommandHandler handler_;
};

}  // namespace sorvanel::desktop

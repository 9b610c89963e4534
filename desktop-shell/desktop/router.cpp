#include "desktop/router.hpp"

#include <algorithm>

#include "util/text.hpp"

namespace sorvanel::desktop {

bool Grants::allows_command(std::string_view window, std::string_view command) const {
  return std::any_of(commands.begin(), commands.end(), [&](const Command& c) {
    return c.name == command &&
           std::find(c.windows.begin(), c.windows.end(), window) != c.windows.end();
  });
}

bool Grants::allows_listen(std::string_view window) const {
  return std::find(listeners.begin(), listeners.end(), window) != listeners.end();
}

std::string not_allowed_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

std::string not_found_text(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

std::string listen_refused_text(std::string_view window) {
  return "Listening to events not allowed by ACL for window " + std::string(window);
}

std::expected<void, std::string> check_page_text(std::string_view text, std::string_view what) {
  if (!util::is_valid_utf8(text)) return std::unexpected(std::string(what) + " is not valid UTF-8");
  if (text.find('\0') != std::string_view::npos) {
    return std::unexpected(std::string(what) + " contains a NUL byte");
  }
  return {};
}

std::vector<std::pair<std::string, std::uint64_t>> channel_markers(const nlohmann::json& payload) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  if (!payload.is_object()) return out;
  for (const auto& [key, value] : payload.items()) {
    if (!value.is_object() || value.size() != 1) continue;
    auto it = value.find(kChannelMarker);
    if (it == value.end() || !it->is_number_integer()) continue;
    // Parsed page text gives unsigned numbers, built JSON may give signed ones.
    if (it->is_number_unsigned() || it->get<std::int64_t>() >= 0) {
      out.emplace_back(key, it->get<std::uint64_t>());
    }
  }
  return out;
}

void CommandRouter::invoke(Invocation invocation) const {
  if (!grants_.allows_command(invocation.window_label, invocation.command)) {
    invocation.resolver.reject_text(not_allowed_text(invocation.command));
    return;
  }
  bool handled = handler_ && handler_(invocation);
  if (!handled && invocation.resolver.pending()) {
    invocation.resolver.reject_text(not_found_text(invocation.command));
  }
}

std::expected<void, std::string> CommandRouter::check_listen(std::string_view window) const {
  if (grants_.allows_listen(window)) return {};
  return std::unexpected(listen_refused_text(window));
}

}  // namespace sorvanel::desktop

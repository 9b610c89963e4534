#pragma once

// The description the shell is built from: windows, policy, grants, assets.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/assets.hpp"

namespace sorvanel::desktop {

struct WindowSpec {
  std::string label{};
  std::string page{};  // a path of the asset table, e.g. "index.html"
  std::string title{};
  int width = 800;  // logical pixels
  int height = 600;
  bool transparent = false;
  bool decorated = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool resizable = true;
  bool visible = true;
};

// Which window may do what. Nothing is allowed unless listed.
struct Grants {
  struct Command {
    std::string name;
    std::vector<std::string> windows;
  };
  std::vector<Command> commands;
  // Windows that may subscribe to events (and end their subscriptions).
  std::vector<std::string> listeners;

  bool allows_command(std::string_view window, std::string_view command) const;
  bool allows_listen(std::string_view window) const;
};

struct ShellConfig {
  // Names the persistent web storage and the private runtime folder.
  std::string identifier = "com.sorvanel.business";
  // Pages load from <scheme>://localhost/<page>.
  std::string scheme = "sorvanel";
  std::vector<WindowSpec> windows;
  std::string content_security_policy;
  Grants grants;
  const AssetTable* assets = nullptr;
  // The default window icon (also the tray's image): width x height RGBA.
  std::vector<std::uint8_t> icon_rgba;
  int icon_width = 0;
  int icon_height = 0;
  // Where the web views keep their storage; empty: $XDG_DATA_HOME/<identifier>.
  std::filesystem::path data_dir;
  // Private folder for run-time files (the tray icon image); empty:
  // $XDG_RUNTIME_DIR/<identifier>, else a folder under the temporary folder.
  std::filesystem::path runtime_dir;
};

}  // namespace sorvanel::desktop

#pragma once

// The application manifest: the fixed description the desktop shell is given
// once at start-up, before any window exists. The windows, the policy, the
// listeners and the command grants come from manifest/manifest.json (read at
// configure time), the assets from the built front end, the name and version
// from version.hpp.

#include <cstdint>
#include <string_view>
#include <vector>

#include "desktop/config.hpp"

namespace sorvanel::manifest {

struct AppManifest {
  std::string_view product_name;  // also the package name the shell reports
  std::string_view version;
  // Identifier, windows, content-security policy, grants, embedded assets
  // and the default window icon.
  desktop::ShellConfig shell;
};

// Every value is fixed; building takes no input and cannot fail.
AppManifest build_app_context();

// The default window icon, also the tray's image: kIconSize x kIconSize
// pixels, 8-bit RGBA (not premultiplied), row by row.
inline constexpr int kIconSize = 32;
std::vector<std::uint8_t> draw_icon();

}  // namespace sorvanel::manifest

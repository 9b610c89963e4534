#include "platform/settings_launcher.hpp"

namespace sorvanel::platform {

std::expected<void, std::string> NoSettingsPane::open(std::string_view /*address*/) { return {}; }

std::shared_ptr<SettingsLauncher> default_settings_launcher() {
  static const auto launcher = std::make_shared<NoSettingsPane>();
  return launcher;
}

}  // namespace sorvanel::platform

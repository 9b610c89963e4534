#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace sorvanel::platform {

// Opens a pane of the system's settings by its address. The launch is not
// waited for: success means only that it was started. The error is the
// operating system's text for why it could not be started.
class SettingsLauncher {
 public:
  virtual ~SettingsLauncher() = default;
  virtual std::expected<void, std::string> open(std::string_view address) = 0;
};

// For systems without such a pane (this one): there is nothing to open and
// no permission to grant there, so it does nothing and succeeds.
class NoSettingsPane final : public SettingsLauncher {
 public:
  std::expected<void, std::string> open(std::string_view address) override;
};

// The launcher of this platform.
std::shared_ptr<SettingsLauncher> default_settings_launcher();

}  // namespace sorvanel::platform

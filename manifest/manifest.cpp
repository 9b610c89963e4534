#include "manifest/manifest.hpp"

#include <string>

#include "app_assets.hpp"
#include "version.hpp"

namespace sorvanel::manifest {

namespace {

#include "manifest_data.inc"

}  // namespace

AppManifest build_app_context() {
  AppManifest m{.product_name = kAppName, .version = kAppVersion, .shell = {}};
  m.shell.windows = kWindows;
  m.shell.content_security_policy = std::string(kPolicy);
  m.shell.grants.commands = kCommands;
  m.shell.grants.listeners = kListeners;
  m.shell.assets = &web::app_assets();
  m.shell.icon_rgba = draw_icon();
  m.shell.icon_width = kIconSize;
  m.shell.icon_height = kIconSize;
  return m;
}

}  // namespace sorvanel::manifest

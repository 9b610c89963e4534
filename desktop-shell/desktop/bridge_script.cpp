#include "desktop/bridge_script.hpp"

#include <nlohmann/json.hpp>

#include "util/json.hpp"

namespace sorvanel::desktop {

namespace {

#include "bridge_js.inc"

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

}  // namespace

std::string bridge_script(std::string_view window_label) {
  // The label is the one value written into the script; it is written as a
  // JSON string literal, which JavaScript reads as data.
  std::string script(kBridgeTemplate);
  replace_all(script, "@HANDLER@", kIpcHandlerName);
  replace_all(script, "@MARKER@", "__sorvanelChannel");
  replace_all(script, "@LABEL@", util::to_json_text(nlohmann::json(std::string(window_label))));
  return script;
}

}  // namespace sorvanel::desktop

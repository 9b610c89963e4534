#include "desktop/accelerator.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

namespace sorvanel::desktop {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

std::expected<std::string, std::string> gtk_accelerator(std::string_view accelerator) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kModifiers{{
      {"commandorcontrol", "<Ctrl>"},
      {"cmdorctrl", "<Ctrl>"},
      {"control", "<Ctrl>"},
      {"ctrl", "<Ctrl>"},
      {"command", "<Ctrl>"},
      {"cmd", "<Ctrl>"},
      {"shift", "<Shift>"},
      {"alt", "<Alt>"},
      {"option", "<Alt>"},
      {"super", "<Super>"},
      {"meta", "<Super>"},
  }};
  std::vector<std::string_view> parts;
  std::string_view rest = accelerator;
  for (;;) {
    auto plus = rest.find('+');
    parts.push_back(rest.substr(0, plus));
    if (plus == std::string_view::npos) break;
    rest.remove_prefix(plus + 1);
  }
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto part = parts[i];
    if (part.empty()) return std::unexpected("invalid shortcut " + std::string(accelerator));
    if (i + 1 == parts.size()) {
      auto it = std::find_if(kModifiers.begin(), kModifiers.end(),
                             [&](const auto& m) { return m.first == lower(part); });
      if (it != kModifiers.end()) {
        return std::unexpected("shortcut " + std::string(accelerator) + " has no key");
      }
      // A letter is named by its unshifted key symbol: the Shift of the
      // combination is a modifier, not a different key.
      out +=
          part.size() == 1
              ? std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(part[0]))))
              : std::string(part);
      return out;
    }
    auto it = std::find_if(kModifiers.begin(), kModifiers.end(),
                           [&](const auto& m) { return m.first == lower(part); });
    if (it == kModifiers.end()) {
      return std::unexpected("unknown modifier " + std::string(part) + " in shortcut " +
                             std::string(accelerator));
    }
    if (out.find(it->second) == std::string::npos) out += it->second;
  }
  return out;
}

}  // namespace sorvanel::desktop

#pragma once

#include <string_view>

namespace sorvanel {

inline constexpr std::string_view kAppName = "Sorvanel Business";

// The application manifest's version; the only place it is written.
inline constexpr std::string_view kAppVersion = "0.1.2";

}  // namespace sorvanel

namespace sorvanel {

// The version sent with a pairing challenge: the manifest's version.
std::string_view app_version() noexcept;

}  // namespace sorvanel

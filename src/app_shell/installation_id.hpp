#pragma once

#include <string>
#include <string_view>

#include "platform/keychain.hpp"

namespace sorvanel::app_shell {

// The keychain item that holds the installation id; the device credential
// lives under the same service.
inline constexpr std::string_view kDeviceAuthKeychainService = "com.sorvanel.desktop.device-auth";
inline constexpr std::string_view kInstallationIdAccount = "installation-id-v1";

// The installation id, read once at start-up. A stored UUID (in any form
// util::parse_uuid reads: 32 hexadecimal digits, hyphenated, braced or after
// "urn:uuid:", either letter case) is used exactly as stored. Otherwise (no item, an
// unreadable one, or text that is not a UUID) a new lower-case version-4 id
// is made and stored; a
// failure to store is ignored and the new id used for this run. When the item
// cannot even be addressed, a new id is used and nothing is stored.
std::string load_or_create_installation_id(platform::Keychain& keychain,
                                           std::string_view service = kDeviceAuthKeychainService,
                                           std::string_view account = kInstallationIdAccount);

}  // namespace sorvanel::app_shell

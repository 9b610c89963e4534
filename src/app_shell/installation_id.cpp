#include "app_shell/installation_id.hpp"

#include <array>
#include <cstdint>

#include <sodium.h>

namespace sorvanel::app_shell {
namespace {

bool is_hex(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_simple(std::string_view s) noexcept {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!is_hex(c)) return false;
  }
  return true;
}

bool is_hyphenated(std::string_view s) noexcept {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? s[i] != '-' : !is_hex(s[i])) return false;
  }
  return true;
}

}  // namespace

bool is_uuid_text(std::string_view text) noexcept {
  constexpr std::string_view kUrnPrefix = "urn:uuid:";
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    return is_hyphenated(text.substr(1, 36));
  }
  if (text.starts_with(kUrnPrefix)) return is_hyphenated(text.substr(kUrnPrefix.size()));
  return is_simple(text) || is_hyphenated(text);
}

std::string new_uuid_v4() {
  // Safe to repeat. Its result does not matter here: the random source
  // works without it (or libsodium stops the process).
  [[maybe_unused]] const int started = sodium_init();
  std::array<std::uint8_t, 16> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0F];
  }
  return out;
}

std::string load_or_create_installation_id(platform::Keychain& keychain, std::string_view service,
                                           std::string_view account) {
  if (!platform::check_keychain_address(service, account)) return new_uuid_v4();
  if (auto stored = keychain.get(service, account); stored && stored->has_value()) {
    if (is_uuid_text((*stored)->view())) return std::string((*stored)->view());
  }
  std::string id = new_uuid_v4();
  // A failure to store only means another id next time.
  (void)keychain.set(service, account, id);
  return id;
}

}  // namespace sorvanel::app_shell

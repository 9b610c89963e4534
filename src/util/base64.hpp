#pragma once

// Base64 (RFC 4648) through libsodium, strict on decode.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sorvanel::util {

enum class Base64Variant : std::uint8_t {
  standard,           // "+/" with "=" padding
  standard_unpadded,  // "+/" without padding
  url,                // "-_" with "=" padding
  url_unpadded,       // "-_" without padding
};

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Variant variant);
std::string base64_encode(std::string_view bytes, Base64Variant variant);

// The bytes that `text` encodes in `variant`, or nothing unless `text` is
// exactly what base64_encode would write for them: only the variant's
// alphabet, padding present and complete exactly when the variant pads, no
// white space or other characters anywhere, and zero bits in the unused low
// bits of the last character (so every byte string has one encoding).
std::optional<std::string> base64_decode(std::string_view text, Base64Variant variant);

}  // namespace sorvanel::util

#pragma once

// UUIDs: random version-4 generation and the two ways texts are read.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sorvanel::util {

using UuidBytes = std::array<std::uint8_t, 16>;

// A random version-4 (variant 10xx) UUID from libsodium's randombytes_buf.
UuidBytes new_uuid_v4_bytes();

// A new version-4 UUID as 36 lower-case characters, 8-4-4-4-12 hyphenated.
std::string new_uuid_v4();

// 36 lower-case characters, 8-4-4-4-12 hyphenated.
std::string format_uuid(const UuidBytes& id);

// 32 lower-case hexadecimal digits, no hyphens.
std::string format_uuid_simple(const UuidBytes& id);

// Lenient reading of any standard textual form: 32 hexadecimal digits in
// either letter case, without hyphens or hyphenated 8-4-4-4-12; the
// hyphenated form may also stand in braces "{...}" or after "urn:uuid:".
// Any version, the nil UUID included. Nothing else (no white space).
std::optional<UuidBytes> parse_uuid(std::string_view text);

// Canonical form only: 36 characters, lower-case hexadecimal digits in groups
// 8-4-4-4-12 separated by hyphens, any version, not the nil UUID.
bool is_canonical_uuid(std::string_view text);

}  // namespace sorvanel::util

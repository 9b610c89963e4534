#pragma once

#include <string>
#include <string_view>

namespace sorvanel::util {

// True when `s` is well-formed UTF-8 (no overlongs, surrogates or code points
// above U+10FFFF).
bool is_valid_utf8(std::string_view s) noexcept;

// True for code points with the Unicode White_Space property.
bool is_unicode_white_space(char32_t c) noexcept;

// Removes Unicode White_Space from both ends. Bytes that are not valid UTF-8
// count as non-white-space, so invalid input is trimmed safely and kept.
std::string_view trim_white_space(std::string_view s) noexcept;

// Full Unicode lower-casing with the root locale, independent of the user's
// locale. Invalid UTF-8 sequences become U+FFFD.
std::string to_lower(std::string_view s);

// ASCII-only lower-casing and case-insensitive comparison, for protocol
// tokens (schemes, host names, header names) whose case folding must not
// depend on Unicode rules.
std::string ascii_lower(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b) noexcept;

// Decodes one code point at `i`, advancing `i`. Returns false (and advances
// one byte) on an invalid sequence.
bool next_code_point(std::string_view s, std::size_t& i, char32_t& out) noexcept;

}  // namespace sorvanel::util

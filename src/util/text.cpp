/*
 * Decodes UTF-8 one code point at a time through ICU and builds validation and trimming on that
 * decoder. Lower-casing either goes through an ICU string or changes only A to Z, byte by byte.
 * Nothing is kept between calls: the caller of the decoder holds the index.
 */
#include "util/text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace sorvanel::util {

bool next_code_point(std::string_view s, std::size_t& i, char32_t& out) noexcept {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto len = static_cast<int32_t>(s.size());
  auto pos = static_cast<int32_t>(i);
  UChar32 c = 0;
  // Reads at `pos` without a bounds check, so `i` must be below the size. A malformed sequence
  // gives a negative `c` but still moves `pos`, so loops over bad input end.
  U8_NEXT(p, pos, len, c);
  i = static_cast<std::size_t>(pos);
  if (c < 0) return false;
  out = static_cast<char32_t>(c);
  return true;
}

bool is_valid_utf8(std::string_view s) noexcept {
  std::size_t i = 0;
  char32_t c = 0;
  while (i < s.size()) {
    if (!next_code_point(s, i, c)) return false;
  }
  return true;
}

bool is_unicode_white_space(char32_t c) noexcept {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0;
}

std::string_view trim_white_space(std::string_view s) noexcept {
  // Forward: skip leading white space.
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    char32_t c = 0;
    // Decodes on a copy, so `begin` stays at the first code point to keep.
    if (!next_code_point(s, next, c) || !is_unicode_white_space(c)) break;
    begin = next;
  }
  // Backward: find the end of the last code point that is not white space by
  // scanning forward, since an invalid tail must stay.
  std::size_t end = begin;
  std::size_t i = begin;
  while (i < s.size()) {
    char32_t c = 0;
    const bool ok = next_code_point(s, i, c);
    // For " a b " `begin` is 1 and `end` moves to 2, then 4, which gives "a b". With nothing but
    // white space `end` stays at `begin` and the result is empty.
    if (!ok || !is_unicode_white_space(c)) end = i;
  }
  return s.substr(begin, end - begin);
}

std::string to_lower(std::string_view s) {
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

namespace {
constexpr char ascii_lower_char(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
}  // namespace

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower_char(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower_char(a[i]) != ascii_lower_char(b[i])) return false;
  }
  return true;
}

}  // namespace sorvanel::util

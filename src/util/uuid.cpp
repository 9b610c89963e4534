#include "util/uuid.hpp"

#include <sodium.h>

#include "util/sodium.hpp"

namespace sorvanel::util {

namespace {

constexpr char kHex[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_hyphen_position(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

std::optional<UuidBytes> parse_simple(std::string_view s) {
  if (s.size() != 32) return std::nullopt;
  UuidBytes out{};
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = hex_value(s[2 * i]);
    const int lo = hex_value(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::optional<UuidBytes> parse_hyphenated(std::string_view s) {
  if (s.size() != 36) return std::nullopt;
  std::string digits;
  digits.reserve(32);
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (is_hyphen_position(i)) {
      if (s[i] != '-') return std::nullopt;
    } else {
      digits += s[i];
    }
  }
  return parse_simple(digits);
}

}  // namespace

UuidBytes new_uuid_v4_bytes() {
  ensure_sodium();
  UuidBytes b{};
  randombytes_buf(b.data(), b.size());
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // variant 10xx
  return b;
}

std::string new_uuid_v4() { return format_uuid(new_uuid_v4_bytes()); }

std::string format_uuid_simple(const UuidBytes& id) {
  std::string out;
  out.reserve(32);
  for (std::uint8_t byte : id) {
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0f];
  }
  return out;
}

std::string format_uuid(const UuidBytes& id) {
  const std::string simple = format_uuid_simple(id);
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0, j = 0; out.size() < 36;) {
    if (is_hyphen_position(i)) {
      out += '-';
    } else {
      out += simple[j++];
    }
    ++i;
  }
  return out;
}

std::optional<UuidBytes> parse_uuid(std::string_view s) {
  switch (s.size()) {
    case 32:
      return parse_simple(s);
    case 36:
      return parse_hyphenated(s);
    case 38:
      if (s.front() != '{' || s.back() != '}') return std::nullopt;
      return parse_hyphenated(s.substr(1, 36));
    case 45:
      if (!s.starts_with("urn:uuid:")) return std::nullopt;
      return parse_hyphenated(s.substr(9));
    default:
      return std::nullopt;
  }
}

bool is_canonical_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  bool all_zero = true;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (is_hyphen_position(i)) {
      if (c != '-') return false;
    } else if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) {
      all_zero = all_zero && c == '0';
    } else {
      return false;
    }
  }
  return !all_zero;
}

}  // namespace sorvanel::util

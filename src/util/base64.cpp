#include "util/base64.hpp"

#include <sodium.h>

namespace sorvanel::util {

namespace {

int sodium_variant(Base64Variant v) {
  switch (v) {
    case Base64Variant::standard:
      return sodium_base64_VARIANT_ORIGINAL;
    case Base64Variant::standard_unpadded:
      return sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
    case Base64Variant::url:
      return sodium_base64_VARIANT_URLSAFE;
    case Base64Variant::url_unpadded:
      return sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  }
  return sodium_base64_VARIANT_ORIGINAL;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Variant variant) {
  const int v = sodium_variant(variant);
  // The encoded length counts libsodium's terminating NUL.
  std::string out(sodium_base64_encoded_len(bytes.size(), v), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), v);
  out.resize(out.size() - 1);
  return out;
}

std::string base64_encode(std::string_view bytes, Base64Variant variant) {
  return base64_encode(std::span<const std::uint8_t>(
                           reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                       variant);
}

std::optional<std::string> base64_decode(std::string_view text, Base64Variant variant) {
  const int v = sodium_variant(variant);
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t written = 0;
  // No characters to ignore, and no end pointer: libsodium then fails unless
  // it consumed the whole text.
  // Keys are decoded here too, so every scratch copy is wiped: a refused
  // text may still have left part of a secret in `out`, and the re-encoded
  // text is the secret's stored form.
  const auto wipe = [](std::string& s) {
    sodium_memzero(s.data(), s.size());
    s.clear();
  };
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &written, nullptr, v) != 0) {
    wipe(out);
    return std::nullopt;
  }
  // Shrinking keeps the buffer, so the bytes past `written` are wiped first.
  sodium_memzero(out.data() + written, out.size() - written);
  out.resize(written);
  // libsodium already refuses non-zero unused bits and incomplete padding;
  // writing the bytes back and comparing keeps decoding canonical whatever
  // the library version does.
  std::string again = base64_encode(out, variant);
  const bool canonical = again == text;
  wipe(again);
  if (!canonical) {
    wipe(out);
    return std::nullopt;
  }
  return out;
}

}  // namespace sorvanel::util

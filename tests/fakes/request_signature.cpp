#include "request_signature.hpp"

#include <sodium.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "util/base64.hpp"
#include "util/sodium.hpp"

namespace sorvanel::fakes {

namespace {

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

// The one header of that name; none when it is missing or repeated.
std::optional<std::string> single_header(const RecordedRequest& request, std::string_view name) {
  if (request.header_count(name) != 1) return std::nullopt;
  return request.header(name);
}

bool is_lower_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

SignatureVerifier::SignatureVerifier(Clock now, std::chrono::seconds window)
    : now_(std::move(now)), window_(window) {
  util::ensure_sodium();
}

std::string SignatureVerifier::canonical_text(const RecordedRequest& request) {
  std::string text = request.method + "\n" + request.target + "\n";
  text += request.header("X-Sorvanel-Timestamp").value_or("") + "\n";
  text += request.header("X-Sorvanel-Nonce").value_or("") + "\n";
  text += sha256_hex(request.body);
  return text;
}

std::expected<void, std::string> SignatureVerifier::verify(const RecordedRequest& request,
                                                           std::string_view public_key) {
  const auto timestamp = single_header(request, "X-Sorvanel-Timestamp");
  const auto nonce = single_header(request, "X-Sorvanel-Nonce");
  const auto signature = single_header(request, "X-Sorvanel-Signature");
  if (!timestamp || !nonce || !signature) return std::unexpected("missing signature headers");

  // Whole seconds in UTC, exactly as the desktop writes them.
  const auto at = util::parse_rfc3339(*timestamp);
  if (!at || timestamp->size() != 20 || util::format_rfc3339_seconds(*at) != *timestamp) {
    return std::unexpected("malformed timestamp");
  }
  const util::UtcTime now = now_();
  const auto skew = *at > now ? *at - now : now - *at;
  if (skew > window_) return std::unexpected("timestamp outside the window");

  if (nonce->size() != 32 || !is_lower_hex(*nonce)) return std::unexpected("malformed nonce");

  const auto key = util::base64_decode(public_key, util::Base64Variant::url_unpadded);
  if (!key || key->size() != crypto_sign_PUBLICKEYBYTES) {
    return std::unexpected("malformed public key");
  }
  const auto sig = util::base64_decode(*signature, util::Base64Variant::url_unpadded);
  if (!sig || sig->size() != crypto_sign_BYTES) return std::unexpected("malformed signature");

  const std::string text = canonical_text(request);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                                  reinterpret_cast<const unsigned char*>(key->data())) != 0) {
    return std::unexpected("bad signature");
  }

  // Only a request that verified uses up its nonce, so a forgery cannot
  // burn the nonce of a genuine request still on its way.
  std::lock_guard lock(mutex_);
  // A nonce whose timestamp left the window can no longer be replayed.
  std::erase_if(nonces_, [&](const auto& entry) {
    const auto age = entry.second > now ? entry.second - now : now - entry.second;
    return age > window_ + window_;
  });
  if (!nonces_.emplace(*nonce, *at).second) return std::unexpected("replayed nonce");
  return {};
}

}  // namespace sorvanel::fakes

/*
 * Builds an Ed25519 signing identity from a 32-byte secret and uses it to sign requests. Start-up
 * goes through load_or_create, which either hands the stored text to from_stored_key or draws and
 * stores a new seed; both routes end in from_secret, where the key pair is derived. After that,
 * signed_headers checks its inputs, joins them into one text and signs that with the held key.
 * Local buffers that carry the secret are paired with a guard that zeroes them on early returns as
 * well as on success.
 */
#include "auth/installation.hpp"

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "util/base64.hpp"
#include "util/sodium.hpp"
#include "util/uuid.hpp"

namespace sorvanel::auth {

namespace {

using Kind = InstallationKeyError::Kind;
using util::Base64Variant;

// For failures that did not come from the vault, so vault_error stays empty; storage_failure is
// the counterpart that fills it.
std::unexpected<InstallationKeyError> fail(Kind kind) {
  return std::unexpected(InstallationKeyError{kind, std::nullopt});
}

std::unexpected<InstallationKeyError> storage_failure(CredentialError error) {
  return std::unexpected(InstallationKeyError{Kind::Storage, error});
}

// Wipes a buffer that held (part of) the secret on every way out of a scope.
template <class Buffer>
class WipeOnExit {
 public:
  // Keeps a reference, so the guard must be declared after its buffer: locals are destroyed in
  // reverse order, and the wipe then runs while the buffer is still alive.
  explicit WipeOnExit(Buffer& buffer) : buffer_(buffer) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() {
    // The branch is picked at compile time by buffer type. An empty optional has nothing to wipe,
    // and the last branch expects contiguous bytes, such as the seed arrays.
    if constexpr (std::is_same_v<Buffer, std::string>) {
      platform::wipe_string(buffer_);
    } else if constexpr (std::is_same_v<Buffer, std::optional<std::string>>) {
      if (buffer_) platform::wipe_string(*buffer_);
    } else {
      sodium_memzero(buffer_.data(), buffer_.size());
    }
  }

 private:
  Buffer& buffer_;
};

bool is_method_byte(char c) { return (c >= 'A' && c <= 'Z') || c == '-'; }

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// '%' is deliberately absent from this set, because valid_path accepts it only together with its
// two digits.
bool is_path_byte(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  return std::string_view("/!$&'()*+,-.:;=_~@").find(c) != std::string_view::npos;
}

bool valid_method(std::string_view method) {
  // all_of is true for an empty range, hence the separate emptiness test. "M-SEARCH" passes, while
  // "get" fails because lower case is not converted.
  return !method.empty() && std::all_of(method.begin(), method.end(), is_method_byte);
}

// An absolute path of the characters a path segment may hold unescaped, and
// percent escapes with two hexadecimal digits: no query, fragment, space or
// non-ASCII byte can reach the signed text.
bool valid_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%') {
      // The bounds test comes first so that the two reads stay inside the view. For "/a%4" the '%'
      // is at 2 and the size is 4, so 2 + 2 >= 4 rejects it; "/%41" passes.
      if (i + 2 >= path.size() || !is_hex_digit(path[i + 1]) || !is_hex_digit(path[i + 2])) {
        return false;
      }
      // Skips the two digits just checked; the loop's own increment then steps past the escape.
      i += 2;
    } else if (!is_path_byte(path[i])) {
      return false;
    }
  }
  return true;
}

// The limit is inclusive and counts bytes, not characters. Bytes from 0x80 up are accepted.
bool valid_header_text(std::string_view text, std::size_t max_bytes) {
  if (text.empty() || text.size() > max_bytes) return false;
  return std::none_of(text.begin(), text.end(), [](char ch) {
    // Where char is signed, a byte such as 0xC3 would be negative and fall below 0x20, so the
    // comparison needs the unsigned value.
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7F;
  });
}

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * digest.size());
  for (const unsigned char b : digest) {
    // High half first: 0xA7 becomes "a7". Each byte gives two digits, 64 in total.
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

}  // namespace

RandomSource system_random() {
  return [](std::span<std::uint8_t> out) {
    // getentropy gives at most 256 bytes per call.
    for (std::size_t done = 0; done < out.size();) {
      // A 600-byte request is filled as 256, 256 and 88. An empty span succeeds without a call,
      // and after a failure the span may be partly filled.
      const std::size_t n = std::min<std::size_t>(256, out.size() - done);
      if (::getentropy(out.data() + done, n) != 0) return false;
      done += n;
    }
    return true;
  };
}

// Not copyable, so the identity holds it through a pointer and moving the identity moves that
// pointer without duplicating key bytes.
struct InstallationIdentity::SigningKey {
  // libsodium's form of the key: the 32-byte seed followed by the public key.
  // Signing expands the seed again each time and wipes the expansion itself.
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret{};

  SigningKey() = default;
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;
  ~SigningKey() { sodium_memzero(secret.data(), secret.size()); }
};

InstallationIdentity::InstallationIdentity(std::unique_ptr<SigningKey> key, std::string public_key,
                                           Clock clock, RandomSource random)
    : key_(std::move(key)),
      public_key_(std::move(public_key)),
      clock_(std::move(clock)),
      random_(std::move(random)) {}

// Defaulted here rather than in the class because destroying the unique_ptr needs the complete
// SigningKey. A moved-from identity has a null key and must not sign.
InstallationIdentity::InstallationIdentity(InstallationIdentity&&) noexcept = default;
InstallationIdentity& InstallationIdentity::operator=(InstallationIdentity&&) noexcept = default;
InstallationIdentity::~InstallationIdentity() = default;

InstallationIdentity InstallationIdentity::from_secret(
    std::span<const std::uint8_t, kSecretBytes> secret, Clock clock, RandomSource random) {
  // Must precede the key derivation below. Identities are constructed only here, so signed_headers
  // can rely on it having run.
  util::ensure_sodium();
  auto key = std::make_unique<SigningKey>();
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key{};
  crypto_sign_seed_keypair(public_key.data(), key->secret.data(), secret.data());
  std::string encoded =
      util::base64_encode(std::span<const std::uint8_t>(public_key.data(), public_key.size()),
                          Base64Variant::url_unpadded);
  return InstallationIdentity(std::move(key), std::move(encoded), std::move(clock),
                              std::move(random));
}

std::expected<InstallationIdentity, InstallationKeyError> InstallationIdentity::from_stored_key(
    platform::SecretString text, Clock clock, RandomSource random) {
  // `text` wipes itself when this function returns, whatever the outcome.
  if (text.empty()) return fail(Kind::InvalidStoredKey);
  static constexpr Base64Variant kForms[] = {Base64Variant::url_unpadded, Base64Variant::url,
                                             Base64Variant::standard_unpadded,
                                             Base64Variant::standard};
  for (const Base64Variant form : kForms) {
    std::optional<std::string> decoded = util::base64_decode(text.view(), form);
    const WipeOnExit wipe_decoded(decoded);
    if (!decoded) continue;
    // The first form that decodes settles the result: a wrong length ends the search instead of
    // trying the remaining forms.
    if (decoded->size() != kSecretBytes) return fail(Kind::InvalidStoredKey);
    std::array<std::uint8_t, kSecretBytes> seed{};
    const WipeOnExit wipe_seed(seed);
    std::copy(decoded->begin(), decoded->end(), reinterpret_cast<char*>(seed.data()));
    return from_secret(seed, std::move(clock), std::move(random));
  }
  return fail(Kind::InvalidStoredKey);
}

std::expected<InstallationIdentity, InstallationKeyError> InstallationIdentity::load_or_create(
    CredentialVault& vault, Clock clock, RandomSource random) {
  auto stored = vault.get(kInstallationKeyAccount);
  if (!stored) return storage_failure(stored.error());
  // Three outcomes are kept apart: a failed read returned above, a found item is used here, and
  // only a successful read with no item goes on to create a key.
  if (*stored) return from_stored_key(std::move(**stored), std::move(clock), std::move(random));

  std::array<std::uint8_t, kSecretBytes> seed{};
  const WipeOnExit wipe_seed(seed);
  // Has to run before the next statement, which moves the random source into the identity.
  if (!random(seed)) return fail(Kind::RandomUnavailable);
  InstallationIdentity identity = from_secret(seed, std::move(clock), std::move(random));
  std::string encoded = util::base64_encode(std::span<const std::uint8_t>(seed.data(), seed.size()),
                                            Base64Variant::url_unpadded);
  const WipeOnExit wipe_encoded(encoded);
  // Only a stored key may be used: a key the next start cannot read back
  // would register an installation that can never sign again.
  if (auto wrote = vault.set(kInstallationKeyAccount, encoded); !wrote) {
    // Returning here destroys the new identity, and its key is zeroed with it.
    return storage_failure(wrote.error());
  }
  return identity;
}

std::expected<SignedRequestHeaders, InstallationKeyError> InstallationIdentity::signed_headers(
    std::string_view method, std::string_view path, std::string_view body,
    std::optional<std::string_view> installation) const {
  const util::UtcTime now = clock_();
  std::string nonce;
  util::UuidBytes nonce_bytes{};
  // On failure the nonce stays empty and is rejected further down, so a bad method or path is
  // still reported first.
  if (random_(nonce_bytes)) {
    // Keeps the low four bits and forces the high ones: 0xFF becomes 0x4F here, and 0xBF in the
    // variant byte.
    nonce_bytes[6] = static_cast<std::uint8_t>((nonce_bytes[6] & 0x0F) | 0x40);  // version 4
    nonce_bytes[8] = static_cast<std::uint8_t>((nonce_bytes[8] & 0x3F) | 0x80);  // variant 10xx
    nonce = util::format_uuid_simple(nonce_bytes);
  }

  if (!valid_method(method)) return fail(Kind::InvalidMethod);
  if (!valid_path(path)) return fail(Kind::InvalidPath);
  if (!valid_header_text(nonce, 255)) return fail(Kind::InvalidNonce);
  if (installation && !valid_header_text(*installation, 128)) {
    return fail(Kind::InvalidInstallation);
  }

  SignedRequestHeaders out;
  out.timestamp = util::format_rfc3339_seconds(now);
  std::string canonical;
  // The 68 covers four line feeds and the 64 digits of the body hash.
  canonical.reserve(method.size() + path.size() + out.timestamp.size() + nonce.size() + 68);
  canonical.append(method).append("\n");
  canonical.append(path).append("\n");
  canonical.append(out.timestamp).append("\n");
  canonical.append(nonce).append("\n");
  // An empty body is hashed too, so this fifth field is always present. The installation value is
  // not among the signed fields.
  canonical.append(sha256_hex(body));

  std::array<unsigned char, crypto_sign_BYTES> signature{};
  // The length output is null because a detached signature always fills the 64-byte array, which
  // encodes to 86 characters.
  crypto_sign_detached(signature.data(), nullptr,
                       reinterpret_cast<const unsigned char*>(canonical.data()), canonical.size(),
                       key_->secret.data());
  out.signature =
      util::base64_encode(std::span<const std::uint8_t>(signature.data(), signature.size()),
                          Base64Variant::url_unpadded);
  out.nonce = std::move(nonce);
  if (installation) out.installation = std::string(*installation);
  return out;
}

std::optional<std::string> installation_fingerprint(std::string_view public_key) {
  // The hash is taken over the decoded key bytes, not over their base64url text.
  const auto bytes = util::base64_decode(public_key, Base64Variant::url_unpadded);
  if (!bytes || bytes->size() != crypto_sign_PUBLICKEYBYTES) return std::nullopt;
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes->data()),
                     bytes->size());
  return util::base64_encode(std::span<const std::uint8_t>(digest.data(), digest.size()),
                             Base64Variant::url_unpadded);
}

}  // namespace sorvanel::auth

#pragma once

// The installation's Ed25519 identity (RFC 8032) and the signature every
// request to the desktop API carries.
//
// The 32-byte secret exists only in its keychain item and inside the signing
// key held here: there is no accessor, and every buffer that held it on the
// way (the stored text, decoded bytes, the drawn seed, the expanded key) is
// overwritten with zeros before it is released.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "auth/credentials.hpp"
#include "platform/secret_string.hpp"
#include "util/time.hpp"

namespace sorvanel::auth {

// The current UTC time. One clock is shared by the identity, the backend
// client and whatever checks their signatures, so tests that move it never
// push a signature outside the verifier's window.
using Clock = std::function<util::UtcTime()>;

// Fills the span with random bytes; false when the source failed.
using RandomSource = std::function<bool(std::span<std::uint8_t>)>;

// The operating system's random source (getentropy).
RandomSource system_random();

struct InstallationKeyError {
  enum class Kind : std::uint8_t {
    Storage,              // the vault could not read or write the key
    InvalidStoredKey,     // the stored text is not a 32-byte secret
    RandomUnavailable,    // the random source failed
    InvalidMethod,        // empty, or a byte other than A-Z and '-'
    InvalidPath,          // breaks the path rule of signed_headers
    InvalidNonce,         // not 1-255 bytes, or a control byte
    InvalidInstallation,  // not 1-128 bytes, or a control byte
  };
  Kind kind = Kind::Storage;
  std::optional<CredentialError> vault_error;  // set for Storage

  friend bool operator==(const InstallationKeyError&, const InstallationKeyError&) = default;
};

// The values that go on one request, all text.
struct SignedRequestHeaders {
  std::string timestamp;                    // "X-Sorvanel-Timestamp": YYYY-MM-DDThh:mm:ssZ
  std::string nonce;                        // "X-Sorvanel-Nonce": 32 lower-case hex digits
  std::string signature;                    // "X-Sorvanel-Signature": 86 base64url characters
  std::optional<std::string> installation;  // "X-Sorvanel-Installation", when given

  friend bool operator==(const SignedRequestHeaders&, const SignedRequestHeaders&) = default;
};

inline constexpr std::string_view kTimestampHeader = "X-Sorvanel-Timestamp";
inline constexpr std::string_view kNonceHeader = "X-Sorvanel-Nonce";
inline constexpr std::string_view kSignatureHeader = "X-Sorvanel-Signature";
inline constexpr std::string_view kInstallationHeader = "X-Sorvanel-Installation";

// Made once at start-up, then only read; share it through a shared_ptr. Any
// number of threads may sign at once.
class InstallationIdentity {
 public:
  static constexpr std::size_t kSecretBytes = 32;

  // The key pair of RFC 8032 section 5.1.5 for this secret. The caller keeps
  // (and wipes) its own copy of the secret.
  static InstallationIdentity from_secret(std::span<const std::uint8_t, kSecretBytes> secret,
                                          Clock clock = util::UtcTime::now,
                                          RandomSource random = system_random());

  // The secret as stored: base64url without padding, base64url with padding,
  // standard base64 without, then with padding (the first that decodes
  // canonically wins); it must be exactly 32 bytes. The text is wiped.
  static std::expected<InstallationIdentity, InstallationKeyError> from_stored_key(
      platform::SecretString text, Clock clock = util::UtcTime::now,
      RandomSource random = system_random());

  // The start-up step: reads "installation-signing-key" from the vault on the
  // calling thread. A read failure is Storage and makes no key (a locked
  // keychain must never replace an existing one); an unreadable stored key is
  // InvalidStoredKey and stays untouched. Without an item a new secret is
  // drawn and stored as 43 base64url characters; a failed write discards it.
  static std::expected<InstallationIdentity, InstallationKeyError> load_or_create(
      CredentialVault& vault, Clock clock = util::UtcTime::now,
      RandomSource random = system_random());

  InstallationIdentity(InstallationIdentity&&) noexcept;
  InstallationIdentity& operator=(InstallationIdentity&&) noexcept;
  ~InstallationIdentity();

  // The 32-byte public key as base64url without padding (43 characters).
  const std::string& public_key() const { return public_key_; }

  // Signs METHOD, PATH, timestamp, nonce and hex(SHA-256(body)) joined by
  // line feeds (no final one) with the time of `clock` in whole seconds and a
  // new version-4 nonce from the random source. The inputs are checked in the
  // order method, path, nonce, installation; the first failure is returned
  // and nothing is signed. A random source that fails leaves no usable nonce:
  // InvalidNonce.
  std::expected<SignedRequestHeaders, InstallationKeyError> signed_headers(
      std::string_view method, std::string_view path, std::string_view body,
      std::optional<std::string_view> installation) const;

 private:
  struct SigningKey;

  InstallationIdentity(std::unique_ptr<SigningKey> key, std::string public_key, Clock clock,
                       RandomSource random);

  std::unique_ptr<SigningKey> key_;  // wiped when destroyed
  std::string public_key_;
  Clock clock_;
  RandomSource random_;
};

// base64url (no padding) of the SHA-256 of the 32-byte public key; none when
// the text is not the unpadded base64url form of exactly 32 bytes.
std::optional<std::string> installation_fingerprint(std::string_view public_key);

}  // namespace sorvanel::auth

#pragma once

// The records of the desktop API and the checks every reply passes before
// any of its values is used. The keys of this API are camelCase.
//
// Replies are read strictly: a key the record does not list (at any level), a
// key given twice, a value of another JSON type, an integer written with a
// fraction or exponent, or anything but white space after the value refuses
// the whole reply. Each reader gives nothing for a refused reply; the client
// reports every refusal as invalid_response and uses none of its values.
//
// Tokens are held as platform::SecretString, which wipes them when dropped.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "contracts.hpp"
#include "platform/secret_string.hpp"
#include "util/time.hpp"

namespace sorvanel::auth {

// ---------------------------------------------------------------------------
// Checks of single values.

// Equal to its Unicode-trimmed form, not empty, at most `limit` bytes of
// UTF-8, and no code point in U+0000-U+001F or U+007F-U+009F. Code points,
// not bytes, are tested: the C1 range is two bytes in UTF-8, whose lead byte
// 0xC2 other letters never share, while a byte test would refuse Cyrillic.
bool validate_text(std::string_view text, std::size_t limit);
// Canonical lower-case 8-4-4-4-12 form, any version, not the nil UUID.
bool validate_uuid(std::string_view text);
// Equal to its trimmed form, not empty, at most 4,096 bytes, no byte below
// 0x20 and no 0x7F; bytes from 0x80 pass.
bool validate_secret(std::string_view text);
// At most 64 bytes, equal to its trimmed form, an RFC 3339 date-time with an
// offset; the instant in UTC.
std::optional<util::UtcTime> parse_timestamp(std::string_view text);
// The unpadded base64url form of exactly 32 bytes, canonical.
bool validate_fingerprint(std::string_view text);

enum class PairingStatus : std::uint8_t {
  pending,
  resolved,
  approved,
  expired,
  cancelled,
  exchanged
};

// Exactly one of the six lower-case words.
std::optional<PairingStatus> parse_pairing_status(std::string_view text);
std::string_view to_string(PairingStatus status);

// ---------------------------------------------------------------------------
// Request bodies: compact JSON, keys in this order. Nothing when a text is
// not valid UTF-8 (reported as invalid_request); nothing is ever altered.

struct RegisterRequest {
  std::string public_key;    // "publicKey"
  std::string display_name;  // "displayName"

  std::optional<std::string> to_json() const;
};

struct RefreshRequest {
  std::string_view refresh_token;  // "refreshToken", borrowed

  // A secret in the clear: the caller wipes it after the request.
  std::optional<std::string> to_json() const;
};

// ---------------------------------------------------------------------------
// Replies as sent (all keys required unless marked), then as validated.

struct RegisterResponse {
  std::string id;            // "id": the installation id from now on
  std::string fingerprint;   // "fingerprint"
  std::string display_name;  // "displayName", as returned

  bool operator==(const RegisterResponse&) const = default;
};

struct PairingCreatedWire {
  std::string id;           // "id"
  std::string qr_payload;   // "qrPayload"
  std::string manual_code;  // "manualCode"
  std::string expires_at;   // "expiresAt"
  std::string status;       // "status"
};

struct PairingPollWire {
  std::string id;          // "id"
  std::string expires_at;  // "expiresAt"
  std::string status;      // "status"
};

struct DesktopTokensWire {
  platform::SecretString access_token;   // "accessToken"
  platform::SecretString refresh_token;  // "refreshToken"
  std::string expires_at;                // "expiresAt"
  std::string device_id;                 // "deviceId"
};

struct EntitlementSourceWire {
  std::string type;  // "type"
  std::string id;    // "id"
};

struct AccountEntitlementWire {
  EntitlementSourceWire source;           // "source"
  std::string display_name;               // "displayName"
  std::int64_t remaining_seconds = 0;     // "remainingSeconds": a JSON integer
  std::optional<std::string> period_end;  // "periodEnd": optional, null means none
};

struct EntitlementsWire {
  AccountEntitlementWire account;  // "account"
};

// The one record of each reply, followed by nothing but white space; nothing
// when the body is not exactly that. Defined for the five reply records.
template <class Wire>
std::optional<Wire> decode_success(std::string_view body);
template <>
std::optional<RegisterResponse> decode_success<RegisterResponse>(std::string_view body);
template <>
std::optional<PairingCreatedWire> decode_success<PairingCreatedWire>(std::string_view body);
template <>
std::optional<PairingPollWire> decode_success<PairingPollWire>(std::string_view body);
template <>
std::optional<DesktopTokensWire> decode_success<DesktopTokensWire>(std::string_view body);
template <>
std::optional<EntitlementsWire> decode_success<EntitlementsWire>(std::string_view body);

struct PairingCreated {
  std::string id;
  std::string qr_payload;
  std::string manual_code;
  util::UtcTime expires_at;  // UTC; the status was pending

  bool operator==(const PairingCreated&) const = default;
};

struct PairingPolled {
  std::string id;
  util::UtcTime expires_at;
  PairingStatus status = PairingStatus::pending;

  bool operator==(const PairingPolled&) const = default;
};

struct DesktopTokens {
  platform::SecretString access_token;
  platform::SecretString refresh_token;
  std::string device_id;
  util::UtcTime expires_at;  // of the access token
};

struct AccountEntitlement {
  std::string source_id;  // the account's time source, a canonical UUID
  std::string display_name;
  std::int64_t remaining_seconds = 0;     // never negative
  std::optional<std::string> period_end;  // the text as received

  // The shared record: source {account, id}; a period end only when there
  // is one (its JSON writer then leaves the key out).
  EntitlementSummary to_summary() const;

  bool operator==(const AccountEntitlement&) const = default;
};

// The reply rules of each endpoint, in the order they are applied.

// The fingerprint must equal installation_fingerprint(own_public_key) byte
// for byte; the display name returned is not compared with the one sent.
std::optional<RegisterResponse> read_register_response(std::string_view body,
                                                       std::string_view own_public_key);
// Status pending, expiry strictly after `now` and at most 600 s after it.
std::optional<PairingCreated> read_pairing_created(std::string_view body, util::UtcTime now);
// The id must be the one polled; the expiry has no window here.
std::optional<PairingPolled> read_pairing_polled(std::string_view body,
                                                 std::string_view pairing_id);
// The token reply of exchange and refresh: both tokens pass validate_secret,
// the device id validate_uuid, the expiry lies strictly after `now`.
std::optional<DesktopTokens> parse_tokens(std::string_view body, util::UtcTime now);
// Source type "account" only; remaining seconds zero or more.
std::optional<AccountEntitlement> read_entitlements(std::string_view body);

}  // namespace sorvanel::auth

#pragma once

// The vocabulary of device authorization: the one error record of every
// device-authorization operation, the sign-in state the windows see, the
// stored device credential and the reply records of the hosted
// device-authorization function. Plain data; nothing here does I/O.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/keychain.hpp"
#include "util/json.hpp"
#include "util/json_strict.hpp"

namespace sorvanel::net {
struct HttpError;
}  // namespace sorvanel::net

namespace sorvanel::device_auth {

struct AuthError {
  std::optional<std::uint16_t> status;  // only for errors made from an HTTP reply
  std::string code;
  std::string message;

  static AuthError stable(std::string_view code, std::string_view message);
  static AuthError http(std::uint16_t status, std::string_view code, std::string_view message);
  // A transport failure of the HTTP client, by its display text.
  static AuthError network(std::string_view description);
  static AuthError network(const net::HttpError& error);
  // An address that does not parse, or an HTTP client that cannot be built,
  // by the display text of that error.
  static AuthError config(std::string_view description);
  static AuthError store(const util::strict::Error& error);
  static AuthError store(const platform::KeychainError& error);

  friend bool operator==(const AuthError&, const AuthError&) = default;
};

// ---------------------------------------------------------------------------
// Sign-in state published to the windows.

struct SignedOut {
  friend bool operator==(const SignedOut&, const SignedOut&) = default;
};
struct Pending {
  std::string challenge_id;
  std::string manual_code;
  std::string qr_uri;
  std::string expires_at;
  friend bool operator==(const Pending&, const Pending&) = default;
};
struct SignedIn {
  std::string device_id;
  std::optional<std::string> account_display;
  friend bool operator==(const SignedIn&, const SignedIn&) = default;
};
struct Failed {
  std::string code;
  std::string message;
  friend bool operator==(const Failed&, const Failed&) = default;
};

struct AuthSnapshot {
  std::variant<SignedOut, Pending, SignedIn, Failed> state;

  static AuthSnapshot signed_out() { return {SignedOut{}}; }
  static AuthSnapshot failed(const AuthError& e) { return {Failed{e.code, e.message}}; }

  // "signed_out", "pending", "signed_in" or "failed".
  std::string_view status() const noexcept;
  // "status" first, then the variant's keys; an absent account display is null.
  util::ordered_json to_json() const;
  std::string to_json_text() const;

  friend bool operator==(const AuthSnapshot&, const AuthSnapshot&) = default;
};

// ---------------------------------------------------------------------------
// The stored device credential.

enum class CredentialState : std::uint8_t { active, tombstone };

std::string_view credential_state_name(CredentialState s) noexcept;

struct CredentialRecord {
  std::uint8_t version = 1;
  std::string device_id;
  std::string refresh_credential;
  CredentialState state = CredentialState::active;

  // Compact text with "version", "device_id", "refresh_credential", "state".
  std::string to_json_text() const;
  // Any version from 0 to 255 reads; which versions are usable is the store's call.
  static std::expected<CredentialRecord, util::strict::Error> from_json_text(std::string_view text);

  friend bool operator==(const CredentialRecord&, const CredentialRecord&) = default;
};

// ---------------------------------------------------------------------------
// Replies of the hosted device-authorization function.

struct CreateResponse {
  std::string challenge_id;
  std::string manual_code;
  std::string qr_uri;
  std::string expires_at;
  std::string poll_secret;
  friend bool operator==(const CreateResponse&, const CreateResponse&) = default;
};

struct StatusResponse {
  std::string status;
  std::optional<std::string> exchange_token;
  friend bool operator==(const StatusResponse&, const StatusResponse&) = default;
};

struct Account {
  std::string display;
  friend bool operator==(const Account&, const Account&) = default;
};

struct TokenResponse {
  std::string access_token;
  std::string device_id;
  std::optional<std::string> refresh_credential;
  std::optional<Account> account;
  friend bool operator==(const TokenResponse&, const TokenResponse&) = default;
};

// Strict reading of a reply body: listed keys at most once, at most 128
// levels of nesting, nothing but white space after the value, and the array
// form (one value per field, in declared order) read like the object.
std::expected<CreateResponse, util::strict::Error> read_create_response(std::string_view body);
std::expected<StatusResponse, util::strict::Error> read_status_response(std::string_view body);
std::expected<TokenResponse, util::strict::Error> read_token_response(std::string_view body);

}  // namespace sorvanel::device_auth

#include "device_auth/types.hpp"

#include <utility>

#include "net/http_client.hpp"

namespace sorvanel::device_auth {

namespace strict = util::strict;

AuthError AuthError::stable(std::string_view code, std::string_view message) {
  return AuthError{std::nullopt, std::string(code), std::string(message)};
}

AuthError AuthError::http(std::uint16_t status, std::string_view code, std::string_view message) {
  return AuthError{status, std::string(code), std::string(message)};
}

AuthError AuthError::network(std::string_view description) {
  return stable("network_error", description);
}

AuthError AuthError::network(const net::HttpError& error) { return network(error.message); }

AuthError AuthError::config(std::string_view description) {
  return stable("invalid_configuration", description);
}

AuthError AuthError::store(const util::strict::Error& error) {
  return stable("credential_store_error", error.message);
}

AuthError AuthError::store(const platform::KeychainError& error) {
  return stable("credential_store_error", error.message);
}

std::string_view AuthSnapshot::status() const noexcept {
  switch (state.index()) {
    case 0:
      return "signed_out";
    case 1:
      return "pending";
    case 2:
      return "signed_in";
    default:
      return "failed";
  }
}

util::ordered_json AuthSnapshot::to_json() const {
  util::ordered_json j = util::ordered_json::object();
  j["status"] = std::string(status());
  if (const auto* p = std::get_if<Pending>(&state)) {
    j["challengeId"] = p->challenge_id;
    j["manualCode"] = p->manual_code;
    j["qrUri"] = p->qr_uri;
    j["expiresAt"] = p->expires_at;
  } else if (const auto* s = std::get_if<SignedIn>(&state)) {
    j["deviceId"] = s->device_id;
    j["accountDisplay"] =
        s->account_display ? util::ordered_json(*s->account_display) : util::ordered_json(nullptr);
  } else if (const auto* f = std::get_if<Failed>(&state)) {
    j["code"] = f->code;
    j["message"] = f->message;
  }
  return j;
}

std::string AuthSnapshot::to_json_text() const { return util::to_json_text(to_json()); }

std::string_view credential_state_name(CredentialState s) noexcept {
  return s == CredentialState::active ? "active" : "tombstone";
}

namespace {

const strict::Value& credential_schema() {
  static const strict::Value schema = strict::record({
      .fields = {strict::required("version", strict::u8()),
                 strict::required("device_id", strict::text()),
                 strict::required("refresh_credential", strict::text()),
                 strict::required("state", strict::one_of({"active", "tombstone"}))},
      .array_form = strict::ArrayForm::exact,
  });
  return schema;
}

const strict::Value& create_schema() {
  static const strict::Value schema = strict::record({
      .fields = {strict::required("challenge_id", strict::text()),
                 strict::required("manual_code", strict::text()),
                 strict::required("qr_uri", strict::text()),
                 strict::required("expires_at", strict::text()),
                 strict::required("poll_secret", strict::text())},
      .array_form = strict::ArrayForm::exact,
  });
  return schema;
}

const strict::Value& status_schema() {
  static const strict::Value schema = strict::record({
      .fields = {strict::required("status", strict::text()),
                 strict::optional("exchange_token", strict::text()).or_null()},
      .array_form = strict::ArrayForm::exact,
  });
  return schema;
}

const strict::Value& token_schema() {
  static const strict::Value schema = strict::record({
      .fields = {strict::required("access_token", strict::text()),
                 strict::required("device_id", strict::text()),
                 strict::optional("refresh_credential", strict::text()).or_null(),
                 strict::optional("account",
                                  strict::record({
                                      .fields = {strict::required("display", strict::text())},
                                      .array_form = strict::ArrayForm::exact,
                                  }))
                     .or_null()},
      .array_form = strict::ArrayForm::exact,
  });
  return schema;
}

std::optional<std::string> optional_text(const util::json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::string CredentialRecord::to_json_text() const {
  util::ordered_json j = util::ordered_json::object();
  j["version"] = version;
  j["device_id"] = device_id;
  j["refresh_credential"] = refresh_credential;
  j["state"] = std::string(credential_state_name(state));
  return util::to_json_text(j);
}

std::expected<CredentialRecord, strict::Error> CredentialRecord::from_json_text(
    std::string_view text) {
  auto j = strict::read(text, credential_schema());
  if (!j) return std::unexpected(std::move(j.error()));
  CredentialRecord r;
  r.version = static_cast<std::uint8_t>(j->at("version").get<std::uint64_t>());
  r.device_id = j->at("device_id").get<std::string>();
  r.refresh_credential = j->at("refresh_credential").get<std::string>();
  r.state = j->at("state").get<std::string>() == "active" ? CredentialState::active
                                                          : CredentialState::tombstone;
  return r;
}

std::expected<CreateResponse, strict::Error> read_create_response(std::string_view body) {
  auto j = strict::read(body, create_schema());
  if (!j) return std::unexpected(std::move(j.error()));
  return CreateResponse{
      .challenge_id = j->at("challenge_id").get<std::string>(),
      .manual_code = j->at("manual_code").get<std::string>(),
      .qr_uri = j->at("qr_uri").get<std::string>(),
      .expires_at = j->at("expires_at").get<std::string>(),
      .poll_secret = j->at("poll_secret").get<std::string>(),
  };
}

std::expected<StatusResponse, strict::Error> read_status_response(std::string_view body) {
  auto j = strict::read(body, status_schema());
  if (!j) return std::unexpected(std::move(j.error()));
  return StatusResponse{
      .status = j->at("status").get<std::string>(),
      .exchange_token = optional_text(*j, "exchange_token"),
  };
}

std::expected<TokenResponse, strict::Error> read_token_response(std::string_view body) {
  auto j = strict::read(body, token_schema());
  if (!j) return std::unexpected(std::move(j.error()));
  TokenResponse r{
      .access_token = j->at("access_token").get<std::string>(),
      .device_id = j->at("device_id").get<std::string>(),
      .refresh_credential = optional_text(*j, "refresh_credential"),
      .account = std::nullopt,
  };
  if (const auto it = j->find("account"); it != j->end() && !it->is_null()) {
    r.account = Account{it->at("display").get<std::string>()};
  }
  return r;
}

}  // namespace sorvanel::device_auth

#include "auth/records.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include "auth/installation.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"
#include "util/json_strict.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"

namespace sorvanel::auth {

namespace {

namespace strict = util::strict;
using util::json;
using util::ordered_json;

constexpr std::size_t kMaxDisplayName = 120;
constexpr std::size_t kMaxQrPayload = 4096;
constexpr std::size_t kMaxSecret = 4096;
constexpr std::size_t kMaxTimestamp = 64;
constexpr std::chrono::seconds kMaxPairingLifetime{600};

constexpr std::array<std::string_view, 6> kStatusWords = {"pending", "resolved",  "approved",
                                                          "expired", "cancelled", "exchanged"};

bool is_trimmed(std::string_view text) {
  return util::trim_white_space(text).size() == text.size();
}

// A record of required fields whose unlisted keys are refused.
strict::Value closed_record(std::vector<strict::Field> fields) {
  strict::Record r;
  r.fields = std::move(fields);
  r.unlisted = strict::Unlisted::refuse;
  return strict::record(std::move(r));
}

strict::Value texts(std::initializer_list<const char*> keys) {
  std::vector<strict::Field> fields;
  for (const char* key : keys) fields.push_back(strict::required(key, strict::text()));
  return closed_record(std::move(fields));
}

std::optional<json> read_reply(std::string_view body, const strict::Value& schema) {
  auto read = strict::read(body, schema);
  if (!read) return std::nullopt;
  return std::move(*read);
}

std::string take_text(json& value, const char* key) {
  return std::move(value[key].get_ref<std::string&>());
}

// Moves a token out of the tree; the SecretString wipes the string it took.
platform::SecretString take_secret(json& value, const char* key) {
  return platform::SecretString(std::move(value[key].get_ref<std::string&>()));
}

// Compact JSON whose strings must already be valid UTF-8: nlohmann's strict
// handler throws rather than replacing a byte, so no text is ever altered.
std::optional<std::string> dump_strict(const ordered_json& value) {
  try {
    return value.dump(-1, ' ', false, ordered_json::error_handler_t::strict);
  } catch (const ordered_json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Checks.

bool validate_text(std::string_view text, std::size_t limit) {
  if (text.empty() || text.size() > limit || !is_trimmed(text)) return false;
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c = 0;
    if (!util::next_code_point(text, i, c)) return false;
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return false;
  }
  return true;
}

bool validate_uuid(std::string_view text) { return util::is_canonical_uuid(text); }

bool validate_secret(std::string_view text) {
  if (text.empty() || text.size() > kMaxSecret || !is_trimmed(text)) return false;
  return std::none_of(text.begin(), text.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7F;
  });
}

std::optional<util::UtcTime> parse_timestamp(std::string_view text) {
  if (text.size() > kMaxTimestamp || !is_trimmed(text)) return std::nullopt;
  return util::parse_rfc3339(text);
}

bool validate_fingerprint(std::string_view text) {
  const auto bytes = util::base64_decode(text, util::Base64Variant::url_unpadded);
  return bytes && bytes->size() == 32 &&
         util::base64_encode(*bytes, util::Base64Variant::url_unpadded) == text;
}

std::optional<PairingStatus> parse_pairing_status(std::string_view text) {
  for (std::size_t i = 0; i < kStatusWords.size(); ++i) {
    if (kStatusWords[i] == text) return static_cast<PairingStatus>(i);
  }
  return std::nullopt;
}

std::string_view to_string(PairingStatus status) {
  return kStatusWords[static_cast<std::size_t>(status)];
}

// ---------------------------------------------------------------------------
// Request bodies.

std::optional<std::string> RegisterRequest::to_json() const {
  ordered_json body = ordered_json::object();
  body["publicKey"] = public_key;
  body["displayName"] = display_name;
  return dump_strict(body);
}

std::optional<std::string> RefreshRequest::to_json() const {
  ordered_json body = ordered_json::object();
  body["refreshToken"] = std::string(refresh_token);
  auto text = dump_strict(body);
  platform::wipe_string(body["refreshToken"].get_ref<std::string&>());
  return text;
}

// ---------------------------------------------------------------------------
// Replies.

template <>
std::optional<RegisterResponse> decode_success<RegisterResponse>(std::string_view body) {
  static const strict::Value schema = texts({"id", "fingerprint", "displayName"});
  auto v = read_reply(body, schema);
  if (!v) return std::nullopt;
  return RegisterResponse{take_text(*v, "id"), take_text(*v, "fingerprint"),
                          take_text(*v, "displayName")};
}

template <>
std::optional<PairingCreatedWire> decode_success<PairingCreatedWire>(std::string_view body) {
  static const strict::Value schema =
      texts({"id", "qrPayload", "manualCode", "expiresAt", "status"});
  auto v = read_reply(body, schema);
  if (!v) return std::nullopt;
  return PairingCreatedWire{take_text(*v, "id"), take_text(*v, "qrPayload"),
                            take_text(*v, "manualCode"), take_text(*v, "expiresAt"),
                            take_text(*v, "status")};
}

template <>
std::optional<PairingPollWire> decode_success<PairingPollWire>(std::string_view body) {
  static const strict::Value schema = texts({"id", "expiresAt", "status"});
  auto v = read_reply(body, schema);
  if (!v) return std::nullopt;
  return PairingPollWire{take_text(*v, "id"), take_text(*v, "expiresAt"), take_text(*v, "status")};
}

template <>
std::optional<DesktopTokensWire> decode_success<DesktopTokensWire>(std::string_view body) {
  static const strict::Value schema =
      texts({"accessToken", "refreshToken", "expiresAt", "deviceId"});
  auto v = read_reply(body, schema);
  if (!v) return std::nullopt;
  DesktopTokensWire out;
  out.access_token = take_secret(*v, "accessToken");
  out.refresh_token = take_secret(*v, "refreshToken");
  out.expires_at = take_text(*v, "expiresAt");
  out.device_id = take_text(*v, "deviceId");
  return out;
}

template <>
std::optional<EntitlementsWire> decode_success<EntitlementsWire>(std::string_view body) {
  static const strict::Value schema = closed_record({strict::required(
      "account", closed_record({strict::required("source", texts({"type", "id"})),
                                strict::required("displayName", strict::text()),
                                strict::required("remainingSeconds", strict::i64()),
                                strict::optional("periodEnd", strict::text()).or_null()}))});
  auto v = read_reply(body, schema);
  if (!v) return std::nullopt;
  json& account = (*v)["account"];
  EntitlementsWire out;
  out.account.source.type = take_text(account["source"], "type");
  out.account.source.id = take_text(account["source"], "id");
  out.account.display_name = take_text(account, "displayName");
  out.account.remaining_seconds = account["remainingSeconds"].get<std::int64_t>();
  if (account.contains("periodEnd")) out.account.period_end = take_text(account, "periodEnd");
  return out;
}

EntitlementSummary AccountEntitlement::to_summary() const {
  return EntitlementSummary{EntitlementSource::account(source_id), display_name, remaining_seconds,
                            period_end};
}

std::optional<RegisterResponse> read_register_response(std::string_view body,
                                                       std::string_view own_public_key) {
  auto r = decode_success<RegisterResponse>(body);
  if (!r || !validate_uuid(r->id) || !validate_text(r->display_name, kMaxDisplayName) ||
      !validate_fingerprint(r->fingerprint)) {
    return std::nullopt;
  }
  // A backend that holds another key for this installation would accept
  // signatures this desktop cannot make.
  if (r->fingerprint != installation_fingerprint(own_public_key)) return std::nullopt;
  return r;
}

std::optional<PairingCreated> read_pairing_created(std::string_view body, util::UtcTime now) {
  auto w = decode_success<PairingCreatedWire>(body);
  if (!w || parse_pairing_status(w->status) != PairingStatus::pending) return std::nullopt;
  if (!validate_uuid(w->id) || !validate_text(w->qr_payload, kMaxQrPayload)) return std::nullopt;
  if (w->manual_code.size() != 8 || !std::all_of(w->manual_code.begin(), w->manual_code.end(),
                                                 [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const auto expires = parse_timestamp(w->expires_at);
  if (!expires || !(now < *expires) || *expires > now + kMaxPairingLifetime) return std::nullopt;
  return PairingCreated{std::move(w->id), std::move(w->qr_payload), std::move(w->manual_code),
                        *expires};
}

std::optional<PairingPolled> read_pairing_polled(std::string_view body,
                                                 std::string_view pairing_id) {
  auto w = decode_success<PairingPollWire>(body);
  if (!w || !validate_uuid(w->id) || w->id != pairing_id) return std::nullopt;
  const auto expires = parse_timestamp(w->expires_at);
  if (!expires) return std::nullopt;
  const auto status = parse_pairing_status(w->status);
  if (!status) return std::nullopt;
  return PairingPolled{std::move(w->id), *expires, *status};
}

std::optional<DesktopTokens> parse_tokens(std::string_view body, util::UtcTime now) {
  auto w = decode_success<DesktopTokensWire>(body);
  if (!w || !validate_secret(w->access_token.view()) || !validate_secret(w->refresh_token.view()) ||
      !validate_uuid(w->device_id)) {
    return std::nullopt;
  }
  const auto expires = parse_timestamp(w->expires_at);
  if (!expires || !(*expires > now)) return std::nullopt;
  return DesktopTokens{std::move(w->access_token), std::move(w->refresh_token),
                       std::move(w->device_id), *expires};
}

std::optional<AccountEntitlement> read_entitlements(std::string_view body) {
  auto w = decode_success<EntitlementsWire>(body);
  if (!w) return std::nullopt;
  AccountEntitlementWire& a = w->account;
  if (a.source.type != "account" || !validate_uuid(a.source.id) ||
      !validate_text(a.display_name, kMaxDisplayName) || a.remaining_seconds < 0) {
    return std::nullopt;
  }
  if (a.period_end && !parse_timestamp(*a.period_end)) return std::nullopt;
  return AccountEntitlement{std::move(a.source.id), std::move(a.display_name), a.remaining_seconds,
                            std::move(a.period_end)};
}

}  // namespace sorvanel::auth

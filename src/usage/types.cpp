/*
 * Builds the error values of usage operations, turns reply bodies into typed records and writes
 * the lease snapshot as JSON. A reply body first goes through strict::read with the schema of its
 * kind, and members are copied out only once that has succeeded, so the copying code leans on the
 * schema for presence and type. Schemas and read functions therefore have to change together. A
 * refused body comes back as the strict reader's own error, not as a UsageError. The reply schemas
 * are built on first use and shared afterwards.
 */
#include "usage/types.hpp"

#include <array>
#include <utility>

#include "net/http_client.hpp"

namespace sorvanel::usage {

namespace strict = util::strict;

// Keeps the HTTP status beside the code, which lets is_terminal recognise a 401 whatever code came
// with it.
UsageError UsageError::http(std::uint16_t status, std::string_view code, std::string_view message) {
  return UsageError{std::string(code), std::string(message), status};
}

// Leaves the status empty, so only the code can make such an error terminal. Both config and
// network end up here.
UsageError UsageError::stable(std::string_view code, std::string_view message) {
  return UsageError{std::string(code), std::string(message), std::nullopt};
}

UsageError UsageError::config(std::string_view description) {
  return stable("invalid_configuration", description);
}

UsageError UsageError::network(std::string_view description) {
  return stable("network_error", description);
}

// Only the message is carried over; the code becomes "network_error" whatever kind of failure the
// HTTP client met.
UsageError UsageError::network(const net::HttpError& error) { return network(error.message); }

bool UsageError::is_terminal() const {
  static constexpr std::array<std::string_view, 6> kLeaseEnding = {
      "lease_closed",    "lease_revoked",   "device_revoked",
      "usage_exhausted", "lease_exhausted", "authentication_required"};
  // An empty status never equals 401, so errors without one are judged by code alone. A 409 with
  // "lease_closed" is terminal through the list, a 401 with an unlisted code through this line,
  // and a 409 with an unlisted code is not terminal.
  if (status == 401) return true;
  for (const auto c : kLeaseEnding) {
    if (code == c) return true;
  }
  return false;
}

namespace {

// Returned by value because the prepare and operation schemas each embed a lease. Members that
// lease_of reads with at() must stay required here; the two it reads through optional_text may be
// missing or null.
strict::Value lease_schema() {
  return strict::record({
      .fields = {strict::required("id", strict::text()), strict::required("status", strict::text()),
                 strict::required("lease_version", strict::u64()),
                 strict::required("prepared_expires_at", strict::text()),
                 strict::optional("last_heartbeat_at", strict::text()).or_null(),
                 strict::optional("stopped_at", strict::text()).or_null(),
                 strict::required("billable_seconds", strict::u64()),
                 strict::required("stop", strict::boolean())},
  });
}

// The static is initialised once, on the first call, even when several threads arrive together,
// and lives until the program ends, so the returned reference stays valid between calls.
const strict::Value& prepare_schema() {
  static const strict::Value schema = strict::record({
      .fields = {strict::required("lease", lease_schema()),
                 strict::required("proof",
                                  strict::record({
                                      .fields = {strict::required("token", strict::text()),
                                                 strict::required("audience", strict::text())},
                                  }))},
  });
  return schema;
}

// A body with just "lease" and "replayed" satisfies this schema. When "proofs" or "error" is given
// as an object, both of its texts are required, so half a pair is refused.
const strict::Value& operation_schema() {
  static const strict::Value schema = strict::record({
      .fields = {strict::required("lease", lease_schema()),
                 strict::required("replayed", strict::boolean()),
                 strict::optional(
                     "proofs", strict::record({
                                   .fields = {strict::required("soniox_temp_key", strict::text()),
                                              strict::required("tts", strict::text())},
                               }))
                     .or_null(),
                 strict::optional("error",
                                  strict::record({
                                      .fields = {strict::required("code", strict::text()),
                                                 strict::required("message", strict::text())},
                                  }))
                     .or_null()},
  });
  return schema;
}

const strict::Value& summary_schema() {
  static const strict::Value schema = strict::record({
      .fields = {strict::required(
          "summary", strict::record({
                         .fields = {strict::required("available_seconds", strict::u64()),
                                    strict::required("prepared_lease_count", strict::u64()),
                                    strict::required("active_lease_count", strict::u64())},
                     }))},
  });
  return schema;
}

// Folds a missing key and an explicit null into the same empty result; an empty string is still a
// value. The caller must have checked that anything else under the key is text.
std::optional<std::string> optional_text(const util::json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();
}

// Expects an object that has already passed lease_schema, since nothing here handles a missing or
// mistyped member.
LeaseWire lease_of(const util::json& j) {
  return LeaseWire{
      .id = j.at("id").get<std::string>(),
      .status = j.at("status").get<std::string>(),
      .lease_version = j.at("lease_version").get<std::uint64_t>(),
      .prepared_expires_at = j.at("prepared_expires_at").get<std::string>(),
      .last_heartbeat_at = optional_text(j, "last_heartbeat_at"),
      .stopped_at = optional_text(j, "stopped_at"),
      .billable_seconds = j.at("billable_seconds").get<std::uint64_t>(),
      .stop = j.at("stop").get<bool>(),
  };
}

}  // namespace

std::expected<PrepareResponse, strict::Error> read_prepare_response(std::string_view body) {
  auto j = strict::read(body, prepare_schema());
  if (!j) return std::unexpected(std::move(j.error()));
  const auto& proof = j->at("proof");
  return PrepareResponse{
      .lease = lease_of(j->at("lease")),
      .proof =
          ProofWire{proof.at("token").get<std::string>(), proof.at("audience").get<std::string>()},
  };
}

// A reply that carries an "error" member still yields a value, with the error inside it, so
// callers have to look at both. The unexpected branch only means that the body could not be read.
std::expected<OperationResponse, strict::Error> read_operation_response(std::string_view body) {
  auto j = strict::read(body, operation_schema());
  if (!j) return std::unexpected(std::move(j.error()));
  OperationResponse r{
      .lease = lease_of(j->at("lease")),
      .replayed = j->at("replayed").get<bool>(),
      .proofs = std::nullopt,
      .error = std::nullopt,
  };
  if (const auto it = j->find("proofs"); it != j->end()) {
    r.proofs =
        ProofsWire{it->at("soniox_temp_key").get<std::string>(), it->at("tts").get<std::string>()};
  }
  if (const auto it = j->find("error"); it != j->end()) {
    r.error = WireError{it->at("code").get<std::string>(), it->at("message").get<std::string>()};
  }
  return r;
}

std::expected<UsageSummary, strict::Error> read_usage_summary(std::string_view body) {
  auto j = strict::read(body, summary_schema());
  if (!j) return std::unexpected(std::move(j.error()));
  const auto& s = j->at("summary");
  // The extra level of braces mirrors the reply, whose counters sit under a "summary" key.
  return UsageSummary{UsageSummaryWire{
      .available_seconds = s.at("available_seconds").get<std::uint64_t>(),
      .prepared_lease_count = s.at("prepared_lease_count").get<std::uint64_t>(),
      .active_lease_count = s.at("active_lease_count").get<std::uint64_t>(),
  }};
}

std::string_view to_string(UsagePhase phase) noexcept {
  switch (phase) {
    case UsagePhase::stopped:
      return "stopped";
    case UsagePhase::prepared:
      return "prepared";
    case UsagePhase::active:
      return "active";
    case UsagePhase::recovering:
      return "recovering";
    case UsagePhase::exhausted:
      return "exhausted";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer. With no
  // default label in the switch, a compiler can still warn about a newly added phase.
  return "stopped";
}

util::ordered_json UsageSnapshot::to_json() const {
  using J = util::ordered_json;
  // An ordered object keeps its keys in insertion order, so the order of these assignments is the
  // order in the output.
  J j = J::object();
  j["phase"] = std::string(to_string(phase));
  // Both branches are wrapped in J to give the conditional a single type. The test is for
  // presence, not for value: a remaining_seconds of 0 is written as 0, and only an empty one as
  // null.
  j["leaseId"] = lease_id ? J(*lease_id) : J(nullptr);
  j["leaseVersion"] = lease_version ? J(*lease_version) : J(nullptr);
  j["billableSeconds"] = billable_seconds;
  j["lastHeartbeatAt"] = last_heartbeat_at ? J(*last_heartbeat_at) : J(nullptr);
  j["remainingSeconds"] = remaining_seconds ? J(*remaining_seconds) : J(nullptr);
  return j;
}

std::string UsageSnapshot::to_json_text() const { return util::to_json_text(to_json()); }

}  // namespace sorvanel::usage

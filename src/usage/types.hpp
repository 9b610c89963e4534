#pragma once

// The vocabulary of the usage lease: the one error record of every usage
// operation, the reply records of the hosted usage function and the snapshot
// the windows see. Plain data; nothing here does I/O.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/json_strict.hpp"

namespace sorvanel::net {
struct HttpError;
}  // namespace sorvanel::net

namespace sorvanel::usage {

struct UsageError {
  std::string code;
  std::string message;
  std::optional<std::uint16_t> status;  // only for an error reply of the usage service

  static UsageError http(std::uint16_t status, std::string_view code, std::string_view message);
  static UsageError stable(std::string_view code, std::string_view message);
  // "invalid_configuration" with the description of an address that does not
  // parse or of an HTTP client that cannot be built.
  static UsageError config(std::string_view description);
  // "network_error" with the HTTP client's description of a failed exchange.
  static UsageError network(std::string_view description);
  static UsageError network(const net::HttpError& error);

  // Whether the error ends the lease for good: any 401, or one of the
  // service's lease-ending codes compared byte for byte. A network failure
  // never is.
  bool is_terminal() const;

  friend bool operator==(const UsageError&, const UsageError&) = default;
};

template <typename T>
using UsageResult = std::expected<T, UsageError>;

// ---------------------------------------------------------------------------
// Replies of the hosted usage function. Texts are kept as sent; the client
// interprets none of them, timestamps included.

struct LeaseWire {
  std::string id;
  std::string status;
  std::uint64_t lease_version = 0;
  std::string prepared_expires_at;
  std::optional<std::string> last_heartbeat_at;
  std::optional<std::string> stopped_at;
  std::uint64_t billable_seconds = 0;
  bool stop = false;  // the service ends the lease
  friend bool operator==(const LeaseWire&, const LeaseWire&) = default;
};

// The single-use bootstrap proof of a prepared lease. A secret.
struct ProofWire {
  std::string token;
  std::string audience;
  friend bool operator==(const ProofWire&, const ProofWire&) = default;
};

// The proofs of an active lease, bare tokens. Secrets.
struct ProofsWire {
  std::string soniox_temp_key;
  std::string tts;
  friend bool operator==(const ProofsWire&, const ProofsWire&) = default;
};

struct WireError {
  std::string code;
  std::string message;
  friend bool operator==(const WireError&, const WireError&) = default;
};

struct PrepareResponse {
  LeaseWire lease;
  ProofWire proof;
  friend bool operator==(const PrepareResponse&, const PrepareResponse&) = default;
};

struct OperationResponse {
  LeaseWire lease;
  bool replayed = false;
  std::optional<ProofsWire> proofs;
  std::optional<WireError> error;  // reported beside a successful reply
  friend bool operator==(const OperationResponse&, const OperationResponse&) = default;
};

struct UsageSummaryWire {
  std::uint64_t available_seconds = 0;
  std::uint64_t prepared_lease_count = 0;
  std::uint64_t active_lease_count = 0;
  friend bool operator==(const UsageSummaryWire&, const UsageSummaryWire&) = default;
};

struct UsageSummary {
  UsageSummaryWire summary;
  friend bool operator==(const UsageSummary&, const UsageSummary&) = default;
};

// Strict reading of a 2xx reply body: one JSON object and nothing but white
// space after it; unlisted keys ignored at every level; a listed key given
// twice, a missing required member or a mistyped one refused; unsigned
// members are integers from 0 to 2^64-1; an optional member given as null is
// absent.
std::expected<PrepareResponse, util::strict::Error> read_prepare_response(std::string_view body);
std::expected<OperationResponse, util::strict::Error> read_operation_response(
    std::string_view body);
std::expected<UsageSummary, util::strict::Error> read_usage_summary(std::string_view body);

// ---------------------------------------------------------------------------
// The lease as the windows see it.

enum class UsagePhase : std::uint8_t { stopped, prepared, active, recovering, exhausted };

// "stopped", "prepared", "active", "recovering" or "exhausted".
std::string_view to_string(UsagePhase phase) noexcept;

struct UsageSnapshot {
  UsagePhase phase = UsagePhase::stopped;
  std::optional<std::string> lease_id;
  std::optional<std::uint64_t> lease_version;
  std::uint64_t billable_seconds = 0;
  std::optional<std::string> last_heartbeat_at;  // as the service sent it
  std::optional<std::uint64_t> remaining_seconds;

  // "phase", "leaseId", "leaseVersion", "billableSeconds", "lastHeartbeatAt",
  // "remainingSeconds" in that order; an absent value is null, no key is left out.
  util::ordered_json to_json() const;
  std::string to_json_text() const;

  friend bool operator==(const UsageSnapshot&, const UsageSnapshot&) = default;
};

}  // namespace sorvanel::usage

#pragma once

// The state machine of desktop sign-in: registration of the installation,
// the access session in memory and the refresh token in the vault, their
// rotation through the backend, the account entitlement, pairing with the
// phone and sign-out. Every change of state is published as a
// DesktopAuthSnapshot on a watch channel; nothing is emitted to a window.
//
//   auto manager = DesktopAuthManager::make(client, vault, name, {executor});
//   auto done = co_await manager->initialize();     // register, refresh, entitlement
//   DesktopAuthSnapshot now = manager->snapshot();  // never waits
//
// Superseding. `initialize`, `logout`, `create_pairing`, `cancel_pairing` and
// a revocation each advance both generation counters under the operation
// lock and keep the new values as their OperationOwner. Work begun under
// older values gives up at its next check; every check that is followed by a
// publish or a change of state is made, and acted on, under the operation
// lock, so a newer operation cannot begin in between. Operations without an
// owner (refresh_entitlements and what it calls) rely on the session counter,
// which moves whenever the access session is installed or dropped.
//
// Locks (rt::AsyncMutex), always taken in the order refresh, credential,
// operation, state and released in reverse. The registration lock is held
// by registration alone, with at most the state lock inside it. The state
// lock is never held across a request, a vault job or a join.
//
// Lifetime: every operation holds a shared reference to the manager for its
// whole run. The pairing task holds only a weak one, upgraded for one cycle
// at a time, so it never keeps a manager alive between polls.
//
// Tokens are platform::SecretString: never in an error, a snapshot or a log.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "auth/client.hpp"
#include "auth/credentials.hpp"
#include "auth/records.hpp"
#include "contracts.hpp"
#include "platform/secret_string.hpp"
#include "runtime/clock.hpp"
#include "runtime/mutex.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"
#include "runtime/watch.hpp"
#include "util/time.hpp"

namespace sorvanel::auth {

// The error of every sign-in operation: a fixed code and message, and
// whether a retry may help. A client error keeps its code, message and
// retryable flag; its HTTP status is read before the conversion and dropped.
struct DesktopAuthError {
  std::string code;
  std::string message;
  bool retryable = false;

  static DesktopAuthError from_client(const DesktopClientError& error);

  // "signed_out": no access session, no registration or no stored token.
  static DesktopAuthError signed_out();
  // "operation_cancelled": a newer operation superseded this one.
  static DesktopAuthError operation_cancelled();
  // "credential_storage_failed": any failure of the credential vault.
  static DesktopAuthError credential_storage_failed();
  // "already_signed_in": pairing while a session is held.
  static DesktopAuthError already_signed_in();
  // Published by the pairing task, never returned.
  static DesktopAuthError pairing_expired();
  static DesktopAuthError pairing_unavailable();

  bool operator==(const DesktopAuthError&) const = default;
};

template <class T>
using AuthOutcome = std::expected<T, DesktopAuthError>;

// The two generation values an operation took when it began. It is current
// while both counters still hold them.
struct OperationOwner {
  std::uint64_t pairing_generation = 0;
  std::uint64_t operation_generation = 0;

  bool operator==(const OperationOwner&) const = default;
};

// What the sign-in runtime and the shell see of the manager. A returned
// operation uses the manager through its own shared reference, so the
// caller's reference may go while the operation runs.
class DesktopAuthPort {
 public:
  virtual ~DesktopAuthPort() = default;

  // Registers, then signs in again from the stored refresh token: publishes
  // signedIn or signedOut on success, failed (or revoked) otherwise.
  virtual rt::Task<AuthOutcome<void>> initialize() = 0;
  // The latest published snapshot; never waits.
  virtual DesktopAuthSnapshot snapshot() const = 0;
  // A receiver that counts the current value as seen: its first change is
  // the next publish.
  virtual rt::Watch<DesktopAuthSnapshot>::Receiver subscribe() const = 0;
  // Supersedes any pairing, registers, creates a pairing at the backend,
  // publishes it and starts polling it.
  virtual rt::Task<AuthOutcome<void>> create_pairing() = 0;
  // Supersedes the pairing, deletes it at the backend, publishes signedOut.
  virtual rt::Task<AuthOutcome<void>> cancel_pairing() = 0;
  // Signs out locally (always) and at the backend (when it can).
  virtual rt::Task<AuthOutcome<void>> logout() = 0;
  // The account's time, read with the access session (refreshed once when
  // the backend refuses it); publishes signedIn with it.
  virtual rt::Task<AuthOutcome<EntitlementSummary>> refresh_entitlements() = 0;
};

// The access session in use.
struct AccessSession {
  platform::SecretString access_token;
  std::string device_id;
  std::uint64_t counter = 0;  // the session counter when it was installed
  util::UtcTime expires_at;
};

// What one request needs of the access session.
struct AccessCredential {
  std::string installation_id;  // empty when no registration is held
  platform::SecretString access_token;
  std::uint64_t counter = 0;  // of the AccessSession it was taken from
};

// The pairing task's handle. Superseding operations join it, never abort it.
using PairingTask = rt::JoinHandle<AuthOutcome<void>>;

// The pairing in progress, from the publish of its snapshot until the next
// superseding operation takes it out. The slot keeps the handle after the
// task has ended; that operation reaps it.
struct ActivePairing {
  std::string id;
  std::optional<PairingTask> task;
};

struct PrivateState {
  std::optional<RegisterResponse> registration;
  std::optional<AccessSession> access;
  std::optional<ActivePairing> pairing;
  // Advanced whenever the access session is installed or dropped.
  std::uint64_t session_counter = 0;
};

inline constexpr std::chrono::seconds kPairingPollInterval{2};

struct DesktopAuthOptions {
  // Where the pairing task runs.
  rt::Executor executor;
  // The pairing task's sleeps and deadline (monotonic). "Now" in UTC, for
  // expiries, is the backend client's clock.
  std::shared_ptr<rt::Clock> clock = rt::steady_clock();
};

class DesktopAuthManager final : public DesktopAuthPort,
                                 public std::enable_shared_from_this<DesktopAuthManager> {
  struct Token {};

 public:
  // `display_name` is sent at every registration as it is (start-up has
  // sanitised it). The snapshot starts as signedOut; the vault is not read.
  static std::shared_ptr<DesktopAuthManager> make(DesktopBackendClient client,
                                                  std::shared_ptr<CredentialVault> vault,
                                                  std::string display_name,
                                                  DesktopAuthOptions options);
  DesktopAuthManager(Token, DesktopBackendClient client, std::shared_ptr<CredentialVault> vault,
                     std::string display_name, DesktopAuthOptions options);
  DesktopAuthManager(const DesktopAuthManager&) = delete;
  DesktopAuthManager& operator=(const DesktopAuthManager&) = delete;
  // Aborts the pairing task when the state lock is free at once; never waits.
  ~DesktopAuthManager() override;

  rt::Task<AuthOutcome<void>> initialize() override;
  DesktopAuthSnapshot snapshot() const override;
  rt::Watch<DesktopAuthSnapshot>::Receiver subscribe() const override;
  rt::Task<AuthOutcome<void>> create_pairing() override;
  rt::Task<AuthOutcome<void>> cancel_pairing() override;
  rt::Task<AuthOutcome<void>> logout() override;
  rt::Task<AuthOutcome<EntitlementSummary>> refresh_entitlements() override;

 private:
  // Reaches the steps below and the locks, to line operations up in tests.
  friend struct DesktopAuthManagerTestAccess;

  // ---- The steps the operations are made of ------------------------------

  void publish(DesktopAuthSnapshot snapshot);
  void publish_error(const DesktopAuthError& error);
  // The caller holds the operation lock.
  void publish_failure_if_owned_locked(const OperationOwner& owner, const DesktopAuthError& error);
  // signedIn with the entitlement, while `owner` (when given) is current and
  // the access session is still the one of `counter`.
  rt::Task<AuthOutcome<void>> publish_signed_in_if_current(std::optional<OperationOwner> owner,
                                                           AccountEntitlement entitlement,
                                                           std::uint64_t counter);
  rt::Task<AuthOutcome<EntitlementSummary>> finish_entitlement(AccountEntitlement entitlement,
                                                               std::uint64_t counter);
  // Registers the installation and keeps the reply; publishes nothing.
  // (The name `register` is a keyword here.)
  rt::Task<AuthOutcome<RegisterResponse>> register_installation();
  // The access session, reused until the instant it expires, else one
  // refresh.
  rt::Task<AuthOutcome<AccessCredential>> access_for_request();
  // A newer unexpired access session than the one of `counter`, if any.
  rt::Task<std::optional<AccessCredential>> current_credential_after(std::uint64_t counter);
  // One rotation of the stored refresh token, single-flight under the
  // refresh lock. With a stale counter, a caller that finds a newer session
  // installed meanwhile takes it and sends nothing.
  rt::Task<AuthOutcome<AccessCredential>> refresh_session(std::optional<OperationOwner> owner,
                                                          std::optional<std::uint64_t> stale);
  // The backend refused the session of `counter`: supersede everything,
  // drop the access session, publish revoked, delete the stored token.
  // Nothing happens when the session counter moved on.
  rt::Task<void> revoke_credentials_if_current(std::uint64_t counter);
  // Deletes the stored refresh token only while it is still `token`. The
  // caller holds the credential lock; `token` is borrowed until completion.
  rt::Task<AuthOutcome<void>> delete_refresh_if_matches(std::string_view token);
  rt::Task<void> clear_access();
  // Reaps a superseded pairing task: its error (republished as failed while
  // `owner` is current, when `publish_failure`), or operation_cancelled when
  // it was aborted or ended abnormally.
  rt::Task<AuthOutcome<void>> await_pairing_task(std::optional<PairingTask> task,
                                                 bool publish_failure, OperationOwner owner);

  bool is_current(const OperationOwner& owner) const;

  // What begin_pairing_operation took out of the state.
  struct PairingBegin {
    OperationOwner owner;
    std::optional<PairingTask> task;
    std::optional<std::string> pairing_id;
    std::optional<std::string> installation_id;
  };

  // One cycle of the pairing task: go on polling, or the task's end.
  struct PairingStep {
    bool again = false;
    AuthOutcome<void> end;
  };

  static rt::Task<AuthOutcome<void>> run_initialize(std::shared_ptr<DesktopAuthManager> self);
  static rt::Task<AuthOutcome<void>> run_logout(std::shared_ptr<DesktopAuthManager> self);
  static rt::Task<AuthOutcome<EntitlementSummary>> run_refresh_entitlements(
      std::shared_ptr<DesktopAuthManager> self);
  static rt::Task<AuthOutcome<void>> run_create_pairing(std::shared_ptr<DesktopAuthManager> self);
  static rt::Task<AuthOutcome<void>> run_cancel_pairing(std::shared_ptr<DesktopAuthManager> self);

  rt::Task<AuthOutcome<void>> initialize_steps();
  rt::Task<AuthOutcome<void>> logout_steps();
  rt::Task<AuthOutcome<EntitlementSummary>> refresh_entitlements_steps();
  rt::Task<AuthOutcome<void>> create_pairing_steps();
  rt::Task<AuthOutcome<void>> cancel_pairing_steps();

  // Advances both generations; the caller holds the operation lock.
  OperationOwner advance_generations();

  rt::Task<AuthOutcome<PairingBegin>> begin_pairing_operation();
  static rt::Task<AuthOutcome<void>> pairing_task(std::weak_ptr<DesktopAuthManager> weak,
                                                  std::string installation_id,
                                                  std::string pairing_id, OperationOwner owner,
                                                  rt::Clock::time_point deadline,
                                                  std::shared_ptr<rt::Clock> clock);
  rt::Task<PairingStep> poll_pairing(const std::string& installation_id,
                                     const std::string& pairing_id, OperationOwner owner,
                                     rt::Clock::time_point deadline,
                                     rt::Clock::time_point& next_tick);
  rt::Task<AuthOutcome<void>> exchange_approved(const std::string& installation_id,
                                                const std::string& pairing_id,
                                                OperationOwner owner);
  // An approved pairing whose entitlement read was refused: the caller holds
  // the credential and operation locks and has removed the new token.
  rt::Task<void> revoke_pending_pairing();
  rt::Task<void> publish_if_pairing_current(DesktopAuthSnapshot snapshot, OperationOwner owner);
  rt::Task<void> finish_pairing_failure(DesktopAuthError error, OperationOwner owner);
  rt::Task<void> finish_pairing_signed_out(OperationOwner owner);

  util::UtcTime utc_now() const { return client_.now(); }

  DesktopBackendClient client_;
  std::shared_ptr<CredentialVault> vault_;
  std::string display_name_;
  DesktopAuthOptions options_;

  rt::AsyncMutex state_lock_;  // guards state_
  rt::AsyncMutex operation_lock_;
  rt::AsyncMutex registration_lock_;
  rt::AsyncMutex refresh_lock_;
  rt::AsyncMutex credential_lock_;
  PrivateState state_;

  rt::Watch<DesktopAuthSnapshot> snapshot_tx_;
  std::atomic<std::uint64_t> pairing_generation_{0};
  std::atomic<std::uint64_t> operation_generation_{0};
  // How many snapshots were published (for tests: the watch channel shows
  // only the latest).
  std::atomic<std::uint64_t> publishes_{0};
};

}  // namespace sorvanel::auth

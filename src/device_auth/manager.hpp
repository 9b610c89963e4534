#pragma once

// The device-authorization manager: sign-in by pairing with the user's phone
// (challenge, poll, exchange), the device access token with refresh and
// credential rotation, revocation, cancel and logout.
//
//   auto manager = DeviceAuthManager::make(api, store, runtime.executor());
//   auto pending = co_await manager->create(installation_id, name, "macos", version);
//   auto token = co_await manager->access_token();   // from memory, or one refresh
//   AuthSnapshot now = manager->snapshot();          // never waits
//
// The manager emits no window events; its callers publish the snapshots.
//
// Locks, always taken in this order: the operation lock (serialises
// refreshes), `credential_commit_lock()` (serialises every change of the
// stored credential across the process), the state lock (short sections, no
// suspension point, never around the hosted function or the keychain). The
// generation, advanced only by `cancel_local`, makes every result of a flow
// that started before a cancel, logout, new pairing or revocation void.
//
// A refresh, and the retirement at logout, run as tasks of their own that
// their callers await: a caller that gives up (its own time limit, an aborted
// task) stops waiting, and the work it started still ends in the keychain.
// Once the service has rotated the credential, only storing the rotation
// keeps the device signed in.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "device_auth/api.hpp"
#include "device_auth/credentials.hpp"
#include "device_auth/types.hpp"
#include "runtime/clock.hpp"
#include "runtime/mutex.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"

namespace sorvanel::device_auth {

// How other subsystems obtain the device access token and the device id.
class DeviceAccessProvider {
 public:
  virtual ~DeviceAccessProvider() = default;
  // No value: not signed in (nothing stored, retired, or revoked just now).
  virtual rt::Task<AuthResult<std::optional<std::string>>> device_access_token() = 0;
  // The device id of the stored active credential; no value otherwise.
  virtual rt::Task<AuthResult<std::optional<std::string>>> device_id() = 0;
};

// Held across every change of the stored device credential (the commit of an
// exchange, a rotation, a revocation, the retirement at logout), so that these
// never interleave, whichever task or manager makes them. Once it is held,
// the change itself runs to its end without a suspension point.
rt::AsyncMutex& credential_commit_lock();

inline constexpr std::chrono::seconds kPollInterval{2};

struct DeviceAuthOptions {
  // Drives the poll task's waits and the challenge's deadline.
  std::shared_ptr<rt::Clock> clock = rt::steady_clock();
  rt::Clock::duration poll_interval = kPollInterval;
};

class DeviceAuthManager final : public DeviceAccessProvider,
                                public std::enable_shared_from_this<DeviceAuthManager> {
  struct Token {};

 public:
  // The poll task runs on `executor`.
  static std::shared_ptr<DeviceAuthManager> make(std::shared_ptr<EdgeAuthApi> api,
                                                 std::shared_ptr<CredentialStore> store,
                                                 rt::Executor executor,
                                                 DeviceAuthOptions options = {});
  DeviceAuthManager(Token, std::shared_ptr<EdgeAuthApi> api, std::shared_ptr<CredentialStore> store,
                    rt::Executor executor, DeviceAuthOptions options);
  DeviceAuthManager(const DeviceAuthManager&) = delete;
  DeviceAuthManager& operator=(const DeviceAuthManager&) = delete;
  ~DeviceAuthManager() override;

  // A copy of the state the windows see.
  AuthSnapshot snapshot() const;

  // Ends the pending challenge as failed with `error`, only while
  // `generation` is still the current one.
  void fail(std::uint64_t generation, const AuthError& error);

  // Ends everything local at once: advances the generation, aborts the poll
  // task, drops the pending challenge and the kept token, signs out. Never
  // calls the hosted function or the keychain.
  void cancel_local();

  // Starts a pairing. An active stored credential is refreshed first; one
  // still active afterwards is refused with "already_signed_in". Resolves with
  // the pending snapshot, or with the current one when a cancel overtook the
  // creation request.
  rt::Task<AuthResult<AuthSnapshot>> create(std::string installation_id, std::string device_name,
                                            std::string platform, std::string app_version);

  // One refresh of the stored credential, serialised with every other. With
  // `force` false a kept token ends it at once, and a refresh already under
  // way is shared instead of queueing another.
  rt::Task<AuthResult<AuthSnapshot>> refresh_impl(bool force);

  // The kept token, or one refresh when none is kept.
  rt::Task<AuthResult<std::optional<std::string>>> access_token();

  // At start-up: one refresh (force false) when an active credential is
  // stored. No value when no refresh ran (nothing stored, a tombstone, or the
  // keychain could not be read).
  rt::Task<std::optional<AuthResult<AuthSnapshot>>> restore();

  // Abandons a pairing in progress; the hosted function is told only when a
  // challenge was pending. A stored credential stays as it is.
  rt::Task<AuthResult<AuthSnapshot>> cancel();

  // Signs out: retires the stored credential to a tombstone and tells the
  // hosted function when a token was held (its answer is ignored).
  rt::Task<AuthResult<AuthSnapshot>> logout();

  rt::Task<AuthResult<std::optional<std::string>>> device_access_token() override;
  rt::Task<AuthResult<std::optional<std::string>>> device_id() override;

 private:
  struct ChallengeSecret {
    std::string challenge_id;
    std::string poll_secret;
  };

  // A refresh request whose answer never arrived: the service may have
  // rotated the credential. Asking again for the same record under the same
  // idempotency key gets that rotation back instead of a reuse report.
  struct UnansweredRefresh {
    CredentialRecord record;
    std::string idempotency_key;
  };

  // One refresh task and the callers awaiting it (defined with the manager).
  struct RefreshFlight;

  struct Private {
    std::optional<ChallengeSecret> pending;
    std::optional<std::string> access_token;
    AuthSnapshot snapshot = AuthSnapshot::signed_out();
    std::uint64_t generation = 0;
    rt::JoinHandle<void> poll_task;
    // The latest refresh under way; unforced callers join it.
    std::shared_ptr<RefreshFlight> refresh;
    std::optional<UnansweredRefresh> unanswered_refresh;
    // Logouts signed out locally whose stored credential is not retired yet.
    std::size_t retirements = 0;
  };

  // What `cancel_local` took away, read in the same locked section as the
  // reset: a result that lands after it finds the generation changed, one that
  // landed before it is in here.
  struct Dropped {
    std::uint64_t generation = 0;  // the one the reset made
    std::optional<ChallengeSecret> pending;
    std::optional<std::string> access_token;
  };

  std::uint64_t current_generation() const;
  // `retiring`: a logout's reset, counted until its retirement has ended.
  Dropped reset_local(bool retiring = false);

  static rt::Task<void> run_refresh(std::shared_ptr<DeviceAuthManager> self,
                                    std::shared_ptr<RefreshFlight> flight, bool force);
  rt::Task<AuthResult<AuthSnapshot>> refresh_once(bool force);
  static rt::Task<AuthResult<AuthSnapshot>> retire(std::shared_ptr<DeviceAuthManager> self,
                                                   std::optional<std::string> access_token);

  static rt::Task<void> poll(std::shared_ptr<DeviceAuthManager> self, std::uint64_t generation,
                             std::string expires_at);
  rt::Task<AuthResult<void>> exchange(std::uint64_t generation, std::string challenge_id,
                                      std::string exchange_token);
  rt::Task<AuthResult<AuthSnapshot>> reconcile_revoked_record(CredentialRecord record);

  std::shared_ptr<EdgeAuthApi> api_;
  std::shared_ptr<CredentialStore> store_;
  rt::Executor executor_;
  DeviceAuthOptions options_;
  rt::AsyncMutex op_lock_;
  mutable std::mutex state_mu_;
  Private state_;
};

}  // namespace sorvanel::device_auth

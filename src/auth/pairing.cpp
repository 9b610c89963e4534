// Pairing with the phone: the pairing operations of DesktopAuthManager and
// the task that polls one pairing until it ends.

#include <algorithm>
#include <chrono>
#include <utility>
#include <variant>

#include "auth/manager.hpp"

namespace sorvanel::auth {

namespace {

std::unexpected<DesktopAuthError> fail(DesktopAuthError error) {
  return std::unexpected(std::move(error));
}

std::unexpected<DesktopAuthError> cancelled() {
  return fail(DesktopAuthError::operation_cancelled());
}

DesktopAuthSnapshot failed_snapshot(const DesktopAuthError& error) {
  return DesktopAuthSnapshot::failed(error.code, error.message);
}

}  // namespace

rt::Task<AuthOutcome<DesktopAuthManager::PairingBegin>>
DesktopAuthManager::begin_pairing_operation() {
  auto operating = co_await operation_lock_.lock();
  auto guard = co_await state_lock_.lock();
  // Refused before anything advances, so a signed-in desktop keeps its
  // pairing slot, its generations and its snapshot.
  if (state_.access || std::holds_alternative<AccountPublicSnapshot>(snapshot().state)) {
    co_return fail(DesktopAuthError::already_signed_in());
  }
  PairingBegin begun;
  begun.owner = advance_generations();
  if (state_.pairing) {
    begun.pairing_id = state_.pairing->id;
    begun.task = std::move(state_.pairing->task);
  }
  state_.pairing.reset();
  if (state_.registration) begun.installation_id = state_.registration->id;
  co_return std::move(begun);
}

rt::Task<void> DesktopAuthManager::publish_if_pairing_current(DesktopAuthSnapshot snapshot,
                                                              OperationOwner owner) {
  auto operating = co_await operation_lock_.lock();
  if (is_current(owner)) publish(std::move(snapshot));
}

rt::Task<void> DesktopAuthManager::finish_pairing_failure(DesktopAuthError error,
                                                          OperationOwner owner) {
  auto operating = co_await operation_lock_.lock();
  if (is_current(owner)) publish_error(error);
}

rt::Task<void> DesktopAuthManager::finish_pairing_signed_out(OperationOwner owner) {
  auto operating = co_await operation_lock_.lock();
  if (is_current(owner)) publish(DesktopAuthSnapshot::signed_out());
}

// ---- create_pairing -------------------------------------------------------

rt::Task<AuthOutcome<void>> DesktopAuthManager::create_pairing() {
  return run_create_pairing(shared_from_this());
}

rt::Task<AuthOutcome<void>> DesktopAuthManager::run_create_pairing(
    std::shared_ptr<DesktopAuthManager> self) {
  co_return co_await self->create_pairing_steps();
}

rt::Task<AuthOutcome<void>> DesktopAuthManager::create_pairing_steps() {
  auto begun = co_await begin_pairing_operation();
  if (!begun) co_return fail(std::move(begun.error()));
  const OperationOwner owner = begun->owner;

  auto reaped = co_await await_pairing_task(std::move(begun->task), true, owner);
  if (!reaped) co_return reaped;

  auto registered = co_await register_installation();
  if (!registered) {
    auto shown = failed_snapshot(registered.error());
    co_await publish_if_pairing_current(std::move(shown), owner);
    co_return fail(std::move(registered.error()));
  }
  auto created = co_await client_.create_pairing(registered->id);
  if (!created) {
    const DesktopAuthError error = DesktopAuthError::from_client(created.error());
    auto shown = failed_snapshot(error);
    co_await publish_if_pairing_current(std::move(shown), owner);
    co_return fail(error);
  }
  if (!is_current(owner)) co_return cancelled();

  // The time left by the backend's clock, counted on the monotonic one from
  // now; an expiry already past gives a deadline of now.
  const std::shared_ptr<rt::Clock>& clock = options_.clock;
  const auto left = std::max(std::chrono::nanoseconds::zero(), created->expires_at - utc_now());
  const auto deadline = clock->now() + std::chrono::duration_cast<rt::Clock::duration>(left);
  auto shown = DesktopAuthSnapshot::pairing(
      PairingPublicSnapshot{created->id, created->qr_payload, created->manual_code,
                            util::format_rfc3339_seconds(created->expires_at)});
  auto task = rt::spawn(options_.executor, pairing_task(weak_from_this(), registered->id,
                                                        created->id, owner, deadline, clock));

  auto operating = co_await operation_lock_.lock();
  auto guard = co_await state_lock_.lock();
  if (!is_current(owner)) {
    task.abort();
    co_return cancelled();
  }
  // Whatever the slot still holds was superseded and reaped already.
  state_.pairing = ActivePairing{created->id, std::move(task)};
  publish(std::move(shown));
  co_return AuthOutcome<void>();
}

// ---- The pairing task -----------------------------------------------------

rt::Task<AuthOutcome<void>> DesktopAuthManager::pairing_task(
    std::weak_ptr<DesktopAuthManager> weak, std::string installation_id, std::string pairing_id,
    OperationOwner owner, rt::Clock::time_point deadline, std::shared_ptr<rt::Clock> clock) {
  auto next_tick = clock->now() + kPairingPollInterval;
  for (;;) {
    co_await clock->sleep_until(std::min(next_tick, deadline));
    // Held for this cycle only: between polls the task keeps nothing alive.
    auto self = weak.lock();
    if (!self) co_return AuthOutcome<void>();
    auto step =
        co_await self->poll_pairing(installation_id, pairing_id, owner, deadline, next_tick);
    if (!step.again) co_return std::move(step.end);
  }
}

rt::Task<DesktopAuthManager::PairingStep> DesktopAuthManager::poll_pairing(
    const std::string& installation_id, const std::string& pairing_id, OperationOwner owner,
    rt::Clock::time_point deadline, rt::Clock::time_point& next_tick) {
  const PairingStep done{.again = false, .end = AuthOutcome<void>()};
  rt::Clock& clock = *options_.clock;
  if (!is_current(owner)) co_return done;
  if (clock.now() >= deadline) {
    const auto expired = DesktopAuthError::pairing_expired();
    co_await finish_pairing_failure(expired, owner);
    co_return done;
  }

  auto polled = co_await client_.poll_pairing(installation_id, pairing_id);
  if (!is_current(owner)) co_return done;
  if (!polled) {
    // A failed poll ends the pairing; it is never asked again.
    const DesktopAuthError error = polled.error().status == 404
                                       ? DesktopAuthError::pairing_unavailable()
                                       : DesktopAuthError::from_client(polled.error());
    co_await finish_pairing_failure(error, owner);
    co_return done;
  }

  switch (polled->status) {
    case PairingStatus::pending:
    case PairingStatus::resolved: {
      // On the 2-second grid from the task's start while cycles keep up;
      // a cycle that overran its grid point waits a whole interval.
      next_tick += kPairingPollInterval;
      const auto now = clock.now();
      if (!(next_tick > now)) next_tick = now + kPairingPollInterval;
      co_return PairingStep{.again = true, .end = AuthOutcome<void>()};
    }
    case PairingStatus::approved: {
      auto end = co_await exchange_approved(installation_id, pairing_id, owner);
      co_return PairingStep{.again = false, .end = std::move(end)};
    }
    case PairingStatus::expired: {
      const auto expired = DesktopAuthError::pairing_expired();
      co_await finish_pairing_failure(expired, owner);
      co_return done;
    }
    case PairingStatus::cancelled:
    case PairingStatus::exchanged:
      co_await finish_pairing_signed_out(owner);
      co_return done;
  }
  co_return done;
}

rt::Task<AuthOutcome<void>> DesktopAuthManager::exchange_approved(
    const std::string& installation_id, const std::string& pairing_id, OperationOwner owner) {
  if (!is_current(owner)) co_return AuthOutcome<void>();
  auto tokens = co_await client_.exchange_pairing(installation_id, pairing_id);
  if (!tokens) {
    const DesktopAuthError error = DesktopAuthError::from_client(tokens.error());
    co_await finish_pairing_failure(error, owner);
    co_return AuthOutcome<void>();
  }

  {
    auto crediting = co_await credential_lock_.lock();
    auto operating = co_await operation_lock_.lock();
    // Superseded: the tokens are dropped before anything is stored.
    if (!is_current(owner)) co_return AuthOutcome<void>();
    auto stored = co_await vault_set_refresh(vault_, tokens->refresh_token.view());
    if (!stored) {
      (void)co_await vault_delete_refresh(vault_);
      publish_error(DesktopAuthError::credential_storage_failed());
      co_return fail(DesktopAuthError::credential_storage_failed());
    }
  }

  // Read without the locks: a superseding operation must not wait for the
  // backend's answer.
  auto read = co_await client_.entitlements(installation_id, tokens->access_token.view());

  auto crediting = co_await credential_lock_.lock();
  auto operating = co_await operation_lock_.lock();
  const std::string_view refresh_token = tokens->refresh_token.view();
  if (!is_current(owner)) co_return co_await delete_refresh_if_matches(refresh_token);

  if (read) {
    auto guard = co_await state_lock_.lock();
    const std::uint64_t counter = ++state_.session_counter;
    state_.access = AccessSession{std::move(tokens->access_token), tokens->device_id, counter,
                                  tokens->expires_at};
    publish(DesktopAuthSnapshot::signed_in(
        AccountPublicSnapshot{read->to_summary(), tokens->device_id}));
    co_return AuthOutcome<void>();
  }

  // The new session is of no use: its token leaves the vault unless a newer
  // one took its place.
  auto removed = co_await delete_refresh_if_matches(refresh_token);
  if (!removed) {
    publish_error(removed.error());
    co_return removed;
  }
  if (read.error().status == 401) {
    co_await revoke_pending_pairing();
    co_return AuthOutcome<void>();
  }
  operating.unlock();
  crediting.unlock();
  const DesktopAuthError error = DesktopAuthError::from_client(read.error());
  co_await finish_pairing_failure(error, owner);
  co_return AuthOutcome<void>();
}

rt::Task<void> DesktopAuthManager::revoke_pending_pairing() {
  (void)advance_generations();
  {
    auto guard = co_await state_lock_.lock();
    state_.access.reset();
    ++state_.session_counter;
  }
  publish(DesktopAuthSnapshot::revoked());
}

// ---- cancel_pairing -------------------------------------------------------

rt::Task<AuthOutcome<void>> DesktopAuthManager::cancel_pairing() {
  return run_cancel_pairing(shared_from_this());
}

rt::Task<AuthOutcome<void>> DesktopAuthManager::run_cancel_pairing(
    std::shared_ptr<DesktopAuthManager> self) {
  co_return co_await self->cancel_pairing_steps();
}

rt::Task<AuthOutcome<void>> DesktopAuthManager::cancel_pairing_steps() {
  auto begun = co_await begin_pairing_operation();
  if (!begun) co_return fail(std::move(begun.error()));
  const OperationOwner owner = begun->owner;

  auto reaped = co_await await_pairing_task(std::move(begun->task), true, owner);
  if (!reaped) co_return reaped;

  AuthOutcome<void> result;
  if (begun->pairing_id && begun->installation_id) {
    auto deleted = co_await client_.cancel_pairing(*begun->installation_id, *begun->pairing_id);
    // Already gone at the backend is what was asked for.
    if (!deleted && deleted.error().status != 404) {
      result = fail(DesktopAuthError::from_client(deleted.error()));
    }
  }

  auto operating = co_await operation_lock_.lock();
  if (is_current(owner)) {
    auto guard = co_await state_lock_.lock();
    if (state_.access) co_return fail(DesktopAuthError::already_signed_in());
    publish(DesktopAuthSnapshot::signed_out());
  }
  co_return result;
}

}  // namespace sorvanel::auth

/*
 * Keeps the desktop's account session: it registers the installation, trades the refresh token in
 * the vault for an access session, reads the entitlement with it and publishes each outcome as a
 * snapshot. Two marks detect work that was overtaken while it waited: the generations held in an
 * OperationOwner, advanced by initialize, logout and revocation, and session_counter, raised
 * whenever the access session is installed or dropped. Locks are taken in the order refresh,
 * credential, operation, state, and steps may be skipped but not reversed. State is copied out
 * under state_lock_, which is released before a backend request.
 */
#include "auth/manager.hpp"

#include <utility>
#include <variant>

namespace sorvanel::auth {

// The HTTP status is lost here, so code that has to react to a 401 must look at the client error
// before converting it.
DesktopAuthError DesktopAuthError::from_client(const DesktopClientError& error) {
  return {error.code, error.message, error.retryable};
}

DesktopAuthError DesktopAuthError::signed_out() {
  return {"signed_out", "Desktop sign-in is required.", false};
}

// The answer for work overtaken by a newer operation or session. initialize_steps recognises it by
// its code.
DesktopAuthError DesktopAuthError::operation_cancelled() {
  return {"operation_cancelled", "The desktop operation was cancelled.", false};
}

DesktopAuthError DesktopAuthError::credential_storage_failed() {
  return {"credential_storage_failed", "Secure credential storage failed.", false};
}

DesktopAuthError DesktopAuthError::already_signed_in() {
  return {"already_signed_in", "This desktop is already signed in.", false};
}

DesktopAuthError DesktopAuthError::pairing_expired() {
  return {"pairing_expired", "Pairing request expired.", false};
}

DesktopAuthError DesktopAuthError::pairing_unavailable() {
  return {"pairing_unavailable", "Pairing request is no longer available.", false};
}

namespace {

// Returning the bare unexpected lets one helper serve every AuthOutcome, whatever its value type.
std::unexpected<DesktopAuthError> fail(DesktopAuthError error) {
  return std::unexpected(std::move(error));
}

std::unexpected<DesktopAuthError> cancelled() {
  return fail(DesktopAuthError::operation_cancelled());
}

bool is_unauthorized(const DesktopClientError& error) { return error.status == 401; }

// g++ 12 inlines the channel's move of its first value through every
// alternative of the variant and reports the unused ones' fields as
// "maybe uninitialized".
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
rt::Watch<DesktopAuthSnapshot> snapshot_channel() {
  // Starts with a signed-out value, so snapshot() has something to return before initialize has
  // run.
  return rt::Watch<DesktopAuthSnapshot>(DesktopAuthSnapshot::signed_out());
}
#pragma GCC diagnostic pop

AccountPublicSnapshot signed_in_view(const AccountEntitlement& entitlement, std::string device_id) {
  return AccountPublicSnapshot{entitlement.to_summary(), std::move(device_id)};
}

}  // namespace

// The manager must be owned by a shared_ptr: the public operations call shared_from_this(), which
// throws std::bad_weak_ptr for an object that is not.
std::shared_ptr<DesktopAuthManager> DesktopAuthManager::make(DesktopBackendClient client,
                                                             std::shared_ptr<CredentialVault> vault,
                                                             std::string display_name,
                                                             DesktopAuthOptions options) {
  return std::make_shared<DesktopAuthManager>(Token{}, std::move(client), std::move(vault),
                                              std::move(display_name), std::move(options));
}

DesktopAuthManager::DesktopAuthManager(Token, DesktopBackendClient client,
                                       std::shared_ptr<CredentialVault> vault,
                                       std::string display_name, DesktopAuthOptions options)
    : client_(std::move(client)),
      vault_(std::move(vault)),
      display_name_(std::move(display_name)),
      options_(std::move(options)),
      snapshot_tx_(snapshot_channel()) {}

// Every operation holds a reference while it runs, so the last one goes
// either from outside every operation or at the end of a pairing cycle,
// which may still hold the state lock. Waiting here is impossible; the task
// is only told to stop, and when the lock is held it stops by itself at its
// next cycle, finding the manager gone.
DesktopAuthManager::~DesktopAuthManager() {
  auto guard = state_lock_.try_lock();
  if (!guard) return;
  if (state_.pairing && state_.pairing->task) state_.pairing->task->abort();
  state_.pairing.reset();
}

// ---- Publishing -----------------------------------------------------------

void DesktopAuthManager::publish(DesktopAuthSnapshot snapshot) {
  // The snapshot goes out before the count rises, so whoever sees the new count can already read
  // this snapshot or a later one.
  snapshot_tx_.send(std::move(snapshot));
  publishes_.fetch_add(1);
}

void DesktopAuthManager::publish_error(const DesktopAuthError& error) {
  publish(DesktopAuthSnapshot::failed(error.code, error.message));
}

// The caller holds operation_lock_. Without it a newer operation could advance the generations
// between the check and the publishing, and its snapshot would be overwritten by an old error.
void DesktopAuthManager::publish_failure_if_owned_locked(const OperationOwner& owner,
                                                         const DesktopAuthError& error) {
  if (is_current(owner)) publish_error(error);
}

DesktopAuthSnapshot DesktopAuthManager::snapshot() const { return snapshot_tx_.borrow(); }

rt::Watch<DesktopAuthSnapshot>::Receiver DesktopAuthManager::subscribe() const {
  return snapshot_tx_.subscribe();
}

// ---- Owners ---------------------------------------------------------------

bool DesktopAuthManager::is_current(const OperationOwner& owner) const {
  // Two separate loads, so the answer is sure to hold only under operation_lock_, where the
  // operations here advance the counters. Checks made without that lock merely save work and are
  // repeated under it before anything is stored.
  return pairing_generation_.load() == owner.pairing_generation &&
         operation_generation_.load() == owner.operation_generation;
}

// Makes every earlier owner stale. fetch_add returns the old value, hence the + 1: a counter at 4
// becomes 5 and the owner gets 5. Called under operation_lock_.
OperationOwner DesktopAuthManager::advance_generations() {
  OperationOwner owner;
  owner.pairing_generation = pairing_generation_.fetch_add(1) + 1;
  owner.operation_generation = operation_generation_.fetch_add(1) + 1;
  return owner;
}

// ---- Registration and the access session ---------------------------------

rt::Task<AuthOutcome<RegisterResponse>> DesktopAuthManager::register_installation() {
  // Held across the request, so registrations run one after another and replies are stored in the
  // order of their requests. A failed request leaves the earlier registration in place.
  auto registering = co_await registration_lock_.lock();
  auto reply = co_await client_.register_installation(display_name_);
  if (!reply) co_return fail(DesktopAuthError::from_client(reply.error()));
  {
    auto guard = co_await state_lock_.lock();
    state_.registration = *reply;
  }
  co_return std::move(*reply);
}

// Gives the installed session only if it is not the one the caller already knows. With counter 4,
// a session still numbered 4 gives nullopt, while an unexpired session 5 is returned. It takes
// state_lock_ itself, so callers must not hold it.
rt::Task<std::optional<AccessCredential>> DesktopAuthManager::current_credential_after(
    std::uint64_t counter) {
  auto guard = co_await state_lock_.lock();
  const auto& access = state_.access;
  if (!access || access->counter == counter) co_return std::nullopt;
  // Expired at the very instant of its expiry: no margin either way.
  if (!(access->expires_at > utc_now())) co_return std::nullopt;
  if (!state_.registration) co_return std::nullopt;
  // The token is cloned, so the caller's copy stays usable when the session in state_ is replaced
  // or dropped.
  co_return AccessCredential{state_.registration->id, access->access_token.clone(),
                             access->counter};
}

rt::Task<AuthOutcome<AccessCredential>> DesktopAuthManager::access_for_request() {
  AccessCredential copy;
  {
    auto guard = co_await state_lock_.lock();
    if (!state_.access) co_return fail(DesktopAuthError::signed_out());
    // Without a registration the id stays empty. That rules out reuse below and sends the caller
    // to refresh_session, which answers signed_out if there is still no registration.
    if (state_.registration) copy.installation_id = state_.registration->id;
    copy.access_token = state_.access->access_token.clone();
    copy.counter = state_.access->counter;
  }
  bool reuse = false;
  {
    // The lock was released after the copy, so the session may have changed. The counter shows
    // whether the copy still matches the installed session.
    auto guard = co_await state_lock_.lock();
    const auto& access = state_.access;
    reuse = access && access->counter == copy.counter && access->expires_at > utc_now() &&
            !copy.installation_id.empty();
  }
  if (reuse) co_return std::move(copy);
  const std::optional<OperationOwner> no_owner;
  const std::optional<std::uint64_t> stale = copy.counter;
  co_return co_await refresh_session(no_owner, stale);
}

// owner names the operation to give up for once it is superseded; requests outside such an
// operation pass none. stale is the counter of the session the caller could not use; without it
// the tokens are rotated even if a valid session exists.
rt::Task<AuthOutcome<AccessCredential>> DesktopAuthManager::refresh_session(
    std::optional<OperationOwner> owner, std::optional<std::uint64_t> stale) {
  const auto superseded = [&] { return owner && !is_current(*owner); };

  // Held until the return, backend request included. Two callers therefore cannot present the same
  // refresh token side by side; the second one waits and can take the first one's session.
  auto refreshing = co_await refresh_lock_.lock();
  if (superseded()) co_return cancelled();

  if (stale) {
    // Whoever held the refresh lock before this caller may have installed a
    // newer session already: take it instead of rotating again.
    auto newer = co_await current_credential_after(*stale);
    if (newer) co_return std::move(*newer);
  }

  std::string installation_id;
  std::uint64_t start_counter = 0;
  {
    auto guard = co_await state_lock_.lock();
    if (!state_.registration) co_return fail(DesktopAuthError::signed_out());
    installation_id = state_.registration->id;
    // Remembered to notice, after the request, that another session was installed or this one
    // dropped.
    start_counter = state_.session_counter;
  }

  auto stored = co_await vault_get_refresh(vault_);
  if (!stored) co_return fail(DesktopAuthError::credential_storage_failed());
  if (!*stored) co_return fail(DesktopAuthError::signed_out());
  if (superseded()) co_return cancelled();

  // Only refresh_lock_ is held during the request, so a logout can still advance the generations
  // and drop the session at once instead of waiting for the backend.
  auto tokens = co_await client_.refresh_session(installation_id, (*stored)->view());
  if (!tokens) {
    const DesktopClientError& error = tokens.error();
    if (superseded()) co_return cancelled();
    // Comes after the superseded check, so a late 401 does not revoke on behalf of an overtaken
    // operation. It must also run before the locks below are taken, because the revocation takes
    // the same two itself.
    if (is_unauthorized(error)) co_await revoke_credentials_if_current(start_counter);
    co_return fail(DesktopAuthError::from_client(error));
  }

  // Credential before operation, as in revoke_credentials_if_current and logout_steps; the reverse
  // order here could deadlock with them.
  auto crediting = co_await credential_lock_.lock();
  auto operating = co_await operation_lock_.lock();
  if (superseded()) co_return cancelled();

  // A pairing installed a session of its own during the request; the
  // rotated tokens are dropped and the vault keeps the pairing's token.
  auto newer = co_await current_credential_after(start_counter);
  if (newer) co_return std::move(*newer);

  {
    auto guard = co_await state_lock_.lock();
    // The counter moved but no usable session came of it, as after a logout that raised it from 7
    // to 8 and left no access. The new tokens are dropped before they reach the vault.
    if (state_.session_counter != start_counter) co_return cancelled();
  }

  // Stored before the access session is installed, so no session begins whose refresh token failed
  // to reach the vault.
  auto store = co_await vault_set_refresh(vault_, tokens->refresh_token.view());
  if (!store) {
    if (superseded()) co_return cancelled();
    // What the vault holds now is unknown, and the backend has already
    // retired the token it held before: remove the entry, so that the next
    // start does not present a dead token, and end the session here.
    (void)co_await vault_delete_refresh(vault_);
    co_await clear_access();
    publish_error(DesktopAuthError::credential_storage_failed());
    co_return fail(DesktopAuthError::credential_storage_failed());
  }

  // The vault write was a wait of its own, so both marks are checked again; the counter is
  // compared under the same lock that installs the session.
  bool moved = superseded();
  AccessCredential credential;
  if (!moved) {
    auto guard = co_await state_lock_.lock();
    moved = state_.session_counter != start_counter;
    if (!moved) {
      // Raised first, then used: with start_counter 3 the new session is number 4. Later callers
      // hand this number back as stale or to a revocation.
      const std::uint64_t counter = ++state_.session_counter;
      // The clone has to come before the next statement, which moves the access token into state_.
      credential = AccessCredential{installation_id, tokens->access_token.clone(), counter};
      state_.access = AccessSession{std::move(tokens->access_token), tokens->device_id, counter,
                                    tokens->expires_at};
    }
  }
  if (moved) {
    // Stored but no longer wanted: a newer operation owns the vault now.
    auto removed = co_await delete_refresh_if_matches(tokens->refresh_token.view());
    if (removed) co_return cancelled();
    // If the generations moved, the owner is no longer current and nothing is published. The error
    // shows only when the session counter alone had moved.
    if (owner) publish_failure_if_owned_locked(*owner, removed.error());
    co_return fail(std::move(removed.error()));
  }
  co_return std::move(credential);
}

// counter is the session the backend refused. Callers must hold neither credential_lock_ nor
// operation_lock_, since both are taken here.
rt::Task<void> DesktopAuthManager::revoke_credentials_if_current(std::uint64_t counter) {
  auto crediting = co_await credential_lock_.lock();
  auto operating = co_await operation_lock_.lock();
  {
    auto guard = co_await state_lock_.lock();
    // The session this caller used was replaced or dropped already.
    if (state_.session_counter != counter) co_return;
    (void)advance_generations();
    state_.access.reset();
    // Makes a repeated revocation harmless: two requests refused with session 5 both arrive here,
    // the first raises the counter to 6, and the second finds 6 instead of 5 and returns.
    ++state_.session_counter;
  }
  // Published before the vault is touched, and the result of the deletion is ignored: the session
  // counts as revoked even if the entry cannot be removed.
  publish(DesktopAuthSnapshot::revoked());
  (void)co_await vault_delete_refresh(vault_);
}

// A missing entry or another token counts as success, since there is nothing of the caller's left
// to remove. Reading and deleting are two steps, so callers hold credential_lock_ to keep a new
// token from being stored in between.
rt::Task<AuthOutcome<void>> DesktopAuthManager::delete_refresh_if_matches(std::string_view token) {
  auto stored = co_await vault_get_refresh(vault_);
  if (!stored) co_return fail(DesktopAuthError::credential_storage_failed());
  if (!*stored || (*stored)->view() != token) co_return AuthOutcome<void>();
  auto removed = co_await vault_delete_refresh(vault_);
  if (!removed) co_return fail(DesktopAuthError::credential_storage_failed());
  co_return AuthOutcome<void>();
}

// The counter rises even if no session was installed, so a refresh still waiting for its reply
// sees the change and drops its tokens.
rt::Task<void> DesktopAuthManager::clear_access() {
  auto guard = co_await state_lock_.lock();
  state_.access.reset();
  ++state_.session_counter;
}

// ---- Entitlements ---------------------------------------------------------

rt::Task<AuthOutcome<void>> DesktopAuthManager::publish_signed_in_if_current(
    std::optional<OperationOwner> owner, AccountEntitlement entitlement, std::uint64_t counter) {
  // Held until the snapshot is out, so no newer operation can publish between the checks and this
  // snapshot.
  auto operating = co_await operation_lock_.lock();
  if (owner && !is_current(*owner)) co_return cancelled();
  auto guard = co_await state_lock_.lock();
  // No session at all means signed out. A session with another number means that the entitlement
  // was read with a token since replaced, so it is not shown.
  if (!state_.access) co_return fail(DesktopAuthError::signed_out());
  if (state_.access->counter != counter) co_return cancelled();
  publish(DesktopAuthSnapshot::signed_in(signed_in_view(entitlement, state_.access->device_id)));
  co_return AuthOutcome<void>();
}

// The entitlement is passed on as a copy, because the summary is still made from it after
// publishing.
rt::Task<AuthOutcome<EntitlementSummary>> DesktopAuthManager::finish_entitlement(
    AccountEntitlement entitlement, std::uint64_t counter) {
  const std::optional<OperationOwner> no_owner;
  auto published = co_await publish_signed_in_if_current(no_owner, entitlement, counter);
  if (!published) co_return fail(std::move(published.error()));
  co_return entitlement.to_summary();
}

// Not a coroutine itself: the shared pointer is taken during the call and handed on at once.
rt::Task<AuthOutcome<EntitlementSummary>> DesktopAuthManager::refresh_entitlements() {
  return run_refresh_entitlements(shared_from_this());
}

// self is a by-value parameter and so lives in the coroutine frame, keeping the manager alive
// until the steps have finished, even if every other owner lets go.
rt::Task<AuthOutcome<EntitlementSummary>> DesktopAuthManager::run_refresh_entitlements(
    std::shared_ptr<DesktopAuthManager> self) {
  co_return co_await self->refresh_entitlements_steps();
}

rt::Task<AuthOutcome<EntitlementSummary>> DesktopAuthManager::refresh_entitlements_steps() {
  auto credential = co_await access_for_request();
  if (!credential) co_return fail(std::move(credential.error()));

  auto read =
      co_await client_.entitlements(credential->installation_id, credential->access_token.view());
  if (read) co_return co_await finish_entitlement(std::move(*read), credential->counter);
  // Errors other than 401 say nothing about the session, so it stays installed and the published
  // snapshot is left alone.
  if (!is_unauthorized(read.error())) co_return fail(DesktopAuthError::from_client(read.error()));

  // The backend refused a token this side still held valid: one rotation,
  // and one more read with its token.
  const std::optional<OperationOwner> no_owner;
  const std::optional<std::uint64_t> stale = credential->counter;
  // The refused session's counter goes along as stale. If another caller has rotated meanwhile,
  // its session is used and no second rotation takes place.
  auto fresh = co_await refresh_session(no_owner, stale);
  if (!fresh) co_return fail(std::move(fresh.error()));
  auto again = co_await client_.entitlements(fresh->installation_id, fresh->access_token.view());
  if (again) co_return co_await finish_entitlement(std::move(*again), fresh->counter);
  // A token obtained after the refusal was refused too, so the session is given up instead of
  // being rotated again.
  if (is_unauthorized(again.error())) co_await revoke_credentials_if_current(fresh->counter);
  co_return fail(DesktopAuthError::from_client(again.error()));
}

// ---- Reaping a superseded pairing task ------------------------------------

rt::Task<AuthOutcome<void>> DesktopAuthManager::await_pairing_task(std::optional<PairingTask> task,
                                                                   bool publish_failure,
                                                                   OperationOwner owner) {
  // No pairing was running, so there is nothing to wait for.
  if (!task || !task->valid()) co_return AuthOutcome<void>();
  // Callers release their locks before this wait, because the pairing task may need them in order
  // to finish.
  auto joined = co_await task->join();
  // The outer result tells whether the task ran to its end, the inner one how the pairing itself
  // came out.
  if (!joined) co_return cancelled();
  if (*joined) co_return AuthOutcome<void>();
  DesktopAuthError error = std::move(joined->error());
  if (publish_failure) {
    auto operating = co_await operation_lock_.lock();
    publish_failure_if_owned_locked(owner, error);
  }
  co_return fail(std::move(error));
}

// ---- initialize -----------------------------------------------------------

rt::Task<AuthOutcome<void>> DesktopAuthManager::initialize() {
  return run_initialize(shared_from_this());
}

rt::Task<AuthOutcome<void>> DesktopAuthManager::run_initialize(
    std::shared_ptr<DesktopAuthManager> self) {
  co_return co_await self->initialize_steps();
}

rt::Task<AuthOutcome<void>> DesktopAuthManager::initialize_steps() {
  OperationOwner owner;
  std::optional<PairingTask> superseded_task;
  {
    auto operating = co_await operation_lock_.lock();
    owner = advance_generations();
    auto guard = co_await state_lock_.lock();
    // Only moved out here. The wait for the task comes after this block, once operation_lock_ and
    // state_lock_ are free.
    if (state_.pairing) superseded_task = std::move(state_.pairing->task);
    state_.pairing.reset();
  }

  auto reaped = co_await await_pairing_task(std::move(superseded_task), true, owner);
  if (!reaped) co_return reaped;

  auto registered = co_await register_installation();
  if (!registered) {
    // The lock joins the check and the publishing. If a newer operation has begun, this error is
    // no longer shown and the caller gets a cancellation.
    auto operating = co_await operation_lock_.lock();
    if (!is_current(owner)) co_return cancelled();
    publish_error(registered.error());
    co_return fail(std::move(registered.error()));
  }

  auto stored = co_await vault_get_refresh(vault_);
  if (!stored) {
    auto operating = co_await operation_lock_.lock();
    if (!is_current(owner)) co_return cancelled();
    publish_error(DesktopAuthError::credential_storage_failed());
    co_return fail(DesktopAuthError::credential_storage_failed());
  }
  const bool has_token = stored->has_value();
  // refresh_session reads the token again under its own lock.
  stored->reset();
  if (!has_token) {
    auto operating = co_await operation_lock_.lock();
    if (!is_current(owner)) co_return cancelled();
    // Taking state_lock_ inside clear_access while operation_lock_ is held keeps to the lock
    // order.
    co_await clear_access();
    publish(DesktopAuthSnapshot::signed_out());
    co_return AuthOutcome<void>();
  }

  const std::optional<OperationOwner> as_owner = owner;
  // At start-up there is no refused session to name, so the stored refresh token is always
  // rotated.
  const std::optional<std::uint64_t> no_stale;
  auto credential = co_await refresh_session(as_owner, no_stale);
  if (!credential) {
    const DesktopAuthError& error = credential.error();
    auto operating = co_await operation_lock_.lock();
    // A refresh refused with 401 has revoked, which superseded this call.
    if (!is_current(owner) || error.code == DesktopAuthError::operation_cancelled().code) {
      co_return cancelled();
    }
    // What the refresh published itself (a failed store) stays.
    const DesktopAuthSnapshot now = snapshot();
    if (!std::holds_alternative<DesktopAuthSnapshot::Revoked>(now.state) &&
        !std::holds_alternative<DesktopAuthSnapshot::Failed>(now.state)) {
      publish_error(error);
    }
    co_return fail(error);
  }

  auto read =
      co_await client_.entitlements(credential->installation_id, credential->access_token.view());
  if (!read) {
    const DesktopAuthError error = DesktopAuthError::from_client(read.error());
    if (is_unauthorized(read.error())) {
      bool current = false;
      {
        // This lock has to be released before the revocation below, which waits for
        // operation_lock_ itself.
        auto operating = co_await operation_lock_.lock();
        current = is_current(owner);
      }
      if (!current) co_return cancelled();
      co_await revoke_credentials_if_current(credential->counter);
      co_return fail(error);
    }
    auto operating = co_await operation_lock_.lock();
    if (!is_current(owner)) co_return cancelled();
    publish_error(error);
    co_return fail(error);
  }
  // Passes both marks: the owner guards against a newer operation, the counter against a session
  // replaced since the read.
  co_return co_await publish_signed_in_if_current(as_owner, std::move(*read), credential->counter);
}

// ---- logout ---------------------------------------------------------------

rt::Task<AuthOutcome<void>> DesktopAuthManager::logout() { return run_logout(shared_from_this()); }

rt::Task<AuthOutcome<void>> DesktopAuthManager::run_logout(
    std::shared_ptr<DesktopAuthManager> self) {
  co_return co_await self->logout_steps();
}

rt::Task<AuthOutcome<void>> DesktopAuthManager::logout_steps() {
  OperationOwner owner;
  std::optional<PairingTask> superseded_task;
  std::optional<std::string> installation_id;
  {
    auto operating = co_await operation_lock_.lock();
    owner = advance_generations();
    auto guard = co_await state_lock_.lock();
    if (state_.pairing) superseded_task = std::move(state_.pairing->task);
    state_.pairing.reset();
    // Copied while the lock is held, because the logout request is made long after its release.
    if (state_.registration) installation_id = state_.registration->id;
    // From here no request can use the old access session.
    state_.access.reset();
    ++state_.session_counter;
  }

  // Unlike initialize, a failed pairing does not stop here: signing out goes on and the error is
  // reported at the end.
  const auto reaped = co_await await_pairing_task(std::move(superseded_task), true, owner);

  VaultResult<std::optional<platform::SecretString>> read;
  AuthOutcome<void> request;
  {
    // No refresh and no token store can run between the read and the
    // backend's answer.
    auto refreshing = co_await refresh_lock_.lock();
    auto crediting = co_await credential_lock_.lock();
    read = co_await vault_get_refresh(vault_);
    // Without a token or a registration no request is made, and request keeps its default,
    // success.
    if (read && *read && installation_id) {
      auto ended = co_await client_.logout(*installation_id, (*read)->view());
      if (!ended) request = fail(DesktopAuthError::from_client(ended.error()));
    }
  }

  // Taken again in the same order, with operation_lock_ added, so that the owner check, the
  // deletion and the snapshot form one step for other operations.
  auto refreshing = co_await refresh_lock_.lock();
  auto crediting = co_await credential_lock_.lock();
  auto operating = co_await operation_lock_.lock();
  AuthOutcome<void> deletion;
  if (is_current(owner)) {
    // Local sign-out never depends on the backend: the entry goes whatever
    // the read or the request found.
    auto removed = co_await vault_delete_refresh(vault_);
    if (!removed) {
      deletion = fail(DesktopAuthError::credential_storage_failed());
      publish_failure_if_owned_locked(owner, deletion.error());
    } else {
      publish(DesktopAuthSnapshot::signed_out());
    }
  } else if (read && *read) {
    // A newer operation may have stored a token of its own meanwhile.
    deletion = co_await delete_refresh_if_matches((*read)->view());
  }

  // The deletion matters most, then the pairing, the vault read and the request. If the backend
  // cannot be reached but the entry is removed, the snapshot says signed out while the caller
  // still receives the client's error.
  if (!deletion) co_return deletion;
  if (!reaped) co_return reaped;
  if (!read) co_return fail(DesktopAuthError::credential_storage_failed());
  co_return request;
}

}  // namespace sorvanel::auth

#include "session/coordinator.hpp"

#include <atomic>
#include <optional>
#include <utility>

#include "runtime/timeout.hpp"

namespace sorvanel::session {

namespace {

// Raised once a stop has given up on its teardown. The teardown then starts no
// further step, even when the step it was abandoned in completes afterwards
// (a step may ignore the cancellation it receives).
using AbandonFlag = std::shared_ptr<std::atomic<bool>>;

// Runs as a task of its own so that the stop can return on time; it therefore
// owns what it uses and never touches the coordinator.
rt::Task<std::expected<void, AppError>> teardown(std::shared_ptr<RuntimeServices> services,
                                                 bool speech_was_on, AbandonFlag abandoned) {
  std::optional<AppError> first_error;
  auto keep_first = [&first_error](std::expected<void, AppError> r) {
    if (!r && !first_error) first_error = std::move(r.error());
  };
  auto gone = [&abandoned] { return abandoned->load(std::memory_order_acquire); };

  if (gone()) co_return std::expected<void, AppError>();
  keep_first(co_await services->stop_inputs());
  if (gone()) co_return std::expected<void, AppError>();
  keep_first(co_await services->stop_stt());
  if (speech_was_on) {
    if (gone()) co_return std::expected<void, AppError>();
    keep_first(co_await services->set_tts(false));
  }
  if (gone()) co_return std::expected<void, AppError>();
  keep_first(co_await services->release_lease());

  if (first_error) co_return std::unexpected(std::move(*first_error));
  co_return std::expected<void, AppError>();
}

}  // namespace

SessionCoordinator::SessionCoordinator(std::shared_ptr<RuntimeServices> services,
                                       CoordinatorOptions options)
    : services_(std::move(services)), options_(std::move(options)) {}

SessionSnapshot SessionCoordinator::snapshot() const {
  std::lock_guard lock(state_mu_);
  return state_.snapshot();
}

SessionSnapshot SessionCoordinator::mark_failed() {
  std::lock_guard lock(state_mu_);
  state_.phase = SessionPhase::kError;
  state_.stt_connection = SttConnectionState::kFailed;
  return state_.snapshot();
}

void SessionCoordinator::reset_idle() {
  SessionState idle;
  std::lock_guard lock(state_mu_);
  state_ = std::move(idle);
}

AppError SessionCoordinator::source_already_active_error() {
  return AppError("session_source_already_active", "session",
                  "A different STT time source is already active.", true,
                  "Stop the current STT session before changing time source");
}

AppError SessionCoordinator::stt_not_ready_error() {
  return AppError("stt_not_ready", "stt", "STT connection did not become ready", true);
}

AppError SessionCoordinator::stop_timeout_error() {
  return AppError("session_stop_timeout", "session", "Session cleanup exceeded three seconds", true,
                  "Restart the application if audio remains active");
}

rt::Task<void> SessionCoordinator::rollback_start(UndoFlags undo) {
  // Every step runs whatever the earlier ones gave; their errors would only
  // hide the error of the step that failed, so they are dropped.
  if (undo.inputs) (void)co_await services_->stop_inputs();
  if (undo.transcription) (void)co_await services_->stop_stt();
  if (undo.speech) (void)co_await services_->set_tts(false);
  if (undo.lease) (void)co_await services_->release_lease();
}

rt::Task<std::expected<SessionSnapshot, AppError>> SessionCoordinator::start(
    SessionSettings settings, EntitlementSource source) {
  auto op = co_await op_lock_.lock();

  const SessionSnapshot current = snapshot();
  if (current.phase == SessionPhase::kStarting || current.phase == SessionPhase::kRunning) {
    if (current.source && *current.source == source) co_return current;
    co_return std::unexpected(source_already_active_error());
  }

  if (auto r = co_await services_->authenticate(); !r) {
    reset_idle();
    co_return std::unexpected(std::move(r.error()));
  }

  {
    std::lock_guard lock(state_mu_);
    state_.phase = SessionPhase::kStarting;
    state_.source = source;
    state_.settings = settings;
    state_.active_inputs.clear();
    state_.stt_connection = SttConnectionState::kConnecting;
  }

  auto lease_version = co_await services_->acquire_lease();
  if (!lease_version) {
    reset_idle();
    co_return std::unexpected(std::move(lease_version.error()));
  }
  {
    std::lock_guard lock(state_mu_);
    state_.lease_version = *lease_version;
  }

  // Speech is switched off on the way back whenever the settings asked for it,
  // whether or not the start got as far as switching it on.
  const bool speech = settings.tts_enabled;
  const UndoFlags without_inputs{false, true, speech, true};
  const UndoFlags everything{true, true, speech, true};

  std::optional<AppError> failure;
  UndoFlags undo;
  std::vector<AudioInputKind> inputs;

  if (auto r = co_await services_->start_stt(settings); !r) {
    failure = std::move(r.error());
    undo = without_inputs;
  } else if (auto started = co_await services_->start_inputs(); !started) {
    failure = std::move(started.error());
    undo = without_inputs;
  } else {
    inputs = std::move(*started);
    const SttConnectionState ready = co_await services_->stt_connection_state();
    if (ready != SttConnectionState::kConnected && ready != SttConnectionState::kMock) {
      failure = stt_not_ready_error();
      undo = everything;
    } else if (auto hb = co_await services_->start_lease_heartbeat(); !hb) {
      failure = std::move(hb.error());
      undo = everything;
    } else if (auto tts = co_await services_->set_tts(settings.tts_enabled); !tts) {
      failure = std::move(tts.error());
      undo = everything;
    }
  }

  if (failure) {
    co_await rollback_start(undo);
    reset_idle();
    co_return std::unexpected(std::move(*failure));
  }

  // Recorded as it now stands, without a test: the connection may already
  // have changed since it was found ready.
  const SttConnectionState connection = co_await services_->stt_connection_state();

  std::lock_guard lock(state_mu_);
  state_.phase = SessionPhase::kRunning;
  state_.source = std::move(source);
  state_.settings = std::move(settings);
  state_.active_inputs = std::move(inputs);
  state_.stt_connection = connection;
  co_return state_.snapshot();
}

rt::Task<std::expected<SessionSnapshot, AppError>> SessionCoordinator::stop() {
  auto op = co_await op_lock_.lock();

  SessionSnapshot current;
  {
    std::lock_guard lock(state_mu_);
    current = state_.snapshot();
    if (current.phase == SessionPhase::kIdle) co_return current;
    state_.phase = SessionPhase::kStopping;
  }
  const bool speech_was_on = current.tts_enabled;

  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  auto outcome = co_await rt::with_timeout(options_.clock, options_.stop_time_limit,
                                           teardown(services_, speech_was_on, abandoned));
  if (!outcome) abandoned->store(true, std::memory_order_release);

  reset_idle();
  if (!outcome) co_return std::unexpected(stop_timeout_error());
  if (!*outcome) co_return std::unexpected(std::move(outcome->error()));
  co_return snapshot();
}

}  // namespace sorvanel::session

// The transcription, speech, device-authorization and capture-error bridges
// and the session failure path, over a whole application state.
#include "app_shell/bridges.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_shell/bridges_testing.hpp"
#include "device_auth/manager.hpp"
#include "tts/manager.hpp"

namespace sorvanel::app_shell {
namespace {

using namespace testing;
using fakes::RecognitionStep;

std::vector<std::uint8_t> pcm(std::size_t bytes) { return std::vector<std::uint8_t>(bytes, 3); }

// A final transcription: a subtitle line without a speech request.
SttResult final_transcription(std::int64_t time, std::string text) {
  SttResult r;
  r.data_type = "transcribe";
  r.time = time;
  r.words.push_back(SttWord{std::move(text), true});
  return r;
}

// A final translation: a subtitle line whose translation is offered to speech.
SttResult final_translation(std::int64_t time, std::string lang, std::string text) {
  SttResult r;
  r.data_type = "translate";
  r.time = time;
  r.trans.push_back(SttTranslation{true, std::move(lang), {std::move(text)}});
  return r;
}

const std::vector<RecognitionStep> kDropAfterAudio = {RecognitionStep::await_audio(960),
                                                      RecognitionStep::drop()};

// A running session whose recognition connection is then dropped by the
// service.
void run_then_lose_the_connection(World& w) {
  const auto started = w.start_session();
  ASSERT_TRUE(started.has_value()) << started.error();
  ASSERT_EQ(started->phase, SessionPhase::kRunning);
  ASSERT_TRUE(w.microphones().deliver(audio_engine::AudioEvent::data(pcm(960), 48000)));
}

// ---- Transcription bridge and the failure path -----------------------------

TEST(SttEventBridge, ConnectionLostWhileRunningFailsTheSessionThenForwardsTheError) {
  World w({.recognition = kDropAfterAudio});
  spawn_stt_event_bridge(w.app, w.state, w.runtime.executor());

  run_then_lose_the_connection(w);

  // The manager's own error was published right after "failed"; the bridge
  // forwards it only once the failure path has finished.
  EXPECT_TRUE(emitted_in_order(
      *w.app, {"controls stt://connection failed", "controls session://state error/failed",
               "controls session://state idle/disconnected",
               "controls app://error single_use_key_disconnected"}));
  EXPECT_EQ(w.state->coordinator->snapshot(), SessionSnapshot{});
  EXPECT_EQ(count_of(describe_all(w.app->events()), "controls session://state"), 2u);
  EXPECT_TRUE(w.backend.usage.lease("lease-1").has_value() &&
              w.backend.usage.lease("lease-1")->status == "stopped");
}

TEST(SttEventBridge, StopPastItsLimitInTheFailurePathIsReportedBeforeTheIdleState) {
  auto clock = std::make_shared<rt::ManualClock>();
  World w({.recognition = kDropAfterAudio, .coordinator_clock = clock});
  spawn_stt_event_bridge(w.app, w.state, w.runtime.executor());
  w.microphones().hold_stops();

  run_then_lose_the_connection(w);
  ASSERT_TRUE(w.microphones().wait_stops(1, kLimit))
      << "the failure path's stop holds in the microphone";
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; })) << "the stop's limit runs";
  clock->advance(session::kStopTimeLimit);

  EXPECT_TRUE(emitted_in_order(
      *w.app,
      {"controls stt://connection failed", "controls session://state error/failed",
       "controls app://error session_stop_timeout", "controls session://state idle/disconnected",
       "controls app://error single_use_key_disconnected"}));
  EXPECT_EQ(w.state->coordinator->snapshot(), SessionSnapshot{});
}

// A failed connection outside a running session, and a running session's
// connection that merely disconnects: the event only.
TEST(SttEventBridge, NoFailurePathUnlessAConnectionFailsWhileRunning) {
  {
    SCOPED_TRACE("failed while starting");
    World w({.accepted_key = "temp:another-key"});
    spawn_stt_event_bridge(w.app, w.state, w.runtime.executor());

    const auto started = w.start_session();

    ASSERT_FALSE(started.has_value());
    ASSERT_TRUE(emitted_in_order(*w.app, {"controls stt://connection failed"}));
    // A later event passes through the same bridge only once it is done
    // with the failed connection.
    w.state->services.stt.handle_output_result(final_transcription(1, "marker"));
    ASSERT_TRUE(
        emitted_in_order(*w.app, {"controls stt://connection failed", "controls stt://result"}));
    EXPECT_EQ(count_of(describe_all(w.app->events()), "controls session://state"), 0u);
  }
  {
    SCOPED_TRACE("disconnected while running");
    World w;
    spawn_stt_event_bridge(w.app, w.state, w.runtime.executor());
    ASSERT_TRUE(w.start_session().has_value());

    ASSERT_TRUE(w.run(w.state->services.stt.stop()).has_value());

    ASSERT_TRUE(emitted_in_order(*w.app, {"controls stt://connection disconnected"}));
    w.state->services.stt.handle_output_result(final_transcription(1, "marker"));
    ASSERT_TRUE(emitted_in_order(
        *w.app, {"controls stt://connection disconnected", "controls stt://result"}));
    EXPECT_EQ(count_of(describe_all(w.app->events()), "controls session://state"), 0u);
    EXPECT_EQ(w.state->coordinator->snapshot().phase, SessionPhase::kRunning);
    (void)w.run(w.state->coordinator->stop());
  }
}

// ---- Speech offers -----------------------------------------------------------

// The key the subtitle assembler gives the final translation above.
std::string speech_key(std::int64_t time, const std::string& lang, const std::string& text) {
  return "stt-segment-" + std::to_string(time) + ":" + lang + ":" + text;
}

// The speech manager's statuses as "on q2" / "off q0", errors as "error".
std::vector<std::string> drain(rt::Broadcast<tts::TtsEvent>::Receiver& events) {
  std::vector<std::string> out;
  for (auto e = events.try_recv(); e; e = events.try_recv()) {
    if (const auto* s = std::get_if<tts::TtsEvent::Status>(&e->value)) {
      out.push_back(std::string(s->status.enabled ? "on" : "off") + " q" +
                    std::to_string(s->status.queue_length));
    } else {
      out.push_back("error");
    }
  }
  return out;
}

TEST(SttEventBridge, SpeechOffersFollowTheRouteOfTheirExactLanguage) {
  World w;
  spawn_stt_event_bridge(w.app, w.state, w.runtime.executor());
  const tts::TtsManager& speech = w.state->services.tts;
  auto events = speech.subscribe();
  std::size_t lines = 0;
  // Feeds a result and waits until the bridge has handled its subtitle line.
  const auto offer = [&](SttResult result) {
    w.state->services.stt.handle_output_result(std::move(result));
    ++lines;
    return eventually([&] {
      return count_of(describe_all(w.app->events()), "overlay subtitle://update") == lines;
    });
  };
  // The line is handled once its successor's subtitle is out.
  const auto settle = [&] {
    return offer(final_transcription(1000 + static_cast<std::int64_t>(lines), "next"));
  };

  // No speech request: nothing reaches speech.
  ASSERT_TRUE(offer(final_transcription(1, "hi")));
  ASSERT_TRUE(settle());
  EXPECT_EQ(drain(events), std::vector<std::string>{});

  // Speech off: refused with a status, and the key stays free.
  ASSERT_TRUE(offer(final_translation(2, "ko", "two")));
  ASSERT_TRUE(settle());
  EXPECT_EQ(drain(events), std::vector<std::string>{"off q0"});
  w.run(speech.enable());
  EXPECT_TRUE(
      w.run(speech.enqueue("two", "ko", TtsOutputRoute::kSpeaker, speech_key(2, "ko", "two"))));

  // A key already accepted: nothing queued, no status.
  EXPECT_TRUE(
      w.run(speech.enqueue("three", "ko", TtsOutputRoute::kSpeaker, speech_key(3, "ko", "three"))));
  EXPECT_EQ(drain(events), (std::vector<std::string>{"on q0", "on q1", "on q2"}));
  ASSERT_TRUE(offer(final_translation(3, "ko", "three")));
  ASSERT_TRUE(settle());
  EXPECT_EQ(drain(events), std::vector<std::string>{});

  // A mute route: refused with a status. The route map holds normalised
  // languages; the line's language is looked up as it is.
  w.run(w.state->tts_routes.set("FR", TtsOutputRoute::kMute));
  ASSERT_TRUE(offer(final_translation(4, "fr", "four")));
  ASSERT_TRUE(settle());
  EXPECT_EQ(drain(events), std::vector<std::string>{"on q2"}) << "no worker took the queue";

  // No route: spoken, and a worker starts on the queue.
  ASSERT_TRUE(offer(final_translation(5, "de", "five")));
  ASSERT_TRUE(settle());
  const auto after = drain(events);
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.front(), "on q3");
  EXPECT_TRUE(eventually([&] { return w.run(speech.status()).queue_length < 3; }))
      << "the worker never took an item";
}

// ---- Speech bridge ---------------------------------------------------------

TEST(TtsEventBridge, StatusCarriesTheRoutesAndOnlyTheFirstPlayerFailureReloadsTheAudioPage) {
  World w;
  spawn_tts_event_bridge(w.app, w.state, w.runtime.executor());
  const tts::TtsManager& speech = w.state->services.tts;
  const AppError playback{.code = "tts_playback_failed",
                          .source = "tts",
                          .message = "Playback failed",
                          .recoverable = true};
  const AppError synthesis{.code = "tts_synthesis_failed",
                           .source = "tts",
                           .message = "Synthesis failed",
                           .recoverable = true};
  const auto reloads = [&] {
    std::size_t n = 0;
    for (const auto& r : w.app->window_requests())
      n += r.window_label == "audio" && r.action == "reload";
    return n;
  };

  w.run(speech.emit_status());
  ASSERT_TRUE(emitted_in_order(
      *w.app,
      {R"(controls tts://state {"enabled":false,"isPlaying":false,"queueLength":0,"routeSettings":{}})"}));
  w.run(w.state->tts_routes.set("KO", TtsOutputRoute::kEarphone));
  w.run(w.state->tts_routes.set("en", TtsOutputRoute::kMute));
  w.run(speech.emit_status());
  ASSERT_TRUE(emitted_in_order(
      *w.app,
      {R"(controls tts://state {"enabled":false,"isPlaying":false,"queueLength":0,"routeSettings":{}})",
       R"(controls tts://state {"enabled":false,"isPlaying":false,"queueLength":0,"routeSettings":{"en":"mute","ko":"earphone"}})"}));

  w.run(speech.record_player_failure(playback));
  ASSERT_TRUE(emitted_in_order(*w.app, {"controls app://error tts_playback_failed"}));
  EXPECT_TRUE(eventually([&] { return reloads() == 1; }));

  w.run(speech.record_player_failure(playback));  // the second in a row
  speech.record_synthesis_failure(synthesis);
  w.run(speech.emit_status());
  ASSERT_TRUE(emitted_in_order(
      *w.app,
      {"controls app://error tts_playback_failed", "controls app://error tts_playback_failed",
       "controls app://error tts_synthesis_failed", "controls tts://state"}));
  // The status is handled after the failures before it.
  EXPECT_EQ(reloads(), 1u);
}

TEST(TtsEventBridge, NoAudioWindowNoReload) {
  World w({.audio_window = false});
  spawn_tts_event_bridge(w.app, w.state, w.runtime.executor());
  const tts::TtsManager& speech = w.state->services.tts;

  w.run(speech.record_player_failure(AppError{.code = "tts_playback_failed",
                                              .source = "tts",
                                              .message = "Playback failed",
                                              .recoverable = true}));
  w.run(speech.emit_status());

  ASSERT_TRUE(emitted_in_order(
      *w.app, {"controls app://error tts_playback_failed", "controls tts://state"}));
  EXPECT_TRUE(w.app->window_requests().empty());
}

// ---- Device-authorization bridge ----------------------------------------------

// Waits until the bridge sleeps again after a look, then lets one interval pass.
::testing::AssertionResult next_look(World& w) {
  if (!eventually([&] { return w.auth_clock->sleepers() == 1; })) {
    return ::testing::AssertionFailure() << "the bridge does not sleep";
  }
  w.auth_clock->advance(kAuthPollInterval);
  if (!eventually([&] { return w.auth_clock->sleepers() == 1; })) {
    return ::testing::AssertionFailure() << "the bridge did not look again";
  }
  return ::testing::AssertionSuccess();
}

TEST(AuthEventBridge, NothingStoredSendsTheCurrentSnapshotAndARevertedChangeNever) {
  World w({.credential_stored = false});
  spawn_auth_event_bridge(w.app, w.state, w.runtime.executor());
  ASSERT_TRUE(emitted_in_order(*w.app, {"controls auth://state signed_out"}));
  EXPECT_EQ(w.backend.device_auth_requests(), 0u) << "nothing to refresh";
  const auto& manager = w.state->device_auth;

  // Pending and back to signed out between two looks.
  ASSERT_TRUE(eventually([&] { return w.auth_clock->sleepers() == 1; }));
  ASSERT_TRUE(w.run(manager->create("installation", "desk", "linux", "1.0")).has_value());
  manager->cancel_local();
  ASSERT_TRUE(next_look(w));
  ASSERT_TRUE(next_look(w));
  EXPECT_EQ(count_of(describe_all(w.app->events()), "controls auth://state"), 1u);

  ASSERT_TRUE(w.run(manager->create("installation", "desk", "linux", "1.0")).has_value());
  ASSERT_TRUE(next_look(w));
  ASSERT_TRUE(next_look(w));
  EXPECT_EQ(describe_all(w.app->events()),
            (std::vector<std::string>{"controls auth://state signed_out",
                                      "controls auth://state pending"}));
  manager->cancel_local();
}

TEST(AuthEventBridge, StoredCredentialIsRefreshedFirstAndAnAccountDisplayAppearingIsSent) {
  World w({.account_display = std::nullopt});
  spawn_auth_event_bridge(w.app, w.state, w.runtime.executor());
  ASSERT_TRUE(emitted_in_order(*w.app, {"controls auth://state signed_in null"}));
  EXPECT_EQ(w.backend.device_auth_requests(), 1u) << "one refresh at start";

  auto device = w.backend.auth.device(LoopbackBackend::kDevice);
  ASSERT_TRUE(device.has_value());
  device->account_display = "Ada";
  w.backend.auth.add_device(*device);
  ASSERT_TRUE(w.run(w.state->device_auth->refresh_impl(true)).has_value());
  ASSERT_TRUE(next_look(w));

  EXPECT_EQ(describe_all(w.app->events()),
            (std::vector<std::string>{"controls auth://state signed_in null",
                                      "controls auth://state signed_in Ada"}));
}

// ---- Capture-error bridge ------------------------------------------------------

TEST(AudioErrorBridge, MicrophoneErrorWhileSystemAudioRunsIsOnlyForwarded) {
  World w;
  spawn_audio_error_bridge(w.app, w.state, w.runtime.executor());
  const auto& audio = w.state->services.audio;
  ASSERT_TRUE(audio->start_system_audio(std::nullopt).has_value());
  ASSERT_TRUE(audio->start_microphone().has_value());

  ASSERT_TRUE(w.microphones().deliver(audio_engine::AudioEvent::error("unplugged")));
  // The second error is handled only once the bridge is done with the first.
  ASSERT_TRUE(w.microphones().deliver(audio_engine::AudioEvent::error("unplugged")));

  ASSERT_TRUE(emitted_in_order(*w.app, {"controls app://error microphone_capture_failed",
                                        "controls app://error microphone_capture_failed"}));
  EXPECT_EQ(count_of(describe_all(w.app->events()), "controls session://state"), 0u);
  EXPECT_TRUE(audio->is_system_audio_running());
}

TEST(AudioErrorBridge, LastInputLostRunsTheFailurePathEvenWithoutASession) {
  World w;
  spawn_audio_error_bridge(w.app, w.state, w.runtime.executor());
  ASSERT_TRUE(w.state->services.audio->start_microphone().has_value());

  ASSERT_TRUE(w.microphones().deliver(audio_engine::AudioEvent::error("unplugged")));

  ASSERT_TRUE(emitted_in_order(*w.app, {"controls app://error microphone_capture_failed",
                                        "controls session://state error/failed",
                                        "controls session://state idle/disconnected"}));
  EXPECT_EQ(w.state->coordinator->snapshot(), SessionSnapshot{});
}

}  // namespace
}  // namespace sorvanel::app_shell

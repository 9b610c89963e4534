// The session's audio inputs over the real audio controller: scripted
// microphone and system-audio sources feeding in-process recognition
// connections through the router.
#include "app_shell/services.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app_shell/services_testing.hpp"
#include "audio/fake_capture.hpp"
#include "runtime/clock.hpp"
#include "runtime/spawn.hpp"
#include "stt/fake_transport.hpp"
#include "util/log.hpp"
#include "util/wait_testing.hpp"

namespace sorvanel::app_shell {
namespace {

using audio_engine::AudioError;
using system_audio::SystemAudioError;
using testing::Done;
using testing::pcm;
using testing::Stack;
using testing::StackOptions;
using util::testing::eventually;

class CapturedLog {
 public:
  CapturedLog() {
    util::log::set_sink([this](const util::log::Record& r) {
      std::lock_guard lock(mu_);
      records_.push_back(r);
    });
  }
  ~CapturedLog() { util::log::set_sink({}); }
  std::vector<util::log::Record> records() const {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<util::log::Record> records_;
};

TEST(AppServicesInputs, MicrophoneAndSystemAudioDecideTheInputsAndTheRate) {
  using enum AudioInputKind;
  struct Case {
    const char* name;
    bool microphone_works;
    bool system_audio;
    std::vector<AudioInputKind> inputs;  // empty with an error
    std::uint32_t declared;              // 0: nothing declared
  };
  const std::vector<Case> cases = {
      {"microphone", true, false, {kMicrophone}, 48000},
      // One input at a time: the microphone is never opened beside it,
      // working or not.
      {"system audio with a working microphone", true, true, {kSystem}, 16000},
      {"system audio with a broken microphone", false, true, {kSystem}, 16000},
      {"nothing", false, false, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stack s;
    CapturedLog log;
    if (!c.microphone_works) {
      s.microphones->set_script({.start_error = AudioError::device_not_found("USB Mic")});
    }
    if (c.system_audio) s.start_system_audio();
    s.pend_key();

    const auto r = s.run(s.services->start_inputs());

    std::vector<std::string> warnings;
    for (const auto& record : log.records()) {
      if (record.level == util::log::Level::warn && record.target == kLogTarget) {
        warnings.push_back(record.message);
      }
    }
    if (c.inputs.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(),
                (AppError{.code = "microphone_start_failed",
                          .source = "audio",
                          .message = "Device not found: USB Mic",
                          .recoverable = true,
                          .suggested_action = "Check microphone permission and audio devices"}));
      EXPECT_TRUE(s.transports->calls().empty());
      s.expect_router_closed_and_undrained();
      EXPECT_TRUE(warnings.empty());
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, c.inputs);
    ASSERT_EQ(s.transports->calls().size(), 1u);
    EXPECT_EQ(s.transports->calls()[0].sample_rate, c.declared);
    EXPECT_EQ(s.run(s.services->stt_connection_state()), SttConnectionState::kConnected);
    EXPECT_TRUE(warnings.empty());

    EXPECT_EQ(s.microphones->created(), c.system_audio ? 0 : 1);
    // Whatever started, the stop ends it and the router with it.
    ASSERT_TRUE(s.run(s.services->stop_inputs()));
    EXPECT_FALSE(s.has_microphone());
    EXPECT_EQ(s.system_audio->stops(), c.system_audio ? 1 : 0);
    s.expect_router_closed_and_undrained();
  }
}

// The session's stop ends the capture of system audio but not the choice
// of it: the next session captures it again, until the user stops it.
TEST(AppServicesInputs, ChosenSystemAudioIsTheInputOfEverySessionUntilTheUserStopsIt) {
  using enum AudioInputKind;
  Stack s;
  s.start_system_audio();
  for (int session = 1; session <= 2; ++session) {
    SCOPED_TRACE(session);
    s.pend_key();
    const auto inputs = s.run(s.services->start_inputs());
    ASSERT_TRUE(inputs) << inputs.error();
    EXPECT_EQ(*inputs, std::vector<AudioInputKind>{kSystem});
    ASSERT_EQ(s.transports->calls().size(), static_cast<std::size_t>(session));
    EXPECT_EQ(s.transports->calls().back().sample_rate, 16000u);
    ASSERT_TRUE(s.run(s.services->stop_inputs()));
    EXPECT_EQ(s.system_audio->stops(), session);
    EXPECT_EQ(s.system_audio->starts().size(), static_cast<std::size_t>(session));
    EXPECT_FALSE(s.run(rt::run_blocking([&s] { return s.audio->has_system_audio(); })));
  }
  EXPECT_EQ(s.microphones->created(), 0);

  // The user's stop between sessions forgets the choice.
  ASSERT_TRUE(s.run(rt::run_blocking([&s] { return s.audio->stop_system_audio(); })));
  s.pend_key();
  const auto inputs = s.run(s.services->start_inputs());
  ASSERT_TRUE(inputs) << inputs.error();
  EXPECT_EQ(*inputs, std::vector<AudioInputKind>{kMicrophone});
  EXPECT_EQ(s.system_audio->starts().size(), 2u);
  ASSERT_TRUE(s.run(s.services->stop_inputs()));
}

// A chosen capture that cannot start again fails the session's start: it
// never falls back to the microphone unasked.
TEST(AppServicesInputs, ChosenSystemAudioThatCannotResumeFailsTheStart) {
  Stack s;
  s.start_system_audio();
  ASSERT_TRUE(s.run(s.services->stop_inputs()));
  s.system_audio->set_script(
      {.start_error = SystemAudioError::source_not_found("org.example.Gone")});
  s.pend_key();

  const auto inputs = s.run(s.services->start_inputs());

  ASSERT_FALSE(inputs);
  EXPECT_EQ(inputs.error(),
            (AppError{.code = "system_audio_start_failed",
                      .source = "system_audio",
                      .message = "Source not found: org.example.Gone",
                      .recoverable = true,
                      .suggested_action = "Check system audio permissions and try again"}));
  EXPECT_EQ(s.microphones->created(), 0);
  EXPECT_TRUE(s.transports->calls().empty());
  s.expect_router_closed_and_undrained();
  EXPECT_TRUE(s.run(rt::run_blocking([&s] { return s.audio->system_audio_chosen(); })));
}

TEST(AppServicesInputs, AudioFlowsFromTheMicrophoneToTheConnection) {
  Stack s;
  s.pend_key();
  ASSERT_TRUE(s.run(s.services->start_inputs()));

  for (std::uint8_t i = 1; i <= 3; ++i) ASSERT_TRUE(s.microphones->feed(pcm(960, i)));
  auto transport = s.transports->last();
  ASSERT_TRUE(eventually([&] { return transport->audio().size() == 3; }));
  EXPECT_EQ(transport->audio(),
            (std::vector<std::vector<std::uint8_t>>{pcm(960, 1), pcm(960, 2), pcm(960, 3)}));
  ASSERT_TRUE(s.run(s.services->stop_inputs()));
}

TEST(AppServicesInputs, FailedDeclarationUndoesTheStartAndTheNextStartWorks) {
  Stack s;
  s.pend_key();
  const AppError refused{.code = "stt_connect_failed",
                         .source = "stt",
                         .message = "Connection refused",
                         .recoverable = false,
                         .suggested_action = "Reconnect the STT session"};
  s.transports->fail_with = refused;

  const auto failed = s.run(s.services->start_inputs());

  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), refused);
  EXPECT_EQ(s.microphones->stops(), 1);
  EXPECT_FALSE(s.has_microphone());
  s.expect_router_closed_and_undrained();

  s.transports->fail_with.reset();
  s.pend_key();
  const auto again = s.run(s.services->start_inputs());
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*again, std::vector<AudioInputKind>{AudioInputKind::kMicrophone});
  EXPECT_EQ(s.microphones->created(), 2);
  ASSERT_TRUE(s.microphones->feed(pcm(320, 7)));
  auto transport = s.transports->last();
  ASSERT_TRUE(eventually([&] { return transport->audio().size() == 1; }));
  ASSERT_TRUE(s.run(s.services->stop_inputs()));
}

TEST(AppServicesInputs, StopInputsRunsEveryStepAndKeepsTheFirstError) {
  struct Case {
    const char* name;
    bool started;
    std::optional<SystemAudioError> system_stop;
    std::optional<AudioError> microphone_stop;
    std::optional<AppError> error;
  };
  const std::vector<Case> cases = {
      {"nothing running", false, std::nullopt, std::nullopt, std::nullopt},
      {"microphone stop fails", true, std::nullopt, AudioError::stream_error("device busy"),
       AppError{.code = "microphone_stop_failed",
                .source = "audio",
                .message = "Stream error: device busy",
                .recoverable = true,
                .suggested_action = "Check microphone permission and audio devices"}},
      {"both stops fail", true, SystemAudioError::platform_error("stream stuck"),
       AudioError::stream_error("device busy"),
       AppError{.code = "system_audio_stop_failed",
                .source = "system_audio",
                .message = "Platform error: stream stuck",
                .recoverable = true,
                .suggested_action = "Check system audio permissions and try again"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stack s;
    s.microphones->set_script({.stop_error = c.microphone_stop});
    s.system_audio->set_script({.stop_error = c.system_stop});
    if (c.started) {
      s.pend_key();
      ASSERT_TRUE(s.run(s.services->start_inputs()));
    }
    // Started by the command during the microphone's session: the stop
    // ends both.
    const bool both = c.system_stop.has_value();
    if (both) s.start_system_audio();

    const Done r = s.run(s.services->stop_inputs());

    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.error);
    } else {
      EXPECT_TRUE(r.has_value()) << r.error();
    }
    EXPECT_EQ(s.microphones->stops(), c.started ? 1 : 0);
    EXPECT_EQ(s.system_audio->stops(), both ? 1 : 0);
    EXPECT_FALSE(s.has_microphone());
    s.expect_router_closed_and_undrained();
  }
}

// A consumer stuck behind a send that never completes holds the stop only
// for the bound, then is aborted and ends.
TEST(AppServicesInputs, ConsumerStuckInASendIsAbortedAtTheBound) {
  auto clock = std::make_shared<rt::ManualClock>();
  Stack s({.services_clock = clock});
  s.pend_key();
  ASSERT_TRUE(s.run(s.services->start_inputs()));
  auto transport = s.transports->last();
  transport->hold_audio = true;
  ASSERT_TRUE(s.microphones->feed(pcm(640, 1)));
  ASSERT_TRUE(eventually([&] { return transport->audio_held() == 1; }));

  auto stop = rt::spawn(s.runtime.executor(), s.services->stop_inputs());
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; })) << "the bounded wait began";
  EXPECT_FALSE(stop.is_finished());
  clock->advance(kConsumerWait);

  const auto stopped = s.run(stop.join());
  ASSERT_TRUE(stopped.has_value());
  EXPECT_TRUE(stopped->has_value()) << stopped->error();
  ASSERT_TRUE(eventually([&] {
    const auto sent = transport->sent();
    return std::ranges::count(sent, "audio-cancelled:640") == 1;
  })) << "the consumer ended in its send";
  EXPECT_TRUE(transport->audio().empty());
}

// A consumer left behind by inputs that were never stopped ends before the
// next start reopens the router, so one consumer drains it.
TEST(AppServicesInputs, LeftoverConsumerEndsBeforeTheNextStart) {
  Stack s;
  s.pend_key();
  ASSERT_TRUE(s.run(s.services->start_inputs()));
  auto transport = s.transports->last();
  transport->hold_audio = true;
  ASSERT_TRUE(s.microphones->feed(pcm(640, 1)));
  ASSERT_TRUE(eventually([&] { return transport->audio_held() == 1; }));
  // The microphone goes, the consumer stays.
  ASSERT_TRUE(s.run(rt::run_blocking([&s] { return s.audio->stop_microphone(); })));

  const auto restarted = s.run(s.services->start_inputs());

  ASSERT_TRUE(restarted.has_value()) << restarted.error();
  EXPECT_EQ(std::ranges::count(transport->sent(), "audio-cancelled:640"), 1)
      << "the leftover ended before the start returned";
  transport->hold_audio = false;
  transport->audio_gate.open();
  for (std::uint8_t i = 2; i <= 5; ++i) ASSERT_TRUE(s.microphones->feed(pcm(640, i)));
  ASSERT_TRUE(eventually([&] { return transport->audio().size() == 4; }));
  EXPECT_EQ(transport->audio(), (std::vector<std::vector<std::uint8_t>>{pcm(640, 2), pcm(640, 3),
                                                                        pcm(640, 4), pcm(640, 5)}));
  ASSERT_TRUE(s.run(s.services->stop_inputs()));
}

}  // namespace
}  // namespace sorvanel::app_shell

#pragma once

// Test support for the bridges: a whole application state from
// AppState::create over the loopback origin of app_state_testing.hpp and the
// loopback recognition service, and the desktop shell's headless double
// recording what the bridges emit, read back as one line per event.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_shell/app_state.hpp"
#include "app_shell/app_state_testing.hpp"
#include "app_shell/bridges.hpp"
#include "desktop/headless.hpp"
#include "fake_recognition.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "session/coordinator.hpp"
#include "stt/transport.hpp"
#include "util/json.hpp"
#include "util/wait_testing.hpp"

namespace sorvanel::app_shell::testing {

using namespace std::chrono_literals;

// Waits end on what they wait for; the limit only bounds a failing test.
inline constexpr auto kLimit = util::testing::kWaitLimit;

using util::testing::eventually;

// ---------------------------------------------------------------------------
// The application.

struct WorldOptions {
  bool credential_stored = true;
  std::optional<std::string> account_display = "Test Account";
  // The key the recognition service takes; the backend issues "temp:key-1".
  std::string accepted_key = "temp:key-1";
  std::vector<fakes::RecognitionStep> recognition = {};
  bool audio_window = true;
  std::shared_ptr<rt::Clock> coordinator_clock = rt::steady_clock();
};

struct World {
  explicit World(WorldOptions o = {})
      : options(std::move(o)), recognition(options.recognition, recognition_options(options)) {
    EXPECT_TRUE(backend.started);
    EXPECT_TRUE(recognition.start());
    if (options.credential_stored) {
      backend.add_signed_in_device(*parts.keychain, options.account_display);
    }
    std::vector<desktop::WindowSpec> windows{{.label = "overlay"}, {.label = "controls"}};
    if (options.audio_window) windows.push_back({.label = "audio"});
    app = desktop::HeadlessApp::create(std::move(windows), {});

    AppStateOptions state_options =
        parts.options({{"RTT_SERVER_URL", backend.backend_url()},
                       {"SUPABASE_FUNCTIONS_URL", backend.functions_url()},
                       {"COMPUTERNAME", "Bridge Test"}});
    state_options.recognition = std::make_shared<stt::SonioxTransportFactory>(
        recognition.url(), net::TlsTrust::system_store());
    state_options.coordinator =
        session::CoordinatorOptions{options.coordinator_clock, session::kStopTimeLimit};
    state_options.usage_clock = usage_clock;
    state_options.auth_poll_clock = auth_clock;
    state = AppState::create(runtime.executor(), std::move(state_options));
  }

  ~World() {
    // A capture stop parked in a held stop would keep the blocking pool from
    // ending.
    parts.microphones->release_stops();
  }

  static fakes::FakeRecognitionOptions recognition_options(const WorldOptions& o) {
    fakes::FakeRecognitionOptions r;
    r.accepted_key = o.accepted_key;
    return r;
  }

  template <class T>
  T run(rt::Task<T> task) {
    return runtime.block_on(std::move(task));
  }

  std::expected<SessionSnapshot, AppError> start_session() {
    return run(state->coordinator->start(SessionSettings{"en", "ko", 1500, false},
                                         EntitlementSource::account("acct-1")));
  }

  audio::testing::FakeMicrophones& microphones() { return *parts.microphones; }
  audio::testing::FakeSystemAudio& system_audio() { return *parts.system_audio; }

  WorldOptions options;
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 3, .blocking_threads = 3}};
  LoopbackBackend backend;
  fakes::FakeRecognitionService recognition;
  TestParts parts;
  std::shared_ptr<rt::ManualClock> usage_clock = std::make_shared<rt::ManualClock>();
  std::shared_ptr<rt::ManualClock> auth_clock = std::make_shared<rt::ManualClock>();
  std::shared_ptr<desktop::HeadlessApp> app;
  std::shared_ptr<AppState> state;
};

// ---------------------------------------------------------------------------
// Reading what was emitted.

// One recorded event as a line: "controls session://state error/failed",
// "controls app://error session_stop_timeout", "overlay subtitle://update",
// "controls usage://state active", "controls auth://state signed_in Ada".
inline std::string describe(const desktop::RecordedEvent& e) {
  std::string line = e.window_label + " " + e.event;
  const auto& p = e.payload;
  const auto text = [](const util::ordered_json& v) {
    return v.is_string() ? v.get<std::string>() : util::to_json_text(v);
  };
  if (e.event == "session://state") {
    line += " " + text(p.at("phase")) + "/" + text(p.at("sttConnection"));
  } else if (e.event == "stt://connection") {
    line += " " + text(p);
  } else if (e.event == "app://error") {
    line += " " + text(p.at("code"));
  } else if (e.event == "usage://state" || e.event == "usage://exhausted") {
    line += " " + text(p.at("phase"));
  } else if (e.event == "auth://state") {
    line += " " + text(p.at("status"));
    if (p.contains("accountDisplay")) line += " " + text(p.at("accountDisplay"));
  } else if (e.event == "tts://state") {
    line += " " + util::to_json_text(p);
  }
  return line;
}

inline std::vector<std::string> describe_all(const std::vector<desktop::RecordedEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(describe(e));
  return out;
}

// Whether `expected` appears in `seen` in this order, other lines allowed in
// between. An expected line matches a seen one that it begins up to a space
// ("controls tts://state" matches the line with its payload).
inline bool in_order(const std::vector<std::string>& seen,
                     const std::vector<std::string>& expected) {
  std::size_t next = 0;
  for (const auto& line : seen) {
    if (next == expected.size()) break;
    const std::string& want = expected[next];
    if (line == want || (line.starts_with(want) && line[want.size()] == ' ')) ++next;
  }
  return next == expected.size();
}

inline std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += "\n  " + l;
  return out;
}

// Waits until the recorded events hold `expected` in order.
inline ::testing::AssertionResult emitted_in_order(desktop::HeadlessApp& app,
                                                   const std::vector<std::string>& expected) {
  std::vector<std::string> seen;
  const bool found = eventually([&] {
    seen = describe_all(app.events());
    return in_order(seen, expected);
  });
  if (found) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "expected in order:" << joined(expected) << "\nemitted:" << joined(seen);
}

inline std::size_t count_of(const std::vector<std::string>& seen, std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& line : seen) n += line.starts_with(prefix);
  return n;
}

}  // namespace sorvanel::app_shell::testing

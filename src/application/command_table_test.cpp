// test-labels: concurrency
#include "application/command_table.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "application/page_commands_testing.hpp"
#include "desktop/headless.hpp"
#include "desktop/router.hpp"

namespace sorvanel::application {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::CommandRecorder;
using testing::kHangGuard;
using testing::page_call;
using testing::recording_command_handler;

const std::vector<std::string> kAllNames = {
    "start_session",
    "stop_session",
    "get_session_state",
    "get_auth_state",
    "begin_auth_login",
    "cancel_auth_login",
    "logout_device",
    "get_desktop_auth_state",
    "create_desktop_pairing",
    "cancel_desktop_pairing",
    "logout_desktop",
    "get_usage_state",
    "get_entitlements",
    "get_tts_status",
    "set_tts_route",
    "tts_stop",
    "get_overlay_state",
    "set_click_through",
    "toggle_status_ui",
    "apply_subtitle_preferences",
    "set_controls_mode",
    "get_platform_capabilities",
    "list_system_audio_sources",
    "check_system_audio_permission",
    "request_system_audio_permission",
    "start_system_audio",
    "stop_system_audio",
    "start_synthetic_capture",
    "stop_synthetic_capture",
    "register_audio_player",
    "audio_playback_completed",
    "diagnostic_log",
    "translate_mock",
};

const std::vector<std::string> kInline = {"apply_subtitle_preferences", "set_controls_mode",
                                          "get_platform_capabilities", "diagnostic_log",
                                          "translate_mock"};

// The manifest's grants: controls all but five, overlay one, audio two.
desktop::Grants manifest_grants() {
  desktop::Grants grants;
  for (const auto& name : kAllNames) {
    if (name == "get_overlay_state") {
      grants.commands.push_back({name, {"overlay"}});
    } else if (name == "register_audio_player" || name == "audio_playback_completed") {
      grants.commands.push_back({name, {"audio"}});
    } else if (name != "set_click_through" && name != "toggle_status_ui") {
      grants.commands.push_back({name, {"controls"}});
    }
  }
  grants.listeners = {"overlay", "controls", "audio"};
  return grants;
}

// A window that may call every command, for the rows the manifest keeps from
// the pages.
desktop::Grants all_grants() {
  desktop::Grants grants = manifest_grants();
  for (const auto& name : kAllNames) grants.commands.push_back({name, {"tester"}});
  return grants;
}

std::vector<desktop::WindowSpec> windows() {
  return {{.label = "overlay"}, {.label = "controls"}, {.label = "audio"}, {.label = "tester"}};
}

json channel_marker(std::uint64_t id) { return json{{desktop::kChannelMarker, id}}; }

struct Harness {
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  std::shared_ptr<CommandRecorder> bodies = std::make_shared<CommandRecorder>();
  std::shared_ptr<desktop::HeadlessApp> app;

  explicit Harness(desktop::Grants grants = manifest_grants())
      : app(desktop::HeadlessApp::create(windows(), std::move(grants))) {
    app->set_command_handler(recording_command_handler(bodies, runtime.executor()));
  }

  CommandOutcome call(std::string_view window, std::string_view command, json payload) {
    return page_call(*app, window, command, std::move(payload));
  }
};

std::string text(const json& j) { return j.dump(); }

// One table: a call from a window with a payload, and either the exact
// rejection text or the arguments the body was given.
TEST(CommandDispatcher, ArgumentsReachTheBodiesOrAreRefusedWithTheExactText) {
  struct Case {
    std::string window;
    std::string command;
    json payload;
    std::string rejection;  // empty: the body runs
    std::string body_args;  // what the body got
  };
  const json settings_object = {{"langA", "ja"}, {"maxEndpointDelayMs", 2000}};
  const json account = {{"type", "account"}, {"id", "acc-1"}};
  const Case cases[] = {
      // Optional "filter": missing or null is none, a text is a value.
      {"controls", "start_system_audio", json::object(), "",
       R"({"command":"start_system_audio","filter":null})"},
      {"controls",
       "start_system_audio",
       {{"filter", nullptr}},
       "",
       R"({"command":"start_system_audio","filter":null})"},
      {"controls",
       "start_system_audio",
       {{"filter", "a"}},
       "",
       R"({"command":"start_system_audio","filter":"a"})"},
      {"controls",
       "start_system_audio",
       {{"filter", 3}},
       "invalid args `filter` for command `start_system_audio`: invalid type: integer `3`, "
       "expected a string",
       ""},
      // "id" is read before "error".
      {"audio",
       "audio_playback_completed",
       {{"error", "x"}},
       "invalid args `id` for command `audio_playback_completed`: command "
       "audio_playback_completed missing required key id",
       ""},
      {"audio",
       "audio_playback_completed",
       {{"id", "a"}},
       "",
       R"({"command":"audio_playback_completed","id":"a","error":null})"},
      {"audio",
       "audio_playback_completed",
       {{"id", "a"}, {"error", "decode failed"}},
       "",
       R"({"command":"audio_playback_completed","id":"a","error":"decode failed"})"},
      {"audio",
       "audio_playback_completed",
       {{"id", "a"}, {"error", false}},
       "invalid args `error` for command `audio_playback_completed`: invalid type: boolean "
       "`false`, expected a string",
       ""},
      {"controls",
       "set_controls_mode",
       {{"expanded", "true"}},
       "invalid args `expanded` for command `set_controls_mode`: invalid type: string \"true\", "
       "expected a boolean",
       ""},
      {"controls",
       "set_controls_mode",
       {{"expanded", true}},
       "",
       R"({"command":"set_controls_mode","expanded":true})"},
      // "settings" before "source".
      {"controls",
       "start_session",
       {{"source", account}},
       "invalid args `settings` for command `start_session`: command start_session missing "
       "required key settings",
       ""},
      {"controls",
       "start_session",
       {{"settings", settings_object}},
       "invalid args `source` for command `start_session`: command start_session missing "
       "required key source",
       ""},
      {"controls",
       "start_session",
       {{"settings", {"en", "ko", 1500, true}}, {"source", account}},
       "",
       R"({"command":"start_session","settings":{"langA":"en","langB":"ko",)"
       R"("maxEndpointDelayMs":1500,"ttsEnabled":true},"source":{"type":"account","id":"acc-1"}})"},
      {"controls",
       "start_session",
       {{"settings", settings_object}, {"source", {{"id", "w-9"}, {"type", "wallet"}}}},
       "",
       R"({"command":"start_session","settings":{"langA":"ja","langB":null,)"
       R"("maxEndpointDelayMs":2000,"ttsEnabled":null},"source":{"type":"wallet","id":"w-9"}})"},
      // The source only in its tagged object form.
      {"controls",
       "start_session",
       {{"settings", settings_object}, {"source", {"account", "acc-1"}}},
       "invalid args `source` for command `start_session`: invalid type: sequence, expected "
       "internally tagged enum EntitlementSource",
       ""},
      {"controls",
       "start_session",
       {{"settings", "en"}, {"source", account}},
       "invalid args `settings` for command `start_session`: invalid type: string \"en\", "
       "expected struct SessionSettingsInput",
       ""},
      // "scope" is reported first when both are missing.
      {"controls", "diagnostic_log", json::object(),
       "invalid args `scope` for command `diagnostic_log`: command diagnostic_log missing "
       "required key scope",
       ""},
      {"controls",
       "diagnostic_log",
       {{"scope", "controls"}},
       "invalid args `message` for command `diagnostic_log`: command diagnostic_log missing "
       "required key message",
       ""},
      // Extra keys are ignored.
      {"controls",
       "diagnostic_log",
       {{"scope", "s"}, {"message", "m"}, {"level", "warn"}},
       "",
       R"({"command":"diagnostic_log","scope":"s","message":"m"})"},
      {"controls",
       "get_session_state",
       {{"anything", {1, 2}}},
       "",
       R"({"command":"get_session_state"})"},
      {"controls",
       "translate_mock",
       {{"request", {"Any questions so far?", "en", "ko"}}},
       "invalid args `request` for command `translate_mock`: invalid length 3, expected struct "
       "TranslationRequest with 4 elements",
       ""},
      {"controls",
       "translate_mock",
       {{"request", {"t", "en", "ko", nullptr}}},
       "",
       R"({"command":"translate_mock","request":{"text":"t","sourceLang":"en",)"
       R"("targetLang":"ko","provider":null}})"},
      {"controls",
       "translate_mock",
       {{"request", {{"text", "t"}, {"sourceLang", "en"}}}},
       "invalid args `request` for command `translate_mock`: missing field `targetLang`",
       ""},
      // A payload that is not an object has no keys.
      {"controls",
       "diagnostic_log",
       {"controls", "mount started"},
       "invalid args `scope` for command `diagnostic_log`: command diagnostic_log missing "
       "required key scope",
       ""},
      {"controls", "get_session_state", {1, 2}, "", R"({"command":"get_session_state"})"},
      {"controls",
       "set_tts_route",
       {{"lang", "ko"}, {"route", "loud"}},
       "invalid args `route` for command `set_tts_route`: unknown variant `loud`, expected one "
       "of `mute`, `speaker`, `earphone`",
       ""},
      {"controls",
       "set_tts_route",
       {{"route", "mute"}},
       "invalid args `lang` for command `set_tts_route`: command set_tts_route missing required "
       "key lang",
       ""},
      {"controls",
       "apply_subtitle_preferences",
       {{"preferences", {{"layout", "translation"}, {"fontSize", -1}, {"visibleLines", 2}}}},
       "invalid args `preferences` for command `apply_subtitle_preferences`: invalid value: "
       "integer `-1`, expected u32",
       ""},
      {"controls",
       "apply_subtitle_preferences",
       {{"preferences", {"original-translation", 32, 4, true}}},
       "",
       R"({"command":"apply_subtitle_preferences","preferences":{"layout":"original-translation",)"
       R"("fontSize":32,"visibleLines":4,"reset":true}})"},
      // The channel comes through the shell's channel markers only.
      {"audio",
       "register_audio_player",
       {{"channel", "__CHANNEL__:1"}},
       "invalid args `channel` for command `register_audio_player`: invalid type: string "
       "\"__CHANNEL__:1\", expected a channel",
       ""},
      {"audio", "register_audio_player", json::object(),
       "invalid args `channel` for command `register_audio_player`: command "
       "register_audio_player missing required key channel",
       ""},
      // The grants come first.
      {"controls",
       "set_click_through",
       {{"enabled", true}},
       "Command set_click_through not allowed by ACL",
       ""},
      {"overlay",
       "diagnostic_log",
       {{"scope", "frontend"}, {"message", "m"}},
       "Command diagnostic_log not allowed by ACL",
       ""},
      {"audio",
       "diagnostic_log",
       {{"scope", "frontend"}, {"message", "m"}},
       "Command diagnostic_log not allowed by ACL",
       ""},
      {"controls", "get_session_state ", json::object(),
       "Command get_session_state  not allowed by ACL", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window + " " + c.command + " " + c.payload.dump());
    Harness h;
    const CommandOutcome outcome = h.call(c.window, c.command, c.payload);
    if (!c.rejection.empty()) {
      EXPECT_FALSE(outcome.resolved);
      EXPECT_EQ(outcome.json_text, text(json(c.rejection)));
      EXPECT_TRUE(h.bodies->calls().empty());
    } else {
      EXPECT_TRUE(outcome.resolved) << outcome.json_text;
      EXPECT_EQ(outcome.json_text, text(json{{"answeredBy", c.command}}));
      EXPECT_EQ(h.bodies->call_texts(), std::vector<std::string>{c.body_args});
    }
  }
}

TEST(CommandDispatcher, ChannelArgumentIsTheNativeEndOfThePagesChannel) {
  Harness h;
  const CommandOutcome outcome =
      h.call("audio", "register_audio_player", {{"channel", channel_marker(41)}});
  ASSERT_TRUE(outcome.resolved) << outcome.json_text;
  auto native = h.app->channel(41);
  ASSERT_TRUE(native);
  EXPECT_EQ(h.bodies->call_texts(),
            std::vector<std::string>{R"({"command":"register_audio_player","channel":)" +
                                     std::to_string(native->id()) + "}"});
}

TEST(CommandDispatcher, EveryNameReachesItsBody) {
  const std::map<std::string, json> payloads = {
      {"start_session",
       {{"settings", json::object()}, {"source", {{"type", "account"}, {"id", "a"}}}}},
      {"set_tts_route", {{"lang", "ko"}, {"route", "speaker"}}},
      {"set_click_through", {{"enabled", false}}},
      {"apply_subtitle_preferences", {{"preferences", {"translation", 24, 2, false}}}},
      {"set_controls_mode", {{"expanded", false}}},
      {"register_audio_player", {{"channel", channel_marker(1)}}},
      {"audio_playback_completed", {{"id", "tts_1"}}},
      {"diagnostic_log", {{"scope", "s"}, {"message", "m"}}},
      {"translate_mock",
       {{"request", {{"text", "t"}, {"sourceLang", "en"}, {"targetLang", "ko"}}}}},
  };
  Harness h(all_grants());
  for (const auto& name : kAllNames) {
    SCOPED_TRACE(name);
    const auto it = payloads.find(name);
    const CommandOutcome outcome =
        h.call("tester", name, it == payloads.end() ? json::object() : it->second);
    EXPECT_TRUE(outcome.resolved);
    EXPECT_EQ(outcome.json_text, text(json{{"answeredBy", name}}));
    ASSERT_FALSE(h.bodies->calls().empty());
    EXPECT_EQ(h.bodies->calls().back().args["command"], name);
  }
  EXPECT_EQ(h.bodies->calls().size(), kAllNames.size());
}

TEST(CommandDispatcher, NamesMatchExactlyAndNothingElse) {
  for (const auto& name : kAllNames) {
    const auto command = match_command(name);
    ASSERT_TRUE(command) << name;
    EXPECT_EQ(command->name, name);
    const bool is_inline = std::find(kInline.begin(), kInline.end(), name) != kInline.end();
    EXPECT_EQ(command->answered == Answered::kInline, is_inline) << name;
  }
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  auto bodies = std::make_shared<CommandRecorder>();
  const CommandHandler dispatcher = recording_command_handler(bodies, runtime.executor());
  for (const std::string name : {"Get_session_state", "get_session_state ", "", "get_session_statf",
                                 "get_session_stat", "tts_stoq", "stop_sessions"}) {
    SCOPED_TRACE("[" + name + "]");
    Invocation call;
    call.command = name;
    call.resolver = Resolver([](CommandOutcome) {});
    EXPECT_FALSE(dispatcher(call));
    // Left to the shell, which answers "not found".
    EXPECT_TRUE(call.resolver.pending());
  }
  EXPECT_FALSE(match_command(std::string_view("stop_session\0", 13)));
  EXPECT_TRUE(bodies->calls().empty());
}

// Answers and where they come from, seen from the dispatcher's caller.
struct Answered {
  std::promise<void> done;
  std::optional<CommandOutcome> outcome;
  std::thread::id thread;
  bool on_runtime = false;
};

Invocation direct_call(std::string command, json payload, Answered& answered) {
  Invocation call;
  call.window_label = "controls";
  call.command = std::move(command);
  call.payload = std::move(payload);
  call.resolver = Resolver([&answered](CommandOutcome outcome) {
    answered.outcome = std::move(outcome);
    answered.thread = std::this_thread::get_id();
    answered.on_runtime = rt::Runtime::current() != nullptr;
    answered.done.set_value();
  });
  return call;
}

TEST(CommandDispatcher, InlineCommandIsAnsweredBeforeTheHandlerReturnsOnItsThread) {
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  auto bodies = std::make_shared<CommandRecorder>();
  const CommandHandler dispatcher = recording_command_handler(bodies, runtime.executor());
  for (const auto& [name, payload] : std::vector<std::pair<std::string, json>>{
           {"get_platform_capabilities", json::object()}, {"set_controls_mode", json::object()}}) {
    SCOPED_TRACE(name);
    Answered answered;
    Invocation call = direct_call(name, payload, answered);
    EXPECT_TRUE(dispatcher(call));
    // Answered already (a body's reply or an argument error), here.
    ASSERT_TRUE(answered.outcome.has_value());
    EXPECT_EQ(answered.thread, std::this_thread::get_id());
  }
  ASSERT_EQ(bodies->calls().size(), 1u);
  EXPECT_EQ(bodies->calls()[0].thread, std::this_thread::get_id());
}

TEST(CommandDispatcher, TaskCommandReturnsFirstAndIsAnsweredFromTheRuntime) {
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  auto bodies = std::make_shared<CommandRecorder>();
  bodies->gate("get_session_state");
  bodies->answer("get_session_state", util::ordered_json(SessionSnapshot{}));
  const CommandHandler dispatcher = recording_command_handler(bodies, runtime.executor());

  Answered answered;
  auto finished = answered.done.get_future();
  Invocation call = direct_call("get_session_state", json::object(), answered);
  EXPECT_TRUE(dispatcher(call));
  // The task took the call over.
  EXPECT_FALSE(call.resolver.pending());
  ASSERT_TRUE(bodies->wait_for_held(1, kHangGuard));
  EXPECT_FALSE(answered.outcome.has_value());

  bodies->release("get_session_state");
  ASSERT_EQ(finished.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_NE(answered.thread, std::this_thread::get_id());
  EXPECT_TRUE(answered.on_runtime);
  // The record's keys in declared order, not sorted.
  EXPECT_EQ(answered.outcome->json_text,
            R"({"phase":"idle","langA":"en","langB":"ko","maxEndpointDelayMs":1500,)"
            R"("ttsEnabled":false,"activeInputs":[],"sttConnection":"disconnected"})");
}

TEST(CommandDispatcher, ArgumentErrorOfATaskCommandIsAnsweredFromTheRuntime) {
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  auto bodies = std::make_shared<CommandRecorder>();
  const CommandHandler dispatcher = recording_command_handler(bodies, runtime.executor());
  Answered answered;
  auto finished = answered.done.get_future();
  Invocation call = direct_call("set_click_through", {{"enabled", 1}}, answered);
  EXPECT_TRUE(dispatcher(call));
  ASSERT_EQ(finished.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_TRUE(answered.on_runtime);
  EXPECT_EQ(answered.outcome->json_text,
            text(json("invalid args `enabled` for command `set_click_through`: invalid type: "
                      "integer `1`, expected a boolean")));
  EXPECT_TRUE(bodies->calls().empty());
}

TEST(CommandDispatcher, TwoCallsOfOneCommandOverlap) {
  Harness h;
  h.bodies->gate("stop_session");
  auto first = h.app->invoke("controls", "stop_session");
  auto second = h.app->invoke("controls", "stop_session");
  // Both bodies are entered while neither has finished: the dispatcher
  // imposes no order of its own.
  ASSERT_TRUE(h.bodies->wait_for_held(2, kHangGuard));
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);
  h.bodies->release("stop_session");
  ASSERT_EQ(first.wait_for(kHangGuard), std::future_status::ready);
  ASSERT_EQ(second.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_TRUE(first.get().resolved);
  EXPECT_TRUE(second.get().resolved);
}

TEST(CommandDispatcher, BodyResultsAndErrorsTravelAsTheyShould) {
  Harness h;
  const AppError failed{.code = "session_stop_timeout",
                        .source = "session",
                        .message = "Stopping took too long",
                        .recoverable = true,
                        .suggested_action = "Try again"};
  h.bodies->answer("stop_session", std::unexpected(failed));
  h.bodies->answer("tts_stop", util::ordered_json(nullptr));
  h.bodies->answer("set_controls_mode",
                   std::unexpected(AppError{.code = "controls_window_missing",
                                            .source = "window",
                                            .message = "Controls window is unavailable",
                                            .recoverable = true,
                                            .suggested_action = "Restart the application"}));

  const auto stopped = h.call("controls", "stop_session", json::object());
  EXPECT_FALSE(stopped.resolved);
  // A body's error is its object, keys sorted.
  EXPECT_EQ(stopped.json_text,
            R"({"code":"session_stop_timeout","message":"Stopping took too long",)"
            R"("recoverable":true,"source":"session","suggestedAction":"Try again"})");

  const auto cleared = h.call("controls", "tts_stop", json::object());
  EXPECT_TRUE(cleared.resolved);
  EXPECT_EQ(cleared.json_text, "null");

  const auto moved = h.call("controls", "set_controls_mode", {{"expanded", false}});
  EXPECT_FALSE(moved.resolved);
  EXPECT_EQ(moved.json_text,
            R"({"code":"controls_window_missing","message":"Controls window is unavailable",)"
            R"("recoverable":true,"source":"window","suggestedAction":"Restart the application"})");
}

}  // namespace
}  // namespace sorvanel::application

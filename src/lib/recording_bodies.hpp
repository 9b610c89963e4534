#pragma once

// Test double of the command bodies: records what each body was given, in
// the order the bodies were entered, answers with a scripted reply, and can
// hold the calls of a command at a gate.

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/command_bodies.hpp"
#include "runtime/watch.hpp"

namespace sorvanel::lib::testing {

class RecordingBodies final : public CommandBodies {
 public:
  struct Call {
    util::ordered_json args;  // {"command": name, then each argument by its key}
    std::thread::id thread;
  };

  // Every later call of `command` answers `reply`; by default a body answers
  // {"answeredBy": name}.
  void answer(const std::string& command, Reply reply) {
    std::lock_guard lock(mu_);
    replies_.insert_or_assign(command, std::move(reply));
  }

  // Calls of `command` wait at their start until `release(command)`.
  void gate(const std::string& command) {
    std::lock_guard lock(mu_);
    gates_.emplace(command, std::make_shared<rt::Watch<bool>>(false));
  }
  void release(const std::string& command) {
    std::shared_ptr<rt::Watch<bool>> gate;
    {
      std::lock_guard lock(mu_);
      gate = gates_.at(command);
    }
    gate->send(true);
  }
  // Waits until `count` calls are held at gates; false when `limit` passed.
  bool wait_for_held(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return held_ >= count; });
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The arguments of each call as compact text.
  std::vector<std::string> call_texts() const {
    std::vector<std::string> out;
    for (const auto& c : calls()) out.push_back(c.args.dump());
    return out;
  }

  AsyncReply start_session(SessionSettingsInput settings, EntitlementSource source) override {
    return task("start_session", {{"settings", settings_json(settings)}, {"source", source}});
  }
  AsyncReply stop_session() override { return task("stop_session"); }
  AsyncReply get_session_state() override { return task("get_session_state"); }
  AsyncReply get_auth_state() override { return task("get_auth_state"); }
  AsyncReply begin_auth_login() override { return task("begin_auth_login"); }
  AsyncReply cancel_auth_login() override { return task("cancel_auth_login"); }
  AsyncReply logout_device() override { return task("logout_device"); }
  AsyncReply get_desktop_auth_state() override { return task("get_desktop_auth_state"); }
  AsyncReply create_desktop_pairing() override { return task("create_desktop_pairing"); }
  AsyncReply cancel_desktop_pairing() override { return task("cancel_desktop_pairing"); }
  AsyncReply logout_desktop() override { return task("logout_desktop"); }
  AsyncReply get_usage_state() override { return task("get_usage_state"); }
  AsyncReply get_entitlements() override { return task("get_entitlements"); }
  AsyncReply get_tts_status() override { return task("get_tts_status"); }
  AsyncReply set_tts_route(std::string lang, TtsOutputRoute route) override {
    return task("set_tts_route", {{"lang", lang}, {"route", route}});
  }
  AsyncReply tts_stop() override { return task("tts_stop"); }
  AsyncReply get_overlay_state() override { return task("get_overlay_state"); }
  AsyncReply set_click_through(bool enabled) override {
    return task("set_click_through", {{"enabled", enabled}});
  }
  AsyncReply toggle_status_ui() override { return task("toggle_status_ui"); }
  Reply apply_subtitle_preferences(SubtitlePreferences preferences) override {
    return now("apply_subtitle_preferences", {{"preferences", preferences}});
  }
  Reply set_controls_mode(bool expanded) override {
    return now("set_controls_mode", {{"expanded", expanded}});
  }
  Reply get_platform_capabilities() override { return now("get_platform_capabilities"); }
  AsyncReply list_system_audio_sources() override { return task("list_system_audio_sources"); }
  AsyncReply check_system_audio_permission() override {
    return task("check_system_audio_permission");
  }
  AsyncReply request_system_audio_permission() override {
    return task("request_system_audio_permission");
  }
  AsyncReply start_system_audio(std::optional<std::string> filter) override {
    return task("start_system_audio", {{"filter", optional_json(filter)}});
  }
  AsyncReply stop_system_audio() override { return task("stop_system_audio"); }
  AsyncReply start_synthetic_capture() override { return task("start_synthetic_capture"); }
  AsyncReply stop_synthetic_capture() override { return task("stop_synthetic_capture"); }
  AsyncReply register_audio_player(StreamChannelPtr channel) override {
    return task("register_audio_player",
                {{"channel", channel ? util::ordered_json(channel->id()) : nullptr}});
  }
  AsyncReply audio_playback_completed(std::string id, std::optional<std::string> error) override {
    return task("audio_playback_completed", {{"id", id}, {"error", optional_json(error)}});
  }
  Reply diagnostic_log(std::string scope, std::string message) override {
    return now("diagnostic_log", {{"scope", scope}, {"message", message}});
  }
  Reply translate_mock(TranslationRequest request) override {
    return now("translate_mock", {{"request",
                                   {{"text", request.text},
                                    {"sourceLang", request.source_lang},
                                    {"targetLang", request.target_lang},
                                    {"provider", optional_json(request.provider)}}}});
  }

 private:
  static util::ordered_json optional_json(const std::optional<std::string>& v) {
    return v ? util::ordered_json(*v) : util::ordered_json(nullptr);
  }
  static util::ordered_json settings_json(const SessionSettingsInput& s) {
    util::ordered_json j = util::ordered_json::object();
    j["langA"] = optional_json(s.lang_a);
    j["langB"] = optional_json(s.lang_b);
    j["maxEndpointDelayMs"] = s.max_endpoint_delay_ms ? util::ordered_json(*s.max_endpoint_delay_ms)
                                                      : util::ordered_json(nullptr);
    j["ttsEnabled"] =
        s.tts_enabled ? util::ordered_json(*s.tts_enabled) : util::ordered_json(nullptr);
    return j;
  }

  Reply record(const std::string& command, util::ordered_json args) {
    util::ordered_json entry = {{"command", command}};
    for (auto& [key, value] : args.items()) entry[key] = value;
    std::lock_guard lock(mu_);
    calls_.push_back({std::move(entry), std::this_thread::get_id()});
    if (auto it = replies_.find(command); it != replies_.end()) return it->second;
    return util::ordered_json{{"answeredBy", command}};
  }

  Reply now(const std::string& command, util::ordered_json args = util::ordered_json::object()) {
    return record(command, std::move(args));
  }

  AsyncReply task(std::string command, util::ordered_json args = util::ordered_json::object()) {
    Reply reply = record(command, std::move(args));
    std::shared_ptr<rt::Watch<bool>> gate;
    {
      std::lock_guard lock(mu_);
      if (auto it = gates_.find(command); it != gates_.end()) gate = it->second;
    }
    if (gate) {
      auto open = gate->subscribe();
      {
        std::lock_guard lock(mu_);
        ++held_;
      }
      changed_.notify_all();
      while (!open.borrow()) {
        if (!co_await open.changed()) break;
      }
    }
    co_return reply;
  }

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, Reply> replies_;
  std::map<std::string, std::shared_ptr<rt::Watch<bool>>> gates_;
  std::vector<Call> calls_;
  std::size_t held_ = 0;
};

}  // namespace sorvanel::lib::testing

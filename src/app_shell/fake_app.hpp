#pragma once

// Test support: the desktop shell's headless double with failures it cannot
// script by itself: one kind of window request of one window (say show after
// a successful position and size), and emissions. Everything else is the
// double's. Also a task loop that runs the tasks of a test to their end, and
// the overlay flags' fixture over both.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app_handle.hpp"
#include "app_shell/overlay_state.hpp"
#include "contracts.hpp"
#include "desktop/headless.hpp"
#include "runtime/runtime.hpp"

namespace sorvanel::app_shell::testing {

class FakeApp final : public AppHandle, public std::enable_shared_from_this<FakeApp> {
 public:
  explicit FakeApp(std::shared_ptr<desktop::HeadlessApp> inner) : inner_(std::move(inner)) {}

  static std::shared_ptr<FakeApp> with_windows(std::vector<std::string> labels) {
    std::vector<desktop::WindowSpec> specs;
    for (auto& label : labels) specs.push_back({.label = std::move(label)});
    return std::make_shared<FakeApp>(desktop::HeadlessApp::create(std::move(specs), {}));
  }

  desktop::HeadlessApp& double_app() { return *inner_; }
  const std::shared_ptr<desktop::HeadlessApp>& double_ptr() { return inner_; }

  // Requests `action` ("show", "hide", "focus", "position", "size",
  // "ignore_cursor") of window `label` fail with `error` from now on.
  void fail(const std::string& label, const std::string& action, std::string error) {
    std::lock_guard lock(mu_);
    failures_[{label, action}] = std::move(error);
  }
  void fail_emits(std::string error) {
    std::lock_guard lock(mu_);
    emit_failure_ = std::move(error);
  }

  std::optional<std::string> failure(const std::string& label, const std::string& action) const {
    std::lock_guard lock(mu_);
    auto it = failures_.find({label, action});
    if (it == failures_.end()) return std::nullopt;
    return it->second;
  }

  // --- AppHandle
  std::expected<void, std::string> emit(std::string_view window_label, std::string_view event_name,
                                        const nlohmann::ordered_json& payload) override {
    {
      std::lock_guard lock(mu_);
      if (emit_failure_) return std::unexpected(*emit_failure_);
    }
    return inner_->emit(window_label, event_name, payload);
  }
  WindowHandlePtr window(std::string_view label) override;
  std::vector<std::string> webview_labels() override { return inner_->webview_labels(); }
  std::expected<void, std::string> request_exit(int code) override {
    return inner_->request_exit(code);
  }
  std::expected<void, std::string> post(std::function<void()> job) override {
    return inner_->post(std::move(job));
  }
  bool on_main_thread() const override { return inner_->on_main_thread(); }
  std::expected<void, std::string> create_tray(const TraySpec& spec,
                                               TrayMenuHandler on_menu) override {
    return inner_->create_tray(spec, std::move(on_menu));
  }
  std::expected<void, std::string> register_shortcut(std::string_view accelerator,
                                                     ShortcutHandler on_event) override {
    return inner_->register_shortcut(accelerator, std::move(on_event));
  }

 private:
  std::shared_ptr<desktop::HeadlessApp> inner_;
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> failures_;
  std::optional<std::string> emit_failure_;
};

class FakeWindow final : public WindowHandle {
 public:
  FakeWindow(std::shared_ptr<FakeApp> app, WindowHandlePtr inner)
      : app_(std::move(app)), inner_(std::move(inner)) {}

  const std::string& label() const override { return inner_->label(); }
  std::expected<void, std::string> show() override {
    return request("show", [&] { return inner_->show(); });
  }
  std::expected<void, std::string> hide() override {
    return request("hide", [&] { return inner_->hide(); });
  }
  std::expected<void, std::string> focus() override {
    return request("focus", [&] { return inner_->focus(); });
  }
  std::expected<void, std::string> reload() override { return inner_->reload(); }
  std::expected<void, std::string> set_ignore_cursor_events(bool ignore) override {
    return request("ignore_cursor", [&] { return inner_->set_ignore_cursor_events(ignore); });
  }
  std::expected<double, std::string> scale_factor() override { return inner_->scale_factor(); }
  std::expected<PhysicalPosition, std::string> outer_position() override {
    return inner_->outer_position();
  }
  std::expected<PhysicalSize, std::string> outer_size() override { return inner_->outer_size(); }
  std::expected<bool, std::string> is_visible() override { return inner_->is_visible(); }

  std::expected<std::optional<MonitorInfo>, WindowSystemError> current_monitor() override {
    return inner_->current_monitor();
  }
  std::optional<ScreenFrames> screen_frames() override { return inner_->screen_frames(); }
  std::expected<void, WindowSystemError> set_position(std::int32_t x, std::int32_t y) override {
    if (auto e = app_->failure(label(), "position")) return std::unexpected(WindowSystemError{*e});
    return inner_->set_position(x, y);
  }
  std::expected<void, WindowSystemError> set_size(std::uint32_t w, std::uint32_t h) override {
    if (auto e = app_->failure(label(), "size")) return std::unexpected(WindowSystemError{*e});
    return inner_->set_size(w, h);
  }
  bool is_main_thread() const override { return inner_->is_main_thread(); }
  bool post_to_main(std::function<void()> job) override {
    return inner_->post_to_main(std::move(job));
  }

 private:
  // The scripted failure of `action`, else the double's own answer.
  template <class F>
  std::expected<void, std::string> request(const std::string& action, F f) {
    if (auto error = app_->failure(label(), action)) return std::unexpected(*error);
    return f();
  }

  std::shared_ptr<FakeApp> app_;
  WindowHandlePtr inner_;
};

inline WindowHandlePtr FakeApp::window(std::string_view label) {
  auto inner = inner_->window(label);
  if (!inner) return nullptr;
  return std::make_shared<FakeWindow>(shared_from_this(), inner);
}

// Runs the tasks a test starts (directly, or through triggers that spawn on
// `executor()`) until every one of them has ended, blocking work included.
struct TaskLoop {
  boost::asio::io_context ctx{1};
  rt::Executor executor() { return ctx.get_executor(); }
  void run_all() {
    ctx.restart();
    ctx.run();
  }
  template <class T>
  T run(rt::Task<T> task) {
    auto result = boost::asio::co_spawn(ctx, std::move(task), boost::asio::use_future);
    run_all();
    return result.get();
  }
};

// What the double recorded after a mark: each test step looks only at what
// it caused.
struct Recorded {
  std::shared_ptr<FakeApp> app;
  std::size_t requests_seen = 0;
  std::size_t events_seen = 0;

  std::vector<std::string> new_requests() {
    std::vector<std::string> out;
    const auto all = app->double_app().window_requests();
    for (std::size_t i = requests_seen; i < all.size(); ++i) {
      const auto& r = all[i];
      out.push_back(r.window_label + " " + r.action +
                    (r.value.is_null() ? "" : " " + r.value.dump()));
    }
    requests_seen = all.size();
    return out;
  }
  std::vector<std::string> new_events() {
    std::vector<std::string> out;
    const auto all = app->double_app().events();
    for (std::size_t i = events_seen; i < all.size(); ++i) {
      out.push_back(all[i].window_label + " " + all[i].event + " " + all[i].payload.dump());
    }
    events_seen = all.size();
    return out;
  }
};

// "overlay://state" as both windows receive it, in order.
inline std::vector<std::string> overlay_events(bool click_through, bool visible) {
  const std::string payload =
      json_text(OverlayState{.click_through = click_through, .status_ui_visible = visible});
  return {"overlay overlay://state " + payload, "controls overlay://state " + payload};
}

// The controls window laid out on the double's 1920x1080 monitor without
// native frames, whose estimated work area is 1920 x 992: as the compact bar
// at 600, 908, and expanded over the work area.
inline const std::vector<std::string> kCompactBar = {"controls position [600,908]",
                                                     "controls size [720,72]", "controls show"};
inline const std::vector<std::string> kExpanded = {
    "controls position [0,0]", "controls size [1920,980]", "controls show", "controls focus"};

// The overlay flags as every launch starts.
inline const OverlayState kLaunchOverlay{.click_through = true, .status_ui_visible = true};

// The overlay flags beside a double with the given windows, and what it
// recorded; tests add the calls they drive.
struct OverlayFixture {
  TaskLoop loop;
  GuardedOverlayState overlay;
  Recorded seen;

  explicit OverlayFixture(std::vector<std::string> windows = {"overlay", "controls", "audio"}) {
    seen.app = FakeApp::with_windows(std::move(windows));
  }
  FakeApp& app() { return *seen.app; }
  OverlayState stored() { return loop.run(overlay.snapshot()); }
};

}  // namespace sorvanel::app_shell::testing

#pragma once

// A stand-in for the desktop shell without a display: the same AppHandle and
// EventEmitter, the same grant checks and refusals for page calls, and a
// record of everything done through it (events, window requests, channel
// messages, tray and shortcut registrations, exit requests). Its "main
// thread" is a thread of its own that runs posted jobs in order.
//
// Unlike the GTK shell, window requests and emissions are recorded at once on
// the calling thread, so a test sees them in the order the code made them.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "app_handle.hpp"
#include "desktop/config.hpp"
#include "desktop/exit.hpp"
#include "desktop/router.hpp"
#include "ipc.hpp"

namespace sorvanel::desktop {

struct RecordedEvent {
  std::string window_label;
  std::string event;
  nlohmann::ordered_json payload;
  friend bool operator==(const RecordedEvent&, const RecordedEvent&) = default;
};

struct WindowRequest {
  std::string window_label;
  std::string action;    // show, hide, focus, reload, ignore_cursor, position, size
  nlohmann::json value;  // the argument, null when there is none
  friend bool operator==(const WindowRequest&, const WindowRequest&) = default;
};

// A page's channel as the double records it.
class RecordingChannel final : public StreamChannel {
 public:
  explicit RecordingChannel(std::uint64_t id) : id_(id) {}
  std::uint64_t id() const override { return id_; }
  std::expected<void, std::string> send(std::string json_text) override;
  std::expected<void, std::string> close() override;

  std::vector<std::string> messages() const;
  bool closed() const;
  // As if the page were reloaded: later sends fail.
  void unload();

 private:
  std::uint64_t id_;
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
  bool closed_ = false;
  bool unloaded_ = false;
};

class HeadlessApp final : public AppHandle, public std::enable_shared_from_this<HeadlessApp> {
 public:
  static std::shared_ptr<HeadlessApp> create(std::vector<WindowSpec> windows, Grants grants);
  ~HeadlessApp() override;

  // Set the hooks before the first page call (GTK: before run); they are
  // read without a lock afterwards.
  void set_command_handler(CommandHandler handler);
  void set_exit_hook(ExitHook hook);

  // --- AppHandle
  std::expected<void, std::string> emit(std::string_view window_label, std::string_view event_name,
                                        const nlohmann::ordered_json& payload) override;
  WindowHandlePtr window(std::string_view label) override;
  std::vector<std::string> webview_labels() override;
  std::expected<void, std::string> request_exit(int code) override;
  std::expected<void, std::string> post(std::function<void()> job) override;
  bool on_main_thread() const override;
  std::expected<void, std::string> create_tray(const TraySpec& spec,
                                               TrayMenuHandler on_menu) override;
  std::expected<void, std::string> register_shortcut(std::string_view accelerator,
                                                     ShortcutHandler on_event) override;

  // --- Driving it as a page, a person or the system would
  // A page call from the window `label`, delivered on the main thread. Channel
  // markers in the payload become recording channels (see `channel`).
  std::future<CommandOutcome> invoke(std::string_view label, std::string_view command,
                                     nlohmann::json payload = nlohmann::json::object());
  // A listen request from the window: its grant decides.
  std::expected<void, std::string> listen(std::string_view label) const;
  // The recording channel made for the page-side id `page_id`, or null.
  std::shared_ptr<RecordingChannel> channel(std::uint64_t page_id) const;
  // Chooses a tray entry / presses a shortcut (on the main thread, waited for).
  bool choose_tray_entry(std::string_view id);
  bool press_shortcut(std::string_view accelerator, ShortcutState state = ShortcutState::kPressed);
  std::expected<void, std::string> request_exit(int code, ExitSource source);
  // Waits until every job posted so far has run.
  void drain();
  // The exit code once an exit request passed the hook; waits up to `limit`.
  std::optional<int> wait_for_exit(std::chrono::milliseconds limit);

  // --- Shaping the world
  void set_scale_factor(std::string_view label, std::expected<double, std::string> scale);
  // The monitor that holds the window (1920x1080 at the origin, scale 1, by
  // default) and its screen frames (none by default: the estimate applies).
  void set_monitor(std::string_view label,
                   std::expected<std::optional<MonitorInfo>, WindowSystemError> monitor);
  void set_frames(std::string_view label, std::optional<ScreenFrames> frames);
  // How many times the native frames were read off the main thread (a fault).
  int off_main_thread_reads() const { return off_main_reads_.load(); }
  void note_off_main_thread_read() { ++off_main_reads_; }
  // Requests of this window fail as if they could not be handed over.
  void fail_requests(std::string_view label, std::optional<std::string> error);
  void refuse_shortcut(std::string_view accelerator);
  void refuse_tray(std::optional<std::string> error);

  // --- What happened
  std::vector<RecordedEvent> events() const;
  std::vector<WindowRequest> window_requests() const;
  std::optional<TraySpec> tray() const;
  std::vector<std::string> shortcuts() const;
  std::vector<int> exit_requests() const;

  struct WindowState {
    WindowSpec spec;
    bool visible = false;
    bool ignore_cursor = false;
    PhysicalPosition position;
    PhysicalSize size;
    std::expected<double, std::string> scale{1.0};
    std::expected<std::optional<MonitorInfo>, WindowSystemError> monitor{
        MonitorInfo{0, 0, 1920, 1080, 1.0}};
    std::optional<ScreenFrames> frames;
    std::optional<std::string> failure;
    std::vector<std::shared_ptr<RecordingChannel>> channels;
  };
  WindowState window_state(std::string_view label) const;

  // Used by the window handles.
  std::expected<void, std::string> window_request(const std::string& label, std::string action,
                                                  nlohmann::json value);
  template <class F>
  auto read_window(const std::string& label, F f) {
    std::lock_guard lock(mutex_);
    return f(windows_.at(label));
  }

 private:
  HeadlessApp(std::vector<WindowSpec> windows, Grants grants);
  struct Loop {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::function<void()>> queue;
    bool stopping = false;
    bool ended = false;
  };
  static void run_loop(Loop& loop);
  void handle_exit(ExitRequest request);

  CommandRouter router_;
  std::vector<std::string> order_;

  mutable std::mutex mutex_;
  std::map<std::string, WindowState, std::less<>> windows_;
  std::vector<RecordedEvent> events_;
  std::vector<WindowRequest> requests_;
  std::map<std::uint64_t, std::shared_ptr<RecordingChannel>> channels_;
  std::optional<TraySpec> tray_;
  TrayMenuHandler tray_handler_;
  std::optional<std::string> tray_refusal_;
  std::vector<std::pair<std::string, ShortcutHandler>> shortcuts_;
  std::vector<std::string> refused_shortcuts_;
  ExitHook exit_hook_;
  std::vector<int> exit_requests_;
  std::optional<int> exit_code_;
  std::condition_variable exit_cv_;
  std::uint64_t next_channel_id_ = 1;
  std::atomic<int> off_main_reads_{0};

  std::shared_ptr<Loop> loop_ = std::make_shared<Loop>();
  std::thread main_;
};

}  // namespace sorvanel::desktop

/*
 * Keeps the state of a set of windows in memory and runs posted jobs one after another on a thread
 * that plays the main thread. Window requests and events are recorded directly on the caller's
 * thread, while page calls, tray choices, shortcut presses and exit requests go through the job
 * queue. One lock guards the records and window states, another the queue and its end flags; no
 * method holds both at once, and handlers and hooks are called with neither held, so they can call
 * back into the app. Once an exit request passes the hook, new posts, events and window requests
 * are refused.
 */
#include "desktop/headless.hpp"

#include <algorithm>

#include "desktop/accelerator.hpp"

namespace sorvanel::desktop {

namespace {
// Shared by post, emit and window_request, so that each of them refuses with the same text after
// the end.
constexpr std::string_view kLoopEnded = "the window event loop is not running";
}

// ---------------------------------------------------------------------------
// RecordingChannel

std::expected<void, std::string> RecordingChannel::send(std::string json_text) {
  // The text is checked before anything is recorded, so a refused message leaves no trace in
  // messages().
  if (auto carried = check_page_text(json_text, "the channel message"); !carried) return carried;
  std::lock_guard lock(mutex_);
  if (unloaded_) return std::unexpected("the page of this channel was unloaded");
  messages_.push_back(std::move(json_text));
  return {};
}

// Closing after an unload is an error and leaves closed() as it was, so a test can tell a channel
// that was closed from one whose page went away.
std::expected<void, std::string> RecordingChannel::close() {
  std::lock_guard lock(mutex_);
  if (unloaded_) return std::unexpected("the page of this channel was unloaded");
  closed_ = true;
  return {};
}

std::vector<std::string> RecordingChannel::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

bool RecordingChannel::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

// There is no way back from this state. Messages recorded before it stay readable.
void RecordingChannel::unload() {
  std::lock_guard lock(mutex_);
  unloaded_ = true;
}

// ---------------------------------------------------------------------------
// Window handles

namespace {

// Holds no window state of its own, only the label and a share of the app; each read and request
// goes to the app's entry for that label. Because of that share a handle keeps the whole app
// alive, and dropping the last handle can destroy it.
class HeadlessWindow final : public WindowHandle {
 public:
  HeadlessWindow(std::shared_ptr<HeadlessApp> app, std::string label)
      : app_(std::move(app)), label_(std::move(label)) {}

  const std::string& label() const override { return label_; }
  std::expected<void, std::string> show() override { return req("show", nullptr); }
  std::expected<void, std::string> hide() override { return req("hide", nullptr); }
  std::expected<void, std::string> focus() override { return req("focus", nullptr); }
  std::expected<void, std::string> reload() override { return req("reload", nullptr); }
  std::expected<void, std::string> set_ignore_cursor_events(bool ignore) override {
    return req("ignore_cursor", ignore);
  }
  std::expected<void, WindowSystemError> set_position(std::int32_t x, std::int32_t y) override {
    // The braces build a JSON array, so a move to 40, 300 is recorded as [40,300]; window_request
    // reads the two numbers back by index.
    auto r = req("position", {x, y});
    if (!r) return std::unexpected(WindowSystemError{r.error()});
    return {};
  }
  std::expected<void, WindowSystemError> set_size(std::uint32_t width,
                                                  std::uint32_t height) override {
    auto r = req("size", {width, height});
    if (!r) return std::unexpected(WindowSystemError{r.error()});
    return {};
  }
  std::expected<std::optional<MonitorInfo>, WindowSystemError> current_monitor() override {
    return app_->read_window(label_, [](auto& w) { return w.monitor; });
  }
  // A read on the wrong thread is counted but still answered, so the code under test carries on
  // and the test checks the count afterwards.
  std::optional<ScreenFrames> screen_frames() override {
    // The port's rule: the native frames are read on the main thread only; a
    // read elsewhere is the caller's fault and is counted for the test.
    if (!app_->on_main_thread()) app_->note_off_main_thread_read();
    return app_->read_window(label_, [](auto& w) { return w.frames; });
  }
  bool is_main_thread() const override { return app_->on_main_thread(); }
  // True means that the job was queued, not that it has run.
  bool post_to_main(std::function<void()> job) override {
    return app_->post(std::move(job)).has_value();
  }
  std::expected<double, std::string> scale_factor() override {
    return app_->read_window(label_, [](auto& w) { return w.scale; });
  }
  std::expected<PhysicalPosition, std::string> outer_position() override {
    return app_->read_window(label_, [](auto& w) { return w.position; });
  }
  std::expected<PhysicalSize, std::string> outer_size() override {
    return app_->read_window(label_, [](auto& w) { return w.size; });
  }
  std::expected<bool, std::string> is_visible() override {
    return app_->read_window(label_, [](auto& w) { return w.visible; });
  }

 private:
  std::expected<void, std::string> req(std::string action, nlohmann::json value) {
    return app_->window_request(label_, std::move(action), std::move(value));
  }
  std::shared_ptr<HeadlessApp> app_;
  std::string label_;
};

}  // namespace

// ---------------------------------------------------------------------------
// HeadlessApp

std::shared_ptr<HeadlessApp> HeadlessApp::create(std::vector<WindowSpec> windows, Grants grants) {
  // The constructor is private, which rules out make_shared. Creating the app here puts it under a
  // shared_ptr from the start, as shared_from_this needs.
  return std::shared_ptr<HeadlessApp>(new HeadlessApp(std::move(windows), std::move(grants)));
}

HeadlessApp::HeadlessApp(std::vector<WindowSpec> windows, Grants grants)
    : router_(std::move(grants)) {
  for (auto& spec : windows) {
    // The map sorts by label, so the order in which the windows were given is kept separately for
    // webview_labels.
    order_.push_back(spec.label);
    WindowState state;
    state.visible = spec.visible;
    state.size = {static_cast<std::uint32_t>(spec.width), static_cast<std::uint32_t>(spec.height)};
    // The spec is moved only after the label, visibility and size were read from it; from here on
    // the label is reached through the state.
    state.spec = std::move(spec);
    windows_.emplace(state.spec.label, std::move(state));
  }
  // The thread gets its own share of the loop state and no pointer to the app, so that state
  // outlives the app when the destructor has to detach the thread.
  main_ = std::thread([loop = loop_] { run_loop(*loop); });
}

// Setting ended refuses new jobs, and setting stopping makes the loop drop the queued ones.
// Outside the loop's own thread, the join then waits for a job that is still running.
HeadlessApp::~HeadlessApp() {
  {
    std::lock_guard lock(loop_->mutex);
    loop_->stopping = true;
    loop_->ended = true;
  }
  loop_->cv.notify_all();
  // The last owner may be a job on the loop's own thread (a job holding a
  // window handle, say): that thread cannot wait for itself, so it is left to
  // end by itself; it touches nothing but the shared loop state.
  if (std::this_thread::get_id() == main_.get_id()) {
    main_.detach();
  } else if (main_.joinable()) {
    main_.join();
  }
}

// Returns only when the queue is empty, which after the wait can be the case only once stopping is
// set. Until then it takes one job at a time, in the order of posting.
void HeadlessApp::run_loop(Loop& loop) {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(loop.mutex);
      loop.cv.wait(lock, [&] { return loop.stopping || !loop.queue.empty(); });
      if (loop.queue.empty()) return;
      // The job is moved out under the lock but called without it, so it can post further jobs
      // itself.
      job = std::move(loop.queue.front());
      loop.queue.pop_front();
      if (loop.stopping) {
        // Dropped without running, as the real loop drops jobs at its end.
        lock.unlock();
        // Destroying a job destroys what it captured, and that can run code that needs this same
        // mutex, hence the unlock first.
        job = nullptr;
        continue;
      }
    }
    job();
    // Releases the job's captures now; otherwise they would live on while the loop waits for the
    // next job. If one of them is the last share of the app, the destructor runs right here, on
    // this thread.
    job = nullptr;
    loop.cv.notify_all();
  }
}

void HeadlessApp::set_command_handler(CommandHandler handler) {
  router_.set_handler(std::move(handler));
}

void HeadlessApp::set_exit_hook(ExitHook hook) {
  std::lock_guard lock(mutex_);
  exit_hook_ = std::move(hook);
}

// Refuses after the end of the loop first, then an event name that fails the text check. The
// window label is not looked up, so an event for an unknown window is recorded as well.
std::expected<void, std::string> HeadlessApp::emit(std::string_view window_label,
                                                   std::string_view event_name,
                                                   const nlohmann::ordered_json& payload) {
  {
    std::lock_guard lock(loop_->mutex);
    if (loop_->ended) return std::unexpected(std::string(kLoopEnded));
  }
  if (auto carried = check_page_text(event_name, "the event name"); !carried) return carried;
  std::lock_guard lock(mutex_);
  events_.push_back({std::string(window_label), std::string(event_name), payload});
  return {};
}

// Makes a new handle for each call. Windows are never removed after construction, so a label found
// here stays valid for the later lookups that the handle makes.
WindowHandlePtr HeadlessApp::window(std::string_view label) {
  {
    std::lock_guard lock(mutex_);
    if (windows_.find(label) == windows_.end()) return nullptr;
  }
  return std::make_shared<HeadlessWindow>(shared_from_this(), std::string(label));
}

// Needs no lock, because the list is written only in the constructor.
std::vector<std::string> HeadlessApp::webview_labels() { return order_; }

std::expected<void, std::string> HeadlessApp::request_exit(int code) {
  return request_exit(code, ExitSource::kApplication);
}

// The code is recorded before the post, so exit_requests() also lists requests that came too late
// or that the hook cancelled.
std::expected<void, std::string> HeadlessApp::request_exit(int code, ExitSource source) {
  {
    std::lock_guard lock(mutex_);
    exit_requests_.push_back(code);
  }
  return post([this, code, source] { handle_exit({code, source}); });
}

// Runs as a job on the loop's thread. The first request that passes the hook decides the exit
// code; later ones return early without asking the hook again.
void HeadlessApp::handle_exit(ExitRequest request) {
  ExitHook hook;
  {
    std::lock_guard lock(mutex_);
    if (exit_code_) return;
    hook = exit_hook_;
  }
  // Called on a copy taken under the lock, so the hook can use the app. Both the cancelled flag
  // and the code are read from the request after it returns.
  if (hook) hook(shared_from_this(), request);
  if (request.cancelled) return;
  {
    std::lock_guard lock(loop_->mutex);
    // Set before the exit code is published, so whoever sees the code in wait_for_exit finds new
    // posts already refused. Jobs queued earlier still run, since only stopping drops them.
    loop_->ended = true;
  }
  {
    std::lock_guard lock(mutex_);
    exit_code_ = request.code;
  }
  exit_cv_.notify_all();
}

std::optional<int> HeadlessApp::wait_for_exit(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The predicate also covers an exit that happened before the wait began. When the limit passes
  // first, the result is empty.
  exit_cv_.wait_for(lock, limit, [&] { return exit_code_.has_value(); });
  return exit_code_;
}

std::expected<void, std::string> HeadlessApp::post(std::function<void()> job) {
  std::unique_lock lock(loop_->mutex);
  if (loop_->ended) {
    lock.unlock();
    // A refused job is destroyed after the unlock, because the destructors of its captures may
    // come back to this lock.
    job = nullptr;
    return std::unexpected(std::string(kLoopEnded));
  }
  loop_->queue.push_back(std::move(job));
  lock.unlock();
  loop_->cv.notify_all();
  return {};
}

bool HeadlessApp::on_main_thread() const { return std::this_thread::get_id() == main_.get_id(); }

// Queues a marker job and waits for it; since jobs run in order, the ones posted before it are
// done by then. On the loop's own thread it returns at once, as that wait could never end.
void HeadlessApp::drain() {
  if (on_main_thread()) return;
  std::promise<void> done;
  auto future = done.get_future();
  std::unique_lock lock(loop_->mutex);
  if (loop_->stopping) return;
  // Goes to the queue directly because post refuses after an exit, while jobs accepted before it
  // still have to be waited for. The reference to the local promise holds because this call does
  // not return before the job has set it.
  loop_->queue.push_back([&done] { done.set_value(); });
  lock.unlock();
  loop_->cv.notify_all();
  future.wait();
}

std::expected<void, std::string> HeadlessApp::create_tray(const TraySpec& spec,
                                                          TrayMenuHandler on_menu) {
  std::lock_guard lock(mutex_);
  if (tray_refusal_) return std::unexpected(*tray_refusal_);
  // A second tray is refused, and the first one keeps its menu and handler.
  if (tray_) return std::unexpected("the tray icon exists already");
  tray_ = spec;
  tray_handler_ = std::move(on_menu);
  return {};
}

std::expected<void, std::string> HeadlessApp::register_shortcut(std::string_view accelerator,
                                                                ShortcutHandler on_event) {
  // The conversion serves only as a check here: the shortcut is stored as it was written. Refusals
  // and presses therefore compare the exact spelling, and another spelling of the same keys does
  // not match.
  auto keystring = gtk_accelerator(accelerator);
  if (!keystring) return std::unexpected(keystring.error());
  std::lock_guard lock(mutex_);
  if (std::find(refused_shortcuts_.begin(), refused_shortcuts_.end(), accelerator) !=
      refused_shortcuts_.end()) {
    return std::unexpected("the shortcut " + std::string(accelerator) +
                           " is taken by another application");
  }
  shortcuts_.emplace_back(std::string(accelerator), std::move(on_event));
  return {};
}

// The future is filled through the resolver, whichever thread answers. The promise is shared
// because a lambda that held it directly could not be copied.
std::future<CommandOutcome> HeadlessApp::invoke(std::string_view label, std::string_view command,
                                                nlohmann::json payload) {
  auto promise = std::make_shared<std::promise<CommandOutcome>>();
  auto future = promise->get_future();
  Invocation invocation;
  invocation.window_label = std::string(label);
  invocation.command = std::string(command);
  invocation.payload = std::move(payload);
  {
    std::lock_guard lock(mutex_);
    // Channels are made before the call is posted, so channel() finds them as soon as invoke
    // returns. They are stored under the page's id but carry their own: if the first marker has
    // page id 7, its channel gets id 1. A page id used again points to the newest channel.
    for (const auto& [key, page_id] : channel_markers(invocation.payload)) {
      auto channel = std::make_shared<RecordingChannel>(next_channel_id_++);
      channels_[page_id] = channel;
      // The window remembers its channels so that a reload can unload them.
      if (auto it = windows_.find(label); it != windows_.end())
        it->second.channels.push_back(channel);
      invocation.channels.emplace_back(key, channel);
    }
  }
  invocation.resolver =
      Resolver([promise](CommandOutcome outcome) { promise->set_value(std::move(outcome)); });
  // A std::function must be copyable, so the invocation travels behind a shared pointer and is
  // moved out when the job runs.
  auto posted = post([this, invocation = std::make_shared<Invocation>(std::move(invocation))] {
    router_.invoke(std::move(*invocation));
  });
  // A call that cannot reach the loop is answered by its dropped resolver.
  (void)posted;
  return future;
}

std::expected<void, std::string> HeadlessApp::listen(std::string_view label) const {
  return router_.check_listen(label);
}

std::shared_ptr<RecordingChannel> HeadlessApp::channel(std::uint64_t page_id) const {
  std::lock_guard lock(mutex_);
  auto it = channels_.find(page_id);
  return it == channels_.end() ? nullptr : it->second;
}

// Returns false when there is no tray, no such entry, or the loop has ended. Otherwise the handler
// has run by the time this returns, unless the caller is on the loop's thread, where drain does
// not wait and the handler runs later.
bool HeadlessApp::choose_tray_entry(std::string_view id) {
  TrayMenuHandler handler;
  {
    std::lock_guard lock(mutex_);
    if (!tray_) return false;
    auto& menu = tray_->menu;
    // A separator never counts as a match, even if it carries the wanted id.
    if (std::none_of(menu.begin(), menu.end(),
                     [&](const TrayMenuEntry& e) { return !e.separator && e.id == id; })) {
      return false;
    }
    handler = tray_handler_;
  }
  if (!post([handler, id = std::string(id)] {
        if (handler) handler(id);
      })) {
    return false;
  }
  drain();
  return true;
}

bool HeadlessApp::press_shortcut(std::string_view accelerator, ShortcutState state) {
  ShortcutHandler handler;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [accel, h] : shortcuts_) {
      // The search goes on after a match, so with two registrations of the same text the later one
      // gets the press.
      if (accel == accelerator) handler = h;
    }
  }
  if (!handler) return false;
  if (!post([handler, state] { handler(state); })) return false;
  drain();
  return true;
}

void HeadlessApp::set_scale_factor(std::string_view label,
                                   std::expected<double, std::string> scale) {
  std::lock_guard lock(mutex_);
  // An unknown label throws std::out_of_range here, as in the other setters, instead of creating a
  // window.
  windows_.at(std::string(label)).scale = std::move(scale);
}

void HeadlessApp::set_monitor(
    std::string_view label, std::expected<std::optional<MonitorInfo>, WindowSystemError> monitor) {
  std::lock_guard lock(mutex_);
  windows_.at(std::string(label)).monitor = std::move(monitor);
}

void HeadlessApp::set_frames(std::string_view label, std::optional<ScreenFrames> frames) {
  std::lock_guard lock(mutex_);
  windows_.at(std::string(label)).frames = std::move(frames);
}

// While an error is set, requests of this window fail with it and are neither applied nor
// recorded; an empty value lifts that again.
void HeadlessApp::fail_requests(std::string_view label, std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  windows_.at(std::string(label)).failure = std::move(error);
}

void HeadlessApp::refuse_shortcut(std::string_view accelerator) {
  std::lock_guard lock(mutex_);
  refused_shortcuts_.emplace_back(accelerator);
}

void HeadlessApp::refuse_tray(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  tray_refusal_ = std::move(error);
}

// Checks for the end of the loop and then for a set failure before it touches anything, so a
// refused request changes no state.
std::expected<void, std::string> HeadlessApp::window_request(const std::string& label,
                                                             std::string action,
                                                             nlohmann::json value) {
  {
    std::lock_guard lock(loop_->mutex);
    if (loop_->ended) return std::unexpected(std::string(kLoopEnded));
  }
  std::vector<std::shared_ptr<RecordingChannel>> unloaded;
  {
    std::lock_guard lock(mutex_);
    auto& w = windows_.at(label);
    if (w.failure) return std::unexpected(*w.failure);
    // Focusing also makes a hidden window visible.
    if (action == "show" || action == "focus") w.visible = true;
    if (action == "hide") w.visible = false;
    if (action == "ignore_cursor") w.ignore_cursor = value.get<bool>();
    if (action == "position")
      w.position = {value[0].get<std::int32_t>(), value[1].get<std::int32_t>()};
    if (action == "size") w.size = {value[0].get<std::uint32_t>(), value[1].get<std::uint32_t>()};
    // Takes the old page's channels and leaves the window an empty list, so channels made after
    // the reload are not affected.
    if (action == "reload") unloaded.swap(w.channels);
    // Comes last because it moves the action and value that the checks above still read.
    requests_.push_back({label, std::move(action), std::move(value)});
  }
  // Done after the app's lock is released, so a channel's lock is never taken inside it.
  for (auto& c : unloaded) c->unload();
  return {};
}

std::vector<RecordedEvent> HeadlessApp::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<WindowRequest> HeadlessApp::window_requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::optional<TraySpec> HeadlessApp::tray() const {
  std::lock_guard lock(mutex_);
  return tray_;
}

std::vector<std::string> HeadlessApp::shortcuts() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [accel, h] : shortcuts_) out.push_back(accel);
  return out;
}

std::vector<int> HeadlessApp::exit_requests() const {
  std::lock_guard lock(mutex_);
  return exit_requests_;
}

// The copy is a snapshot, except for the channels: they are shared pointers, so messages sent
// later still show up in them.
HeadlessApp::WindowState HeadlessApp::window_state(std::string_view label) const {
  std::lock_guard lock(mutex_);
  return windows_.at(std::string(label));
}

}  // namespace sorvanel::desktop

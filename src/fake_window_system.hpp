#pragma once

// A scriptable `WindowSystem` for tests of window placement.
//
// The thread that builds the fake is its main thread (change it with
// `set_main_thread`). Jobs handed over with `post_to_main` are queued, not run:
// the test plays the event loop and decides when, where and whether they run
// (`run_posted`, `drop_posted`), so an unanswered or late main thread is
// modelled without sleeping. Every method is safe to call from any thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "window_layout.hpp"

namespace sorvanel::testing {

class FakeWindowSystem : public WindowSystem {
 public:
  using MonitorAnswer = std::expected<std::optional<MonitorInfo>, WindowSystemError>;

  FakeWindowSystem() : main_thread_(std::this_thread::get_id()) {}

  ~FakeWindowSystem() override {
    // Jobs are destroyed outside the lock: a job's destructor may call back in.
    std::deque<std::function<void()>> jobs;
    {
      std::lock_guard lock(mutex_);
      jobs.swap(posted_);
    }
  }

  // --- script -------------------------------------------------------------

  void set_monitor(MonitorAnswer answer) {
    std::lock_guard lock(mutex_);
    monitor_ = std::move(answer);
  }
  void set_frames(std::optional<ScreenFrames> frames) {
    std::lock_guard lock(mutex_);
    frames_ = std::move(frames);
  }
  void fail_position(std::string message) {
    std::lock_guard lock(mutex_);
    position_error_ = WindowSystemError{std::move(message)};
  }
  void fail_size(std::string message) {
    std::lock_guard lock(mutex_);
    size_error_ = WindowSystemError{std::move(message)};
  }
  // A loop that has ended refuses every job.
  void refuse_posts(bool refuse) {
    std::lock_guard lock(mutex_);
    refuse_posts_ = refuse;
  }
  void set_main_thread(std::thread::id id) {
    std::lock_guard lock(mutex_);
    main_thread_ = id;
  }

  // --- playing the event loop ---------------------------------------------

  // Waits until at least `count` jobs are queued or `limit` passes; returns
  // whether they are there.
  bool wait_for_posted(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return posted_changed_.wait_for(lock, limit, [&] { return posted_.size() >= count; });
  }

  // Runs the queued jobs on the calling thread (which may or may not be the
  // main thread); returns how many ran.
  std::size_t run_posted() {
    auto jobs = take_posted();
    for (auto& job : jobs) job();
    return jobs.size();
  }

  // Destroys the queued jobs without running them, as a loop shutting down
  // would; returns how many were dropped.
  std::size_t drop_posted() { return take_posted().size(); }

  // --- observations -------------------------------------------------------

  // "position X Y", "size W H", "frames" (a native read), "post", in order.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Native reads made off the main thread: each one is a fault of the caller.
  int frames_reads_off_main() const {
    std::lock_guard lock(mutex_);
    return frames_reads_off_main_;
  }

  // --- WindowSystem -------------------------------------------------------

  MonitorAnswer current_monitor() override {
    std::lock_guard lock(mutex_);
    return monitor_;
  }

  std::optional<ScreenFrames> screen_frames() override {
    std::lock_guard lock(mutex_);
    calls_.push_back("frames");
    if (std::this_thread::get_id() != main_thread_) ++frames_reads_off_main_;
    return frames_;
  }

  std::expected<void, WindowSystemError> set_position(std::int32_t x, std::int32_t y) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("position " + std::to_string(x) + " " + std::to_string(y));
    if (position_error_) return std::unexpected(*position_error_);
    return {};
  }

  std::expected<void, WindowSystemError> set_size(std::uint32_t width,
                                                  std::uint32_t height) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("size " + std::to_string(width) + " " + std::to_string(height));
    if (size_error_) return std::unexpected(*size_error_);
    return {};
  }

  bool is_main_thread() const override {
    std::lock_guard lock(mutex_);
    return std::this_thread::get_id() == main_thread_;
  }

  bool post_to_main(std::function<void()> job) override {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back("post");
      if (!refuse_posts_) {
        posted_.push_back(std::move(job));
        posted_changed_.notify_all();
        return true;
      }
    }
    // Refused: the job is destroyed here, outside the lock.
    job = nullptr;
    return false;
  }

 private:
  std::deque<std::function<void()>> take_posted() {
    std::lock_guard lock(mutex_);
    std::deque<std::function<void()>> jobs;
    jobs.swap(posted_);
    return jobs;
  }

  mutable std::mutex mutex_;
  std::condition_variable posted_changed_;
  std::thread::id main_thread_;
  MonitorAnswer monitor_ = std::optional<MonitorInfo>{MonitorInfo{}};
  std::optional<ScreenFrames> frames_;
  std::optional<WindowSystemError> position_error_;
  std::optional<WindowSystemError> size_error_;
  bool refuse_posts_ = false;
  std::deque<std::function<void()>> posted_;
  std::vector<std::string> calls_;
  int frames_reads_off_main_ = 0;
};

}  // namespace sorvanel::testing

#include "runtime/clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <limits>

namespace sorvanel::rt {

Task<void> Clock::sleep(duration d) { return sleep_until(now() + d); }

Task<void> SteadyClock::sleep_until(time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

std::shared_ptr<Clock> steady_clock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SteadyClock>();
  return clock;
}

namespace {
std::uint64_t ticks(Clock::time_point t) {
  return static_cast<std::uint64_t>(t.time_since_epoch().count());
}
}  // namespace

ManualClock::ManualClock(wall_time_point wall_start) : st_(std::make_shared<State>()) {
  // Far from the epoch so that "now minus an interval" never goes below it.
  st_->now = time_point(std::chrono::hours(24 * 365));
  st_->wall = wall_start;
}

Clock::time_point ManualClock::now() const {
  std::lock_guard lock(st_->mu);
  return st_->now;
}

Clock::wall_time_point ManualClock::wall_now() const {
  std::lock_guard lock(st_->mu);
  return st_->wall;
}

Task<void> ManualClock::sleep_until(time_point deadline) {
  auto st = st_;
  auto w = std::make_shared<detail::Waiter>();
  detail::Unlink unlink(st->mu, *w);
  auto ready = [&] {
    if (deadline <= st->now) return true;
    w->tag = ticks(deadline);
    st->sleepers.push_back(w.get());
    return false;
  };
  co_await detail::park(detail::mutex_of(st), w, ready);
}

void ManualClock::wake_due_locked(State& st) {
  const std::uint64_t now = ticks(st.now);
  for (;;) {
    // The earliest due sleeper, first come first served among equal deadlines.
    detail::Waiter* best = nullptr;
    for (detail::Waiter* w = st.sleepers.front(); w != nullptr; w = w->next) {
      if (w->tag <= now && (best == nullptr || w->tag < best->tag)) best = w;
    }
    if (best == nullptr) return;
    st.sleepers.remove(best);
    if (best->armed) {
      best->armed = false;
      best->complete({});
    }
  }
}

void ManualClock::advance(duration d) {
  std::lock_guard lock(st_->mu);
  st_->now += d;
  st_->wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  wake_due_locked(*st_);
}

bool ManualClock::advance_to_next() {
  std::lock_guard lock(st_->mu);
  std::uint64_t earliest = std::numeric_limits<std::uint64_t>::max();
  for (detail::Waiter* w = st_->sleepers.front(); w != nullptr; w = w->next) {
    earliest = std::min(earliest, w->tag);
  }
  if (st_->sleepers.empty()) return false;
  const auto target = time_point(duration(static_cast<duration::rep>(earliest)));
  if (target > st_->now) {
    const auto d = target - st_->now;
    st_->now = target;
    st_->wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }
  wake_due_locked(*st_);
  return true;
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(st_->mu);
  std::size_t n = 0;
  for (detail::Waiter* w = st_->sleepers.front(); w != nullptr; w = w->next) ++n;
  return n;
}

}  // namespace sorvanel::rt

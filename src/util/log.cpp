#include "util/log.hpp"

#include <atomic>
#include <memory>
#include <mutex>

namespace sorvanel::util::log {
namespace {

std::mutex g_mutex;
std::shared_ptr<const Sink> g_sink;
std::atomic<bool> g_has_sink{false};

}  // namespace

void set_sink(Sink sink) {
  std::shared_ptr<const Sink> next;
  if (sink) next = std::make_shared<const Sink>(std::move(sink));
  std::lock_guard lock(g_mutex);
  g_sink = std::move(next);
  g_has_sink.store(g_sink != nullptr, std::memory_order_release);
}

void write(Level level, std::string_view target, std::string_view message) {
  if (!g_has_sink.load(std::memory_order_acquire)) return;
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard lock(g_mutex);
    sink = g_sink;
  }
  // The sink runs outside the lock: it may log again or take its own locks.
  if (sink) (*sink)(Record{level, std::string(target), std::string(message)});
}

}  // namespace sorvanel::util::log

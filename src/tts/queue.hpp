#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "contracts.hpp"

namespace sorvanel::tts {

// One line waiting to be spoken.
struct TtsQueueItem {
  std::string id;    // "tts_" and a lower-case UUID v4, 40 characters
  std::string text;  // trimmed of Unicode white space, never empty
  std::string lang;  // exactly as offered; the request builder normalises it

  bool operator==(const TtsQueueItem&) const = default;
};

// The lines waiting for synthesis, oldest first, with the speech switch and
// the worker's busy flag beside them. It has no lock of its own: the speech
// manager owns the one instance and calls it only under its own mutex.
class TtsQueue {
 public:
  static constexpr std::size_t kMaxPending = 10;

  // Offers a line; false when it is refused (route "mute", speech off, or
  // nothing left after trimming), in which case nothing changes. With
  // `max_pending` lines waiting, the oldest waiting one is dropped silently.
  bool enqueue(std::string_view text, std::string_view lang, TtsOutputRoute route);

  // The oldest waiting item, removed; the flags are left alone.
  std::optional<TtsQueueItem> pop_pending();

  // Drops every waiting item and marks the worker idle; `enabled` stays.
  void clear();

  const std::deque<TtsQueueItem>& items() const noexcept { return items_; }
  std::size_t size() const noexcept { return items_.size(); }

  std::size_t max_pending = kMaxPending;
  bool enabled = false;  // speech is switched on
  bool playing = false;  // the worker holds an item taken by pop_pending

 private:
  std::deque<TtsQueueItem> items_;
};

}  // namespace sorvanel::tts

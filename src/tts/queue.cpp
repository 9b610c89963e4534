#include "tts/queue.hpp"

#include "util/text.hpp"
#include "util/uuid.hpp"

namespace sorvanel::tts {

bool TtsQueue::enqueue(std::string_view text, std::string_view lang, TtsOutputRoute route) {
  const std::string_view trimmed = util::trim_white_space(text);
  // Refused before anything is evicted, so a refused offer never costs a
  // waiting line its place.
  if (route == TtsOutputRoute::kMute || !enabled || trimmed.empty()) return false;
  while (!items_.empty() && items_.size() >= max_pending) items_.pop_front();
  items_.push_back(TtsQueueItem{
      .id = "tts_" + util::new_uuid_v4(),
      .text = std::string(trimmed),
      .lang = std::string(lang),
  });
  return true;
}

std::optional<TtsQueueItem> TtsQueue::pop_pending() {
  if (items_.empty()) return std::nullopt;
  TtsQueueItem item = std::move(items_.front());
  items_.pop_front();
  return item;
}

void TtsQueue::clear() {
  items_.clear();
  playing = false;
}

}  // namespace sorvanel::tts

#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace sorvanel {

// The one way command bodies and bridges reach the windows: emit a named
// event with a JSON payload to the window that bears `window_label`. A window
// label nobody bears receives nothing and that is not a failure. A failure to
// hand the event over is returned as a text; most callers ignore it. The
// payload keeps its keys in the order they were inserted: pages receive each
// record's keys in its declared order.
class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  virtual std::expected<void, std::string> emit(std::string_view window_label,
                                                std::string_view event_name,
                                                const nlohmann::ordered_json& payload) = 0;
};

}  // namespace sorvanel

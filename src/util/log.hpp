#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace sorvanel::util::log {

enum class Level { error, warn, info, debug };

struct Record {
  Level level;
  std::string target;  // the module that wrote it, e.g. "audio::controller"
  std::string message;
};

using Sink = std::function<void(const Record&)>;

// Installs (or, with an empty sink, removes) the process's one sink. The
// application installs none, so records are discarded; tests install a
// capturing sink.
void set_sink(Sink sink);

// Cheap when no sink is installed: the message is not copied.
void write(Level level, std::string_view target, std::string_view message);

inline void error(std::string_view target, std::string_view m) { write(Level::error, target, m); }
inline void warn(std::string_view target, std::string_view m) { write(Level::warn, target, m); }
inline void info(std::string_view target, std::string_view m) { write(Level::info, target, m); }
inline void debug(std::string_view target, std::string_view m) { write(Level::debug, target, m); }

}  // namespace sorvanel::util::log

#include "error.hpp"

#include <ostream>

namespace sorvanel::audio_engine {

std::string to_string(const AudioError& error) {
  switch (error.kind()) {
    case AudioError::Kind::DeviceNotFound:
      return "Device not found: " + error.detail();
    case AudioError::Kind::StreamError:
      return "Stream error: " + error.detail();
    case AudioError::Kind::ConfigError:
      return "Configuration error: " + error.detail();
    case AudioError::Kind::NotRunning:
      return "Capture not running";
    case AudioError::Kind::AlreadyRunning:
      return "Capture already running";
  }
  return "Stream error: " + error.detail();
}

std::string_view kind_name(AudioError::Kind kind) {
  switch (kind) {
    case AudioError::Kind::DeviceNotFound:
      return "DeviceNotFound";
    case AudioError::Kind::StreamError:
      return "StreamError";
    case AudioError::Kind::ConfigError:
      return "ConfigError";
    case AudioError::Kind::NotRunning:
      return "NotRunning";
    case AudioError::Kind::AlreadyRunning:
      return "AlreadyRunning";
  }
  return "StreamError";
}

std::ostream& operator<<(std::ostream& out, const AudioError& error) {
  return out << kind_name(error.kind()) << "(\"" << to_string(error) << "\")";
}

}  // namespace sorvanel::audio_engine

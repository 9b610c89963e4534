#include "system-audio/error.hpp"

#include <ostream>

namespace sorvanel::system_audio {

std::string to_string(const SystemAudioError& error) {
  switch (error.kind()) {
    case SystemAudioError::Kind::PermissionDenied:
      return "Permission denied: " + error.detail();
    case SystemAudioError::Kind::AlreadyRunning:
      return "Capture already running";
    case SystemAudioError::Kind::NotRunning:
      return "Capture not running";
    case SystemAudioError::Kind::NoAudioSources:
      return "No audio sources available";
    case SystemAudioError::Kind::SourceNotFound:
      return "Source not found: " + error.detail();
    case SystemAudioError::Kind::PlatformError:
      return "Platform error: " + error.detail();
    case SystemAudioError::Kind::ConfigurationError:
      return "Configuration error: " + error.detail();
  }
  return "Platform error: " + error.detail();
}

std::string_view kind_name(SystemAudioError::Kind kind) {
  switch (kind) {
    case SystemAudioError::Kind::PermissionDenied:
      return "PermissionDenied";
    case SystemAudioError::Kind::AlreadyRunning:
      return "AlreadyRunning";
    case SystemAudioError::Kind::NotRunning:
      return "NotRunning";
    case SystemAudioError::Kind::NoAudioSources:
      return "NoAudioSources";
    case SystemAudioError::Kind::SourceNotFound:
      return "SourceNotFound";
    case SystemAudioError::Kind::PlatformError:
      return "PlatformError";
    case SystemAudioError::Kind::ConfigurationError:
      return "ConfigurationError";
  }
  return "PlatformError";
}

std::ostream& operator<<(std::ostream& out, const SystemAudioError& error) {
  return out << kind_name(error.kind()) << "(\"" << to_string(error) << "\")";
}

}  // namespace sorvanel::system_audio

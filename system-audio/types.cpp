#include "system-audio/types.hpp"

namespace sorvanel::system_audio {

std::string_view to_string(PermissionStatus status) noexcept {
  switch (status) {
    case PermissionStatus::kGranted:
      return "granted";
    case PermissionStatus::kDenied:
      return "denied";
    case PermissionStatus::kUnknown:
      return "unknown";
  }
  return "unknown";
}

}  // namespace sorvanel::system_audio

/*
 * Copies an environment variable into an owned string, keeping unset distinct from empty.
 */
#include "platform/env.hpp"

#include <cstdlib>

namespace sorvanel::platform {

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace sorvanel::platform

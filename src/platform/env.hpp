#pragma once

#include <functional>
#include <optional>
#include <string>

namespace sorvanel::platform {

// Reads one environment variable; injected where tests need an environment
// of their own.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process's environment (std::getenv).
std::optional<std::string> process_env(const char* name);

}  // namespace sorvanel::platform

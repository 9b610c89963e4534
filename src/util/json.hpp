#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace sorvanel::util {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Compact JSON text (no white space between tokens, non-ASCII written as
// UTF-8). Never throws: invalid UTF-8 in a string becomes U+FFFD.
std::string to_json_text(const json& value);
std::string to_json_text(const ordered_json& value);

}  // namespace sorvanel::util

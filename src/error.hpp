#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace sorvanel {

// The one error record that crosses subsystem boundaries: returned by fallible
// operations, carried by the "app://error" event and used to reject commands.
// A plain value: copies are deep, nothing is validated. An aggregate, built by
// field name (`AppError{.code = ..., .recoverable = true}`) so that no record
// states its flag or its advice by position; production code builds them
// through its source's factories in errors/.
struct AppError {
  std::string code;
  std::string source;
  std::string message;
  bool recoverable = false;
  std::optional<std::string> suggested_action = std::nullopt;

  // Display text: the message alone.
  const std::string& display() const noexcept { return message; }
  // So the shell can hand the error over where a generic error is expected.
  const char* what() const noexcept { return message.c_str(); }

  // Diagnostic form: the record's name and all five fields by field name.
  std::string debug_string() const;

  // Event form: keys "code", "source", "message", "recoverable",
  // "suggestedAction" in that order; suggestedAction is null when absent.
  util::ordered_json to_ordered_json() const;
  // Compact text of the event form; never throws on invalid UTF-8.
  std::string to_json_text() const;
  // Command-rejection value: the same keys, sorted (code, message,
  // recoverable, source, suggestedAction).
  util::json to_json_value() const;

  bool operator==(const AppError&) const = default;
};

// Writes the display text.
std::ostream& operator<<(std::ostream& os, const AppError& e);

// nlohmann conversions: an ordered_json keeps the declared key order, a json
// sorts the keys (the command-rejection form).
void to_json(util::ordered_json& j, const AppError& e);
void to_json(util::json& j, const AppError& e);

// Masks credentials in a text that came from the network before it becomes
// part of an error message: an authorization header value (with an optional
// bearer word), an "api_key=" value and a "temp:" key become
// "Authorization: [REDACTED]", "api_key=[REDACTED]" and "temp:[REDACTED]".
// Works on any bytes (invalid UTF-8 counts as non-white-space) and never fails.
std::string redact(std::string_view text);

}  // namespace sorvanel

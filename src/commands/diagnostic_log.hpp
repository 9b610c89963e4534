#pragma once

// "diagnostic_log": a page's trace line on standard error, in the form of the
// native diagnostics.

#include <string>

namespace sorvanel::commands {

// Writes "[sorvanel:{scope}] {message}" and a line feed to standard error in
// one write. Nothing is trimmed or checked; a CR or LF in either text is
// written as a space, so a page cannot forge a second diagnostic line.
void diagnostic_log(std::string scope, std::string message);

}  // namespace sorvanel::commands

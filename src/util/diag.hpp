#pragma once

#include <string>
#include <string_view>

namespace sorvanel::util {

// "[sorvanel:" + scope + "] " + message, the form of every diagnostic line.
std::string diag_line(std::string_view scope, std::string_view message);

// Writes diag_line(scope, message) and a newline to standard error in one
// write, so lines from several threads never interleave. A line break inside
// `message` is written as a space: one diagnostic is one line.
void diag(std::string_view scope, std::string_view message);

}  // namespace sorvanel::util

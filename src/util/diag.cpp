/*
 * Builds a tagged diagnostic line, turns its line breaks into spaces and writes it to standard
 * error with plain write calls.
 */
#include "util/diag.hpp"

#include <unistd.h>

#include <cerrno>

namespace sorvanel::util {

std::string diag_line(std::string_view scope, std::string_view message) {
  std::string line;
  // The 12 is the fixed text: 10 characters in "[sorvanel:" and 2 in "] ".
  line.reserve(scope.size() + message.size() + 12);
  line += "[sorvanel:";
  line += scope;
  line += "] ";
  line += message;
  return line;
}

void diag(std::string_view scope, std::string_view message) {
  std::string line = diag_line(scope, message);
  for (char& ch : line) {
    if (ch == '\n' || ch == '\r') ch = ' ';
  }
  line += '\n';
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Any other error drops the rest silently.
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace sorvanel::util

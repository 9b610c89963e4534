#include <cstdio>
#include <string>

#include "version.hpp"

// Until the application shell exists the binary only identifies itself.
int main() {
  std::string line{sorvanel::kAppName};
  line += ' ';
  line += sorvanel::kAppVersion;
  std::puts(line.c_str());
  return 0;
}

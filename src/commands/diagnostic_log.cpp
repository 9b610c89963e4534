#include "commands/diagnostic_log.hpp"

#include "util/diag.hpp"

namespace sorvanel::commands {

void diagnostic_log(std::string scope, std::string message) { util::diag(scope, message); }

}  // namespace sorvanel::commands

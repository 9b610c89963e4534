#include "version.hpp"

namespace sorvanel {

std::string_view app_version() noexcept { return kAppVersion; }

}  // namespace sorvanel

#pragma once

// The production bodies of the 33 page commands: each one the body its
// module defines, over the application state and the application handle.

#include <memory>

#include "app_handle.hpp"
#include "app_shell/app_state.hpp"
#include "lib/command_bodies.hpp"

namespace sorvanel::lib {

// Holds the application handle: the shell that keeps the dispatcher over
// these bodies is thereby kept alive by them, as it is for the life of the
// process. Tests end the cycle by clearing the shell's command handler.
std::shared_ptr<CommandBodies> app_command_bodies(std::shared_ptr<app_shell::AppState> state,
                                                  std::shared_ptr<AppHandle> app);

}  // namespace sorvanel::lib

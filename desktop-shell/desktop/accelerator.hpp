#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace sorvanel::desktop {

// "CommandOrControl+Shift+T" → "<Ctrl><Shift>t" (the form GTK and keybinder
// read). Modifiers: CommandOrControl, CmdOrCtrl, Control, Ctrl, Command, Cmd
// (all Control here), Shift, Alt, Option, Super, Meta. The key is the last
// part. Fails on an empty part, an unknown modifier or a missing key.
std::expected<std::string, std::string> gtk_accelerator(std::string_view accelerator);

}  // namespace sorvanel::desktop

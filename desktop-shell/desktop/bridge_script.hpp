#pragma once

#include <string>
#include <string_view>

namespace sorvanel::desktop {

// Name of the script message handler the bridge posts to.
inline constexpr std::string_view kIpcHandlerName = "sorvanelIpc";

// The script injected at document start into the top frame of our own pages:
// defines `pageBridge` (invokeCommand, listenEvent, StreamChannel,
// windowLabel) and the one entry point by which the native side delivers
// events and channel messages, always as data arguments.
std::string bridge_script(std::string_view window_label);

// The function body the native side calls with the arguments kind, name,
// text, channel and index (see bridge_script).
inline constexpr std::string_view kDeliverCall =
    "return window.__sorvanelDeliver(kind, name, text, channel, index);";

}  // namespace sorvanel::desktop

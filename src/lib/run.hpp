#pragma once

namespace sorvanel::lib {

// The application: builds the state, the manifest (on a thread of its own
// with an 8 MiB stack) and the desktop shell, and hands the main thread to
// the shell's event loop. Never returns: the process ends with the code of
// the exit request that ended the loop, or with 101 when start-up fails.
[[noreturn]] void run();

}  // namespace sorvanel::lib

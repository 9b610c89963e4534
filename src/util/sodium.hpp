#pragma once

namespace sorvanel::util {

// Initialises libsodium once for the process; safe to call from any thread
// and cheap after the first call. Every user of libsodium's random numbers or
// keys calls it first. A library that cannot initialise leaves the process
// without a safe source of randomness, so that aborts.
void ensure_sodium();

}  // namespace sorvanel::util

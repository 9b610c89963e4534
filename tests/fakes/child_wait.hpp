// Waiting for a child process in the tests that start programs of their own.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <optional>
#include <thread>

namespace sorvanel::fakes {

// Reaps `pid` (a child, or an orphan handed to this process as subreaper): its
// wait status, or nothing when `guard` ran out first. The guard only stops a
// hang; it is never a time under test.
inline std::optional<int> wait_for_end(pid_t pid, std::chrono::milliseconds guard) {
  const auto until = std::chrono::steady_clock::now() + guard;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

}  // namespace sorvanel::fakes

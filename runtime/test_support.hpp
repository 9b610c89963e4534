// Helpers for the runtime's own tests and for other modules' tests of tasks.
//
// `Loop` is a single-threaded io_context driven by the test: `settle()` runs everything that is
// ready and returns, so a test can look at the state between steps deterministically (who holds
// a lock, which waiter has been woken) without sleeping.
#pragma once

#include <boost/asio/io_context.hpp>

#include "runtime/runtime.hpp"

namespace sorvanel::rt::testing {

struct Loop {
  asio::io_context ctx{1};
  Executor executor() { return ctx.get_executor(); }
  // Runs every handler that is ready (including those they post) and returns.
  std::size_t settle() {
    ctx.restart();
    return ctx.poll();
  }
};

}  // namespace sorvanel::rt::testing

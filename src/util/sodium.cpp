#include "util/sodium.hpp"

#include <sodium.h>

#include <cstdlib>

#include "util/diag.hpp"

namespace sorvanel::util {

void ensure_sodium() {
  // A function-local static runs sodium_init exactly once, even when several
  // threads arrive together.
  static const bool ready = [] {
    if (sodium_init() < 0) {
      diag("sodium", "libsodium could not be initialised");
      std::abort();
    }
    return true;
  }();
  (void)ready;
}

}  // namespace sorvanel::util

#include "platform/secret_string.hpp"

#include <ostream>

#include <sodium.h>

namespace sorvanel::platform {

void wipe_string(std::string& s) noexcept {
  // Growing to the capacity never reallocates, and lets the wipe reach bytes
  // an earlier, longer value left behind.
  s.resize(s.capacity());
  sodium_memzero(s.data(), s.size());
  s.clear();
}

SecretString::SecretString(std::string_view bytes) : bytes_(bytes) {}

// A moved std::string leaves a short value's bytes behind in the source's
// inline buffer (and a move assignment may hand the source our old buffer), so
// every source is wiped after the move.
SecretString::SecretString(std::string&& bytes) : bytes_(std::move(bytes)) { wipe_string(bytes); }

SecretString::SecretString(SecretString&& other) noexcept : bytes_(std::move(other.bytes_)) {
  other.wipe();
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
  if (this != &other) {
    wipe();
    bytes_ = std::move(other.bytes_);
    other.wipe();
  }
  return *this;
}

SecretString::~SecretString() { wipe(); }

void SecretString::wipe() noexcept { wipe_string(bytes_); }

std::ostream& operator<<(std::ostream& os, const SecretString& s) {
  return os << "<secret: " << s.size() << " bytes>";
}

void PrintTo(const SecretString& s, std::ostream* os) { *os << s; }

}  // namespace sorvanel::platform

#include "net/tls_trust.hpp"

#include <cstdlib>

namespace sorvanel::net {

TlsTrust TlsTrust::from_environment() {
  TlsTrust t;
  // Read once, here, on the caller's thread; nothing reads them later.
  if (const char* f = std::getenv("SSL_CERT_FILE"); f != nullptr) t.ca_file = f;
  if (const char* d = std::getenv("SSL_CERT_DIR"); d != nullptr) t.ca_dir = d;
  return t;
}

}  // namespace sorvanel::net

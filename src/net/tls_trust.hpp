#pragma once

#include <string>

namespace sorvanel::net {

// Which certificate authorities a TLS client trusts. With every field empty the
// system store is used. Any field set replaces the system store entirely, so a
// test that names its own authority cannot pass by accident through a system
// certificate.
struct TlsTrust {
  std::string ca_file;  // a PEM bundle on disk
  std::string ca_dir;   // a directory of hashed PEM certificates
  std::string ca_pem;   // PEM certificates held in memory (tests)

  bool uses_system_store() const { return ca_file.empty() && ca_dir.empty() && ca_pem.empty(); }

  // SSL_CERT_FILE / SSL_CERT_DIR when either is set and not empty, else the
  // system store.
  static TlsTrust from_environment();
  static TlsTrust system_store() { return {}; }
  static TlsTrust from_pem(std::string pem) {
    TlsTrust t;
    t.ca_pem = std::move(pem);
    return t;
  }
};

}  // namespace sorvanel::net

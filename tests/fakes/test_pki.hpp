#pragma once

#include <expected>
#include <string>
#include <vector>

#include "fake_server.hpp"

namespace sorvanel::fakes {

// A throw-away certificate authority and a server certificate it signed, made
// fresh (EC P-256, one day) each time, for TLS tests on loopback.
struct TestPki {
  std::string ca_cert_pem;
  std::string server_cert_pem;
  std::string server_key_pem;

  TlsIdentity server_identity() const { return {server_cert_pem, server_key_pem}; }
};

// The server certificate names `dns_names` and `ip_addresses` as subject
// alternative names.
std::expected<TestPki, std::string> make_test_pki(
    const std::vector<std::string>& dns_names = {"localhost"},
    const std::vector<std::string>& ip_addresses = {"127.0.0.1"});

}  // namespace sorvanel::fakes

// The fake server as a process of its own, for whole-application runs:
//   sorvanel_fake_server <port> <script.json> [ca-out.pem]
// Port 0 picks a free one. Prints "listening <url>" once bound; with a TLS
// script the test authority's certificate is written to ca-out.pem (point
// SSL_CERT_FILE at it). Stops on SIGINT/SIGTERM or when the lifetime ends.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "fake_script.hpp"
#include "fake_server.hpp"
#include "test_pki.hpp"

int main(int argc, char** argv) {
  using namespace sorvanel::fakes;
  if (argc < 3) {
    std::cerr << "usage: sorvanel_fake_server <port> <script.json> [ca-out.pem]\n";
    return 2;
  }
  const long port = std::strtol(argv[1], nullptr, 10);
  if (port < 0 || port > 65535) {
    std::cerr << "bad port\n";
    return 2;
  }
  std::ifstream in(argv[2]);
  std::stringstream text;
  text << in.rdbuf();
  if (!in) {
    std::cerr << "cannot read " << argv[2] << "\n";
    return 2;
  }
  auto script = parse_script(text.str());
  if (!script) {
    std::cerr << script.error() << "\n";
    return 2;
  }

  FakeServerOptions options;
  options.lifetime = script->lifetime;
  if (script->tls) {
    auto pki = make_test_pki();
    if (!pki) {
      std::cerr << pki.error() << "\n";
      return 1;
    }
    if (argc > 3) std::ofstream(argv[3]) << pki->ca_cert_pem;
    options.tls = pki->server_identity();
  }

  // Signals are taken synchronously on this thread only.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  FakeServer server(options);
  apply_script(*script, server);
  if (!server.start(static_cast<std::uint16_t>(port))) {
    std::cerr << "cannot listen on 127.0.0.1:" << port << "\n";
    return 1;
  }
  std::cout << "listening " << server.url("") << std::endl;
  const timespec tick{0, 100'000'000};
  while (!server.stopping()) {
    if (sigtimedwait(&signals, nullptr, &tick) > 0) break;
  }
  server.stop();
  return 0;
}

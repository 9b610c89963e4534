#pragma once

#include <chrono>
#include <expected>
#include <string>

#include "error.hpp"
#include "net/proxy.hpp"
#include "net/tls_trust.hpp"
#include "runtime/runtime.hpp"

namespace sorvanel::stt {

// The backend's answer to a temporary-key request, both texts exactly as sent.
struct TempKeyResponse {
  std::string api_key;
  std::string expires_at;  // RFC 3339, parsed by the caller

  bool operator==(const TempKeyResponse&) const = default;
};

// How the exchange reaches the backend. Production uses the defaults; tests
// shorten the limit and trust their own authority.
struct TempKeyOptions {
  // From connecting until the reply body has been read completely.
  std::chrono::milliseconds total_timeout{5000};
  net::TlsTrust trust = net::TlsTrust::from_environment();
  net::ProxyConfig proxy = net::ProxyConfig::from_environment();
};

// Asks the backend at `base_url` (RTT_SERVER_URL as configured) for a fresh
// single-use recognition key for the lease, authorised by the lease's
// bootstrap proof as bearer credential. Redirects are not followed and the
// reply body is read up to 64 KiB. The proof travels only in the
// authorization header: no error text ever holds it or anything the network
// sent. Every failure has source "stt", is recoverable and suggests "Start a
// new STT session".
rt::Task<std::expected<TempKeyResponse, AppError>> fetch_temp_key(std::string base_url,
                                                                  std::string lease_id,
                                                                  std::string bootstrap_proof);
rt::Task<std::expected<TempKeyResponse, AppError>> fetch_temp_key(std::string base_url,
                                                                  std::string lease_id,
                                                                  std::string bootstrap_proof,
                                                                  TempKeyOptions options);

// The request body: {"lease_id":...,"usage_type":"transcribe_websocket"}.
std::string temp_key_request_body(std::string_view lease_id);

}  // namespace sorvanel::stt

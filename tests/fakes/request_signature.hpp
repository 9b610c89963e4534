#pragma once

// The backend's side of request signing, for the fakes of the desktop API:
// rebuilds the canonical text of a received request from its own request
// line, headers and body, and checks the Ed25519 signature, the timestamp
// window and that the nonce was never used before.
//
//   SignatureVerifier verifier(clock);                  // the client's clock
//   auto ok = verifier.verify(request, public_key);     // base64url, 43 characters
//   if (!ok) return HttpReply::json(401, ...);          // ok.error() says why
//
// The canonical text is METHOD "\n" TARGET "\n" TIMESTAMP "\n" NONCE "\n"
// hex(SHA-256(body)), the target taken exactly as on the request line, so a
// query or any other difference from the signed path fails the signature.
// Thread-safe.

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "fake_server.hpp"
#include "util/time.hpp"

namespace sorvanel::fakes {

class SignatureVerifier {
 public:
  using Clock = std::function<util::UtcTime()>;
  static constexpr std::chrono::seconds kWindow{300};

  explicit SignatureVerifier(Clock now = util::UtcTime::now, std::chrono::seconds window = kWindow);

  // Success, or a short reason ("replayed nonce", "bad signature", ...) that
  // names the fault and never quotes the request.
  std::expected<void, std::string> verify(const RecordedRequest& request,
                                          std::string_view public_key);

  // The canonical text the request should have been signed over.
  static std::string canonical_text(const RecordedRequest& request);

 private:
  Clock now_;
  std::chrono::seconds window_;
  std::mutex mutex_;
  std::map<std::string, util::UtcTime> nonces_;  // nonce -> its timestamp
};

}  // namespace sorvanel::fakes

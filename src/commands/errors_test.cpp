#include "commands/errors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sorvanel::commands {
namespace {

using device_auth::AuthError;

TEST(MapDeviceAuthError, KeepsCodeAndMessageDropsStatusRecoverableOnlyOnNetwork) {
  struct Case {
    AuthError error;
    bool recoverable;
  };
  const std::vector<Case> cases = {
      {AuthError::network("connection refused"), true},
      {AuthError::http(503, "network_error", "from the body"), true},
      {AuthError::http(404, "challenge_not_found", "Challenge not found"), false},
      {AuthError::stable("invalid_edge_url", "Edge URL must use HTTPS"), false},
      {AuthError::stable("Network_error", "case matters"), false},
      {AuthError::stable("", ""), false},
  };
  for (const auto& c : cases) {
    const AppError got = map_device_auth_error(c.error);
    EXPECT_EQ(got, (AppError{.code = c.error.code,
                             .source = "auth",
                             .message = c.error.message,
                             .recoverable = c.recoverable,
                             .suggested_action = "Retry device sign-in"}))
        << c.error.code;
  }
}

TEST(AuthUnavailable, WithoutKeptErrorAsksForConfiguration) {
  EXPECT_EQ(auth_unavailable(std::nullopt),
            (AppError{.code = "invalid_configuration",
                      .source = "auth",
                      .message = "Device authentication is unavailable",
                      .recoverable = false,
                      .suggested_action = "Configure SUPABASE_FUNCTIONS_URL"}));
}

TEST(AuthUnavailable, KeptErrorIsReportedAsASignInFailure) {
  EXPECT_EQ(auth_unavailable(AuthError::stable("invalid_edge_url", "Edge URL must use HTTPS")),
            (AppError{.code = "invalid_edge_url",
                      .source = "auth",
                      .message = "Edge URL must use HTTPS",
                      .recoverable = false,
                      .suggested_action = "Retry device sign-in"}));
  EXPECT_EQ(auth_unavailable(AuthError::network("timed out")),
            (AppError{.code = "network_error",
                      .source = "auth",
                      .message = "timed out",
                      .recoverable = true,
                      .suggested_action = "Retry device sign-in"}));
}

}  // namespace
}  // namespace sorvanel::commands

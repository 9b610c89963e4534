#include "commands/device_auth.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "device_auth/fake_api.hpp"
#include "platform/keychain.hpp"
#include "runtime/clock.hpp"
#include "runtime/test_support.hpp"

namespace sorvanel::commands {
namespace {

using namespace std::chrono_literals;
using device_auth::AuthError;
using device_auth::AuthSnapshot;
using device_auth::CredentialRecord;
using device_auth::CredentialState;
using device_auth::DeviceAuthManager;
using device_auth::KeyringCredentialStore;
using device_auth::testing::FakeEdgeApi;
using platform::MemoryKeychain;
using AuthOutcome = std::expected<AuthSnapshot, AppError>;

struct Emitted {
  std::string window;
  std::string event;
  std::string payload;  // compact text
  bool operator==(const Emitted&) const = default;
};

class RecordingEmitter final : public EventEmitter {
 public:
  bool fail = false;
  std::expected<void, std::string> emit(std::string_view window_label, std::string_view event_name,
                                        const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mu_);
    emitted_.push_back({std::string(window_label), std::string(event_name), payload.dump()});
    if (fail) return std::unexpected("window gone");
    return {};
  }
  std::vector<Emitted> emitted() const {
    std::lock_guard lock(mu_);
    return emitted_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Emitted> emitted_;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

const CredentialRecord kActive{1, "device-1", "refresh-1", CredentialState::active};

struct Fixture {
  rt::testing::Loop loop;
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  std::shared_ptr<MemoryKeychain> keychain = std::make_shared<MemoryKeychain>();
  std::shared_ptr<FakeEdgeApi> api = std::make_shared<FakeEdgeApi>();
  std::shared_ptr<DeviceAuthManager> manager =
      DeviceAuthManager::make(api, std::make_shared<KeyringCredentialStore>(keychain),
                              loop.executor(), device_auth::DeviceAuthOptions{clock, 2s});
  RecordingEmitter emitter;

  ~Fixture() {
    manager->cancel_local();
    loop.settle();
  }

  void put(const CredentialRecord& r) {
    ASSERT_TRUE(keychain->set(KeyringCredentialStore::kService, KeyringCredentialStore::kAccount,
                              r.to_json_text()));
  }

  template <class T>
  T run(rt::Task<T> task) {
    auto out = std::make_shared<std::optional<T>>();
    boost::asio::co_spawn(loop.executor(), std::move(task), [out](std::exception_ptr e, T r) {
      if (e) std::rethrow_exception(e);
      out->emplace(std::move(r));
    });
    loop.settle();
    if (!out->has_value()) {
      ADD_FAILURE() << "the command did not finish";
      throw std::runtime_error("not finished");
    }
    return std::move(**out);
  }
};

// Runs `command` with standard error captured; its lines come back in `lines`.
template <class F>
auto capturing(std::vector<std::string>& lines, F command) {
  ::testing::internal::CaptureStderr();
  auto r = command();
  lines = lines_of(::testing::internal::GetCapturedStderr());
  return r;
}

TEST(BeginAuthLoginCommand, WithoutManagerRejectsWithTheUnavailableError) {
  struct Case {
    std::optional<AuthError> kept;
    AppError expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt,
       AppError("invalid_configuration", "auth", "Device authentication is unavailable", false,
                "Configure SUPABASE_FUNCTIONS_URL")},
      {AuthError::stable("invalid_edge_url", "Edge URL must use HTTPS"),
       AppError("invalid_edge_url", "auth", "Edge URL must use HTTPS", false,
                "Retry device sign-in")},
  };
  for (const auto& c : cases) {
    Fixture f;
    std::vector<std::string> lines;
    const auto r = capturing(lines, [&] {
      return f.run(begin_auth_login(nullptr, c.kept, f.emitter, "install-1", "Desk"));
    });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.expected);
    EXPECT_EQ(lines, std::vector<std::string>(
                         {"[sorvanel:auth-command] begin_auth_login invoked; configured=false"}));
    EXPECT_TRUE(f.emitter.emitted().empty());
  }
}

TEST(BeginAuthLoginCommand, PublishesThePendingSnapshot) {
  Fixture f;
  std::vector<std::string> lines;
  const auto r = capturing(lines, [&] {
    return f.run(begin_auth_login(f.manager, std::nullopt, f.emitter, "install-1", "Desk"));
  });

  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->status(), "pending");
  EXPECT_EQ(f.api->calls_of("create"), std::vector<device_auth::testing::ApiCall>(
                                           {{"create", {"install-1", "Desk", "macos", "0.1.2"}}}));
  EXPECT_EQ(lines, std::vector<std::string>(
                       {"[sorvanel:auth-command] begin_auth_login invoked; configured=true",
                        "[sorvanel:auth-command] begin_auth_login returned status=pending"}));
  EXPECT_EQ(f.emitter.emitted(),
            std::vector<Emitted>({{"controls", "auth://state",
                                   R"({"status":"pending","challengeId":"challenge-1",)"
                                   R"("manualCode":"ABCD-EFGH",)"
                                   R"("qrUri":"sorvanel://pair?c=challenge-1",)"
                                   R"("expiresAt":"2026-01-01T00:10:00Z"})"}}));
}

TEST(BeginAuthLoginCommand, FailureIsMappedAndNothingIsEmitted) {
  struct Case {
    AuthError error;
    bool recoverable;
  };
  for (const auto& c : {Case{AuthError::network("connection refused"), true},
                        Case{AuthError::http(429, "rate_limited", "Slow down"), false}}) {
    Fixture f;
    f.api->script_create(std::unexpected(c.error));
    std::vector<std::string> lines;
    const auto r = capturing(lines, [&] {
      return f.run(begin_auth_login(f.manager, std::nullopt, f.emitter, "install-1", "Desk"));
    });

    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), AppError(c.error.code, "auth", c.error.message, c.recoverable,
                                  "Retry device sign-in"));
    EXPECT_EQ(lines, std::vector<std::string>(
                         {"[sorvanel:auth-command] begin_auth_login invoked; configured=true",
                          "[sorvanel:auth-command] begin_auth_login failed code=" + c.error.code +
                              " message=" + c.error.message}));
    EXPECT_TRUE(f.emitter.emitted().empty());
  }
}

TEST(BeginAuthLoginCommand, StillSignedInIsRefused) {
  Fixture f;
  f.put(kActive);
  f.api->script_refresh(device_auth::TokenResponse{"access-2", "device-1", "refresh-2", {}});
  std::vector<std::string> lines;
  const auto r = capturing(lines, [&] {
    return f.run(begin_auth_login(f.manager, std::nullopt, f.emitter, "install-1", "Desk"));
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "already_signed_in");
  EXPECT_FALSE(r.error().recoverable);
  EXPECT_EQ(lines.back(),
            "[sorvanel:auth-command] begin_auth_login failed code=already_signed_in message=Sign "
            "out before authorizing another device");
  EXPECT_TRUE(f.emitter.emitted().empty());
}

}  // namespace
}  // namespace sorvanel::commands

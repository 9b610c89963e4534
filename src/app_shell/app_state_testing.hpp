#pragma once

// Test support for everything built on the application state: an
// environment of the test's own, scripted capture sources, and the loopback
// hosted functions with the backend's temporary-key route on one origin.
// Nothing here reaches off this machine.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_shell/app_state.hpp"
#include "audio/fake_capture.hpp"
#include "device_auth/credentials.hpp"
#include "device_auth/types.hpp"
#include "fake_device_auth.hpp"
#include "fake_usage.hpp"
#include "net/loopback_testing.hpp"
#include "platform/keychain.hpp"
#include "stt/fake_transport.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace sorvanel::app_shell::testing {

// Only these variables are set; every other one is unset.
inline platform::EnvLookup env_of(std::map<std::string, std::string> variables) {
  return [variables = std::move(variables)](const char* name) -> std::optional<std::string> {
    auto it = variables.find(name);
    if (it == variables.end()) return std::nullopt;
    return it->second;
  };
}

// The hosted functions (device authorization and usage) and the backend's
// temporary-key route, on one loopback origin.
class LoopbackBackend {
 public:
  static constexpr std::string_view kDevice = "00000000-0000-4000-8000-00000000000a";

  LoopbackBackend() {
    auth.server().route("POST", "/api/v1/soniox/temp-key", [](const fakes::RecordedRequest&) {
      util::ordered_json body;
      body["api_key"] = "temp:key-1";
      body["expires_at"] = util::format_rfc3339(util::UtcTime::from_system_clock(
          std::chrono::system_clock::now() + std::chrono::hours(1)));
      return fakes::HttpReply::json(200, util::to_json_text(body));
    });
    started = auth.start();
    usage.set_bearer_check([this](std::string_view token) {
      const auto d = auth.device(kDevice);
      return d && !d->revoked && d->access_token == token;
    });
  }

  // A device the hosted function knows, with its credential stored in
  // `keychain` as an earlier sign-in leaves it.
  void add_signed_in_device(platform::Keychain& keychain,
                            std::optional<std::string> account_display) {
    fakes::FakeDeviceAuth::Device device;
    device.id = std::string(kDevice);
    device.refresh_credential = "refresh-0";
    device.access_token = "access-0";
    device.account_display = std::move(account_display);
    auth.add_device(device);
    (void)keychain.set(device_auth::KeyringCredentialStore::kService,
                       device_auth::KeyringCredentialStore::kAccount,
                       device_auth::CredentialRecord{1, std::string(kDevice), "refresh-0",
                                                     device_auth::CredentialState::active}
                           .to_json_text());
  }

  // SUPABASE_FUNCTIONS_URL and RTT_SERVER_URL naming this origin.
  std::string functions_url() const { return auth.url(); }
  std::string backend_url() const { return auth.server().url(""); }

  // Requests to the usage function, as "GET summary", "POST leases"...
  std::vector<std::string> usage_calls() const {
    std::vector<std::string> out;
    for (const auto& r : usage.requests()) {
      if (!r.path.starts_with("/functions/v1/usage/")) continue;
      out.push_back(r.method + " " + usage.relative_path(r));
    }
    return out;
  }

  fakes::FakeDeviceAuth auth;
  fakes::FakeUsage usage{auth.server()};
  bool started = false;
};

// Options over the loopback origin, a memory keychain, scripted capture and
// in-process recognition connections.
struct TestParts {
  std::shared_ptr<platform::MemoryKeychain> keychain = std::make_shared<platform::MemoryKeychain>();
  std::shared_ptr<audio::testing::FakeMicrophones> microphones =
      std::make_shared<audio::testing::FakeMicrophones>();
  std::shared_ptr<audio::testing::FakeSystemAudio> system_audio =
      std::make_shared<audio::testing::FakeSystemAudio>();
  std::shared_ptr<stt::testing::FakeTransportFactory> recognition =
      std::make_shared<stt::testing::FakeTransportFactory>();

  AppStateOptions options(std::map<std::string, std::string> env) const {
    AppStateOptions o;
    o.env = env_of(std::move(env));
    o.keychain = keychain;
    o.microphones = microphones;
    o.system_audio = system_audio;
    o.recognition = recognition;
    o.services.temp_key = net::testing::on_loopback(o.services.temp_key);
    return o;
  }
};

}  // namespace sorvanel::app_shell::testing

#pragma once

// Test support for everything built on the application state: an
// environment of the test's own, scripted capture sources, and the loopback
// hosted functions with the backend's temporary-key route on one origin.
// Nothing here reaches off this machine.

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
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

// An RFC 3339 time this far from now.
inline std::string rfc3339_in(std::chrono::seconds from_now) {
  return util::format_rfc3339(
      util::UtcTime::from_system_clock(std::chrono::system_clock::now() + from_now));
}

// The hosted functions (device authorization and usage) and the backend's
// temporary-key route, on one loopback origin. The key route issues
// "temp:key-1" for an hour unless a test scripts its replies.
class LoopbackBackend {
 public:
  static constexpr std::string_view kDevice = "00000000-0000-4000-8000-00000000000a";

  LoopbackBackend() {
    auth.server().route("POST", "/api/v1/soniox/temp-key", [this](const fakes::RecordedRequest& r) {
      std::lock_guard lock(mu_);
      key_requests_.push_back(r);
      if (key_script_.empty()) return key_reply("temp:key-1", rfc3339_in(std::chrono::hours(1)));
      fakes::HttpReply reply = std::move(key_script_.front());
      key_script_.pop_front();
      return reply;
    });
    started = auth.start();
    usage.set_bearer_check([this](std::string_view token) {
      const auto d = auth.device(kDevice);
      return d && !d->revoked && d->access_token == token;
    });
  }

  // A device the hosted function knows, as an earlier sign-in left it on the
  // service's side.
  void add_known_device(std::optional<std::string> account_display = std::nullopt) {
    fakes::FakeDeviceAuth::Device device;
    device.id = std::string(kDevice);
    device.refresh_credential = "refresh-0";
    device.access_token = "access-0";
    device.account_display = std::move(account_display);
    auth.add_device(device);
  }

  // The known device with its credential also stored in `keychain`, as an
  // earlier sign-in leaves it. False when the keychain refused it.
  bool add_signed_in_device(platform::Keychain& keychain,
                            std::optional<std::string> account_display) {
    add_known_device(std::move(account_display));
    return keychain
        .set(device_auth::KeyringCredentialStore::kService,
             device_auth::KeyringCredentialStore::kAccount,
             device_auth::CredentialRecord{1, std::string(kDevice), "refresh-0",
                                           device_auth::CredentialState::active}
                 .to_json_text())
        .has_value();
  }

  // A reply of the temporary-key route.
  static fakes::HttpReply key_reply(std::string_view api_key, std::string_view expires_at) {
    util::ordered_json body;
    body["api_key"] = std::string(api_key);
    body["expires_at"] = std::string(expires_at);
    return fakes::HttpReply::json(200, util::to_json_text(body));
  }
  // The key route's next replies, in order, before it falls back to its own.
  void script_key(fakes::HttpReply reply) {
    std::lock_guard lock(mu_);
    key_script_.push_back(std::move(reply));
  }
  std::vector<fakes::RecordedRequest> key_requests() const {
    std::lock_guard lock(mu_);
    return key_requests_;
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

  // Requests to the device-authorization function.
  std::size_t device_auth_requests() const {
    std::size_t n = 0;
    for (const auto& r : auth.requests()) n += r.path.starts_with("/functions/v1/device-auth/");
    return n;
  }

 private:
  // Ahead of the server, so that they outlive its handlers.
  mutable std::mutex mu_;
  std::deque<fakes::HttpReply> key_script_;
  std::vector<fakes::RecordedRequest> key_requests_;

 public:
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

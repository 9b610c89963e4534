#pragma once

// The device credential kept across restarts: one record in one keychain
// item, read as a whole and replaced only by compare-and-swap so that two
// sign-in flows never overwrite each other's result.

#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "device_auth/types.hpp"
#include "platform/keychain.hpp"

namespace sorvanel::device_auth {

// Both calls are synchronous and do the keychain work on the calling thread;
// asynchronous callers call them directly.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The stored record, tombstones included; no value when there is no item.
  virtual std::expected<std::optional<CredentialRecord>, AuthError> load() = 0;

  // Replaces the stored state with `next` (nothing: remove the item) only if
  // it still equals `expected` (nothing: no item). True when the swap
  // happened, false when the stored state differed and nothing was written.
  virtual std::expected<bool, AuthError> compare_exchange(
      const std::optional<CredentialRecord>& expected,
      const std::optional<CredentialRecord>& next) = 0;
};

class KeyringCredentialStore final : public CredentialStore {
 public:
  static constexpr std::string_view kService = "com.sorvanel.desktop.device-auth";
  static constexpr std::string_view kAccount = "device-credential-v1";

  // Touches no item.
  explicit KeyringCredentialStore(std::shared_ptr<platform::Keychain> keychain);

  std::expected<std::optional<CredentialRecord>, AuthError> load() override;
  std::expected<bool, AuthError> compare_exchange(
      const std::optional<CredentialRecord>& expected,
      const std::optional<CredentialRecord>& next) override;

 private:
  std::shared_ptr<platform::Keychain> keychain_;
};

}  // namespace sorvanel::device_auth

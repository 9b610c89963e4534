#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/env.hpp"
#include "platform/secret_string.hpp"

namespace sorvanel::platform {

// Why a keychain operation failed. Callers map every kind to their own error;
// the kinds exist so that tests and diagnostics can tell them apart.
enum class KeychainErrorKind {
  unavailable,      // no keychain service can be reached (no session bus, no daemon)
  locked,           // the keyring (or the item) is locked; we never prompt to unlock it
  invalid_address,  // service or account empty, not UTF-8 or holding a NUL
  invalid_data,     // a stored value is not valid UTF-8, or a value to store is not
  failed,           // any other failure of the backend
};

std::string_view keychain_error_kind_name(KeychainErrorKind kind) noexcept;

// The backend's own description, never a secret value.
struct KeychainError {
  KeychainErrorKind kind = KeychainErrorKind::failed;
  std::string message;

  friend bool operator==(const KeychainError&, const KeychainError&) = default;
};

// Generic-password items addressed by (service, account), holding UTF-8 text.
// Every call is synchronous and does its work on the calling thread; callers
// choose the thread. Implementations are safe to call from several threads.
class Keychain {
 public:
  virtual ~Keychain() = default;

  // The stored text; no value when there is no item (not an error). A stored
  // value that is not valid UTF-8 is an error, never altered text.
  virtual std::expected<std::optional<SecretString>, KeychainError> get(
      std::string_view service, std::string_view account) = 0;

  // Creates the item or replaces its value. The value must be valid UTF-8.
  virtual std::expected<void, KeychainError> set(std::string_view service, std::string_view account,
                                                 std::string_view value) = 0;

  // Removes the item; a missing item counts as removed.
  virtual std::expected<void, KeychainError> remove(std::string_view service,
                                                    std::string_view account) = 0;
};

// The check every backend makes before it touches an item: service and account
// are non-empty UTF-8 without NUL bytes.
std::expected<void, KeychainError> check_keychain_address(std::string_view service,
                                                          std::string_view account);

// ---------------------------------------------------------------------------
// In-memory keychain for tests, with fault injection.

class MemoryKeychain final : public Keychain {
 public:
  enum class Operation { get, set, remove };

  std::expected<std::optional<SecretString>, KeychainError> get(std::string_view service,
                                                                std::string_view account) override;
  std::expected<void, KeychainError> set(std::string_view service, std::string_view account,
                                         std::string_view value) override;
  std::expected<void, KeychainError> remove(std::string_view service,
                                            std::string_view account) override;

  // Every later call of `op` fails with `error` (and changes nothing) until
  // clear_failure(op).
  void fail(Operation op, KeychainError error);
  void clear_failure(Operation op);
  // As if no keychain service could be reached: every operation fails.
  void make_unavailable(std::string message = "keychain service unavailable");

  // Stores bytes as they are, bypassing checks and faults: how a value that
  // is not UTF-8 (written by something else) gets into the keychain.
  void put_raw(std::string_view service, std::string_view account, std::string_view bytes);
  // The stored bytes, bypassing checks, faults and hooks.
  std::optional<std::string> peek(std::string_view service, std::string_view account) const;

  // Runs `action` once, right before the next call of `op` does its work and
  // with no lock held: a change "from outside" between two calls of a caller.
  void before_next(Operation op, std::function<void(MemoryKeychain&)> action);

  // How many calls of `op` were made (failed ones included).
  std::size_t calls(Operation op) const;

 private:
  using Key = std::pair<std::string, std::string>;

  // Counts the call, runs a pending hook, then gives the injected failure.
  std::optional<KeychainError> enter(Operation op);

  mutable std::mutex mutex_;
  std::map<Key, std::string> items_;
  std::map<Operation, KeychainError> failures_;
  std::map<Operation, std::function<void(MemoryKeychain&)>> hooks_;
  std::map<Operation, std::size_t> calls_;
};

// ---------------------------------------------------------------------------
// The desktop's keychain: the freedesktop Secret Service (gnome-keyring,
// KWallet...) through libsecret.

// The session bus address to use, read from the environment. Only an address
// that names a bus is accepted: DBUS_SESSION_BUS_ADDRESS, else the socket
// $XDG_RUNTIME_DIR/bus when it exists. An "autolaunch:" address, which would
// start a new bus daemon (possibly for another display), is refused, as is no
// address at all.
std::expected<std::string, KeychainError> session_bus_address(const EnvLookup& getenv);

// Items live in the default collection (the "login" keyring) with the
// attributes "service" and "account" under this schema name, so items of other
// applications with the same attributes are never matched.
inline constexpr std::string_view kSecretSchemaName = "app.sorvanel.business.GenericPassword";

class SecretServiceKeychain final : public Keychain {
 public:
  // Reaches the Secret Service on the session bus named by the environment
  // (checked once, here); without one every call fails as "unavailable".
  SecretServiceKeychain();
  ~SecretServiceKeychain() override;
  SecretServiceKeychain(const SecretServiceKeychain&) = delete;
  SecretServiceKeychain& operator=(const SecretServiceKeychain&) = delete;

  std::expected<std::optional<SecretString>, KeychainError> get(std::string_view service,
                                                                std::string_view account) override;
  std::expected<void, KeychainError> set(std::string_view service, std::string_view account,
                                         std::string_view value) override;
  std::expected<void, KeychainError> remove(std::string_view service,
                                            std::string_view account) override;

 private:
  struct Connection;

  // Reaches the service on first use and again after the bus went away.
  // Called with the process-wide Secret Service lock held: every instance
  // shares libsecret's one service object, so calls run one at a time.
  std::expected<Connection*, KeychainError> connection();

  std::expected<std::string, KeychainError> bus_address_;
  std::unique_ptr<Connection> connection_;
};

}  // namespace sorvanel::platform

/*
 * Checks item addresses, keeps test items in a mutex-guarded map, and picks the session bus
 * address from the environment. The in-memory get, set and remove first pass through enter(), then
 * the address check, and only then take the lock for the map, so an injected failure is reported
 * even for a bad address. The lock is free between those steps, which lets a hook or another
 * thread change items in between. Old values are wiped before they are replaced or erased.
 */
#include "platform/keychain.hpp"

#include <sys/stat.h>

#include "util/text.hpp"

namespace sorvanel::platform {

std::string_view keychain_error_kind_name(KeychainErrorKind kind) noexcept {
  switch (kind) {
    case KeychainErrorKind::unavailable:
      return "unavailable";
    case KeychainErrorKind::locked:
      return "locked";
    case KeychainErrorKind::invalid_address:
      return "invalid_address";
    case KeychainErrorKind::invalid_data:
      return "invalid_data";
    case KeychainErrorKind::failed:
      return "failed";
  }
  // Reached only when kind holds a value outside the enumerators.
  return "failed";
}

std::expected<void, KeychainError> check_keychain_address(std::string_view service,
                                                          std::string_view account) {
  auto usable = [](std::string_view s) {
    // NUL is valid UTF-8, so it needs its own test: a C string API would read "svc\0x" as "svc"
    // and address another item.
    return !s.empty() && s.find('\0') == std::string_view::npos && util::is_valid_utf8(s);
  };
  if (!usable(service)) {
    return std::unexpected(KeychainError{KeychainErrorKind::invalid_address,
                                         "keychain service name must be non-empty UTF-8 text"});
  }
  if (!usable(account)) {
    return std::unexpected(KeychainError{KeychainErrorKind::invalid_address,
                                         "keychain account name must be non-empty UTF-8 text"});
  }
  return {};
}

// ---------------------------------------------------------------------------
// MemoryKeychain

std::optional<KeychainError> MemoryKeychain::enter(Operation op) {
  std::function<void(MemoryKeychain&)> hook;
  {
    std::lock_guard lock(mutex_);
    ++calls_[op];
    if (auto it = hooks_.find(op); it != hooks_.end()) {
      // Taken out of the map before it runs, so a set hook that itself calls set finds no hook and
      // does not recurse; that inner call is still counted.
      hook = std::move(it->second);
      hooks_.erase(it);
    }
  }
  // Outside the lock: the hook may itself change items through this object.
  if (hook) hook(*this);
  // Failures are looked up after the hook, so a hook can inject or clear the failure of the very
  // call it precedes. The entry is copied and stays for later calls.
  std::lock_guard lock(mutex_);
  if (auto it = failures_.find(op); it != failures_.end()) return it->second;
  return std::nullopt;
}

std::expected<std::optional<SecretString>, KeychainError> MemoryKeychain::get(
    std::string_view service, std::string_view account) {
  if (auto fault = enter(Operation::get)) return std::unexpected(std::move(*fault));
  if (auto ok = check_keychain_address(service, account); !ok) {
    return std::unexpected(ok.error());
  }
  std::lock_guard lock(mutex_);
  auto it = items_.find(Key{service, account});
  // Success holding an empty inner optional: no item, as opposed to an error.
  if (it == items_.end()) return std::optional<SecretString>{};
  // Only put_raw can have stored such bytes, since set refuses them.
  if (!util::is_valid_utf8(it->second)) {
    return std::unexpected(
        KeychainError{KeychainErrorKind::invalid_data, "stored keychain value is not valid UTF-8"});
  }
  return std::optional<SecretString>{SecretString(it->second)};
}

std::expected<void, KeychainError> MemoryKeychain::set(std::string_view service,
                                                       std::string_view account,
                                                       std::string_view value) {
  if (auto fault = enter(Operation::set)) return std::unexpected(std::move(*fault));
  if (auto ok = check_keychain_address(service, account); !ok) return ok;
  // Checked before the map is touched, so a refused value leaves the old one in place.
  if (!util::is_valid_utf8(value)) {
    return std::unexpected(
        KeychainError{KeychainErrorKind::invalid_data, "keychain value is not valid UTF-8"});
  }
  std::lock_guard lock(mutex_);
  auto [it, inserted] = items_.try_emplace(Key{service, account});
  // A longer new value may move the string to another buffer and free the old one, so the old text
  // is cleared first. A new entry is just empty here.
  wipe_string(it->second);
  it->second.assign(value);
  return {};
}

std::expected<void, KeychainError> MemoryKeychain::remove(std::string_view service,
                                                          std::string_view account) {
  if (auto fault = enter(Operation::remove)) return std::unexpected(std::move(*fault));
  if (auto ok = check_keychain_address(service, account); !ok) return ok;
  std::lock_guard lock(mutex_);
  if (auto it = items_.find(Key{service, account}); it != items_.end()) {
    // Erasing alone would free the memory with the secret still in it.
    wipe_string(it->second);
    items_.erase(it);
  }
  return {};
}

void MemoryKeychain::fail(Operation op, KeychainError error) {
  std::lock_guard lock(mutex_);
  failures_.insert_or_assign(op, std::move(error));
}

void MemoryKeychain::clear_failure(Operation op) {
  std::lock_guard lock(mutex_);
  failures_.erase(op);
}

void MemoryKeychain::make_unavailable(std::string message) {
  KeychainError error{KeychainErrorKind::unavailable, std::move(message)};
  std::lock_guard lock(mutex_);
  // Each operation gets its own copy, so clear_failure(Operation::get) leaves set and remove
  // failing.
  for (auto op : {Operation::get, Operation::set, Operation::remove}) {
    failures_.insert_or_assign(op, error);
  }
}

void MemoryKeychain::put_raw(std::string_view service, std::string_view account,
                             std::string_view bytes) {
  std::lock_guard lock(mutex_);
  auto [it, inserted] = items_.try_emplace(Key{service, account});
  wipe_string(it->second);
  it->second.assign(bytes);
}

std::optional<std::string> MemoryKeychain::peek(std::string_view service,
                                                std::string_view account) const {
  std::lock_guard lock(mutex_);
  auto it = items_.find(Key{service, account});
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

void MemoryKeychain::before_next(Operation op, std::function<void(MemoryKeychain&)> action) {
  std::lock_guard lock(mutex_);
  // One slot per operation: a second hook replaces one still pending.
  hooks_.insert_or_assign(op, std::move(action));
}

std::size_t MemoryKeychain::calls(Operation op) const {
  std::lock_guard lock(mutex_);
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

// ---------------------------------------------------------------------------
// Session bus address

std::expected<std::string, KeychainError> session_bus_address(const EnvLookup& getenv) {
  auto unavailable = [](std::string message) {
    return std::unexpected(KeychainError{KeychainErrorKind::unavailable, std::move(message)});
  };
  // A variable that is set decides the outcome: a blank one is refused here and never falls
  // through to XDG_RUNTIME_DIR.
  if (auto address = getenv("DBUS_SESSION_BUS_ADDRESS")) {
    std::string_view text = util::trim_white_space(*address);
    if (text.empty()) {
      return unavailable("Secret Service unavailable: DBUS_SESSION_BUS_ADDRESS is empty");
    }
    // An address list is tried in order; any autolaunch entry could start a
    // bus daemon of its own, so the whole list is refused.
    if (text.starts_with("autolaunch:") || text.find(";autolaunch:") != std::string_view::npos) {
      return unavailable(
          "Secret Service unavailable: the session bus address asks for autolaunch, which is "
          "not used");
    }
    return std::string(text);
  }
  // An empty directory is skipped, as it would otherwise turn into "/bus".
  if (auto runtime_dir = getenv("XDG_RUNTIME_DIR"); runtime_dir && !runtime_dir->empty()) {
    std::string socket_path = *runtime_dir + "/bus";
    struct stat info {};
    // Checks the file type without connecting, so a plain file named bus is refused but a socket
    // nobody listens on passes. With /run/user/1000 the result is unix:path=/run/user/1000/bus.
    if (::stat(socket_path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
      return "unix:path=" + socket_path;
    }
  }
  return unavailable(
      "Secret Service unavailable: no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is not set)");
}

}  // namespace sorvanel::platform

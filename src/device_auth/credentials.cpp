/*
 * Stores one credential record as JSON text in a single keychain item. A swap takes the
 * process-wide lock, rereads the item through load, compares, and only then writes or removes it.
 * Since load takes no lock itself, compare_exchange can call it with the non-recursive mutex
 * already held.
 */
#include "device_auth/credentials.hpp"

#include <mutex>
#include <string>
#include <utility>

namespace sorvanel::device_auth {

namespace {

// One lock for the whole process, whichever store instance or thread swaps:
// read-compare-write must be one step against every other swap. A plain
// blocking lock, held only while the keychain works.
std::mutex& keyring_cas_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

KeyringCredentialStore::KeyringCredentialStore(std::shared_ptr<platform::Keychain> keychain)
    : keychain_(std::move(keychain)) {}

std::expected<std::optional<CredentialRecord>, AuthError> KeyringCredentialStore::load() {
  auto stored = keychain_->get(kService, kAccount);
  if (!stored) return std::unexpected(AuthError::store(stored.error()));
  if (!stored->has_value()) return std::optional<CredentialRecord>{};
  auto record = CredentialRecord::from_json_text((*stored)->view());
  if (!record) return std::unexpected(AuthError::store(record.error()));
  // Checked after parsing, so text that is no record gives a store error, while a well-formed
  // record with version 0 or 2 gives credential_version.
  if (record->version != 1) {
    return std::unexpected(
        AuthError::stable("credential_version", "Stored credential version is unsupported"));
  }
  return std::optional<CredentialRecord>(std::move(*record));
}

std::expected<bool, AuthError> KeyringCredentialStore::compare_exchange(
    const std::optional<CredentialRecord>& expected, const std::optional<CredentialRecord>& next) {
  const std::lock_guard guard(keyring_cas_lock());
  auto current = load();
  if (!current) return std::unexpected(std::move(current.error()));
  // Two absent values compare equal, so a swap from nothing to nothing goes on to the remove
  // branch.
  if (*current != expected) return false;
  if (next) {
    std::string text = next->to_json_text();
    auto written = keychain_->set(kService, kAccount, text);
    // Wiped before the result is checked, so the serialised text is cleared after a failed write
    // too.
    platform::wipe_string(text);
    if (!written) return std::unexpected(AuthError::store(written.error()));
  } else {
    auto removed = keychain_->remove(kService, kAccount);
    if (!removed) return std::unexpected(AuthError::store(removed.error()));
  }
  return true;
}

}  // namespace sorvanel::device_auth

// The Secret Service backend of the keychain, through libsecret.
//
// Choices that keep it safe on a desktop and quick without one:
// - It uses the session bus only when the environment names one; GLib would
//   otherwise autolaunch a bus daemon (for whatever display is set).
// - It never unlocks anything: a locked keyring or item is an error, so no
//   password prompt can appear and no call waits for a person.
// - Only the default collection (the user's "login" keyring) is used: items
//   there persist, and reads, writes and removals see the same items.

#include <libsecret/secret.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/keychain.hpp"
#include "util/text.hpp"

namespace sorvanel::platform {
namespace {

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};
template <typename T>
using ObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct HashTableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using HashTablePtr = std::unique_ptr<GHashTable, HashTableUnref>;

// Owns a list of items and a reference to each.
struct ItemList {
  GList* list = nullptr;

  ItemList() = default;
  ItemList(const ItemList&) = delete;
  ItemList& operator=(const ItemList&) = delete;
  ItemList(ItemList&& other) noexcept : list(std::exchange(other.list, nullptr)) {}
  ItemList& operator=(ItemList&&) = delete;
  ~ItemList() { g_list_free_full(list, g_object_unref); }
};

struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

const SecretSchema* schema() {
  static const SecretSchema kSchema = [] {
    SecretSchema s{};
    s.name = kSecretSchemaName.data();
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &kSchema;
}

// The attribute table points into the caller's strings, which outlive it.
HashTablePtr attributes(const std::string& service, const std::string& account) {
  HashTablePtr table(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(table.get(), const_cast<char*>("service"),
                      const_cast<char*>(service.c_str()));
  g_hash_table_insert(table.get(), const_cast<char*>("account"),
                      const_cast<char*>(account.c_str()));
  return table;
}

std::string describe(const GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "";
  // "GDBus.Error:org.freedesktop.Secret.Error.IsLocked: ..." reads better
  // without the remote error's name.
  if (text.starts_with("GDBus.Error:")) {
    if (auto colon = text.find(": "); colon != std::string::npos) text.erase(0, colon + 2);
  }
  if (!util::is_valid_utf8(text)) text = "unreadable error text";
  return text.empty() ? std::string("unknown error") : text;
}

KeychainError from_gerror(std::string_view doing, const GError* error) {
  KeychainErrorKind kind = KeychainErrorKind::failed;
  if (error != nullptr) {
    if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) {
      kind = KeychainErrorKind::locked;
    } else if (error->domain == G_DBUS_ERROR &&
               (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN ||
                error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
                error->code == G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND ||
                error->code == G_DBUS_ERROR_SPAWN_EXEC_FAILED ||
                error->code == G_DBUS_ERROR_SPAWN_CHILD_EXITED ||
                error->code == G_DBUS_ERROR_NO_SERVER ||
                error->code == G_DBUS_ERROR_DISCONNECTED)) {
      kind = KeychainErrorKind::unavailable;
    } else if (error->domain == G_IO_ERROR &&
               (error->code == G_IO_ERROR_CLOSED || error->code == G_IO_ERROR_NOT_FOUND ||
                error->code == G_IO_ERROR_CONNECTION_REFUSED)) {
      kind = KeychainErrorKind::unavailable;
    }
  }
  std::string message(doing);
  message += ": ";
  message += describe(error);
  return KeychainError{kind, std::move(message)};
}

// Held for each whole call. libsecret hands every caller the same service
// object, and its blocking calls each spin a private main loop; one call at a
// time keeps that simple. Nothing is called back while it is held.
std::mutex& secret_service_mutex() {
  static std::mutex mutex;
  return mutex;
}

KeychainError locked_error(std::string_view doing) {
  std::string message(doing);
  message += ": the keyring is locked";
  return KeychainError{KeychainErrorKind::locked, std::move(message)};
}

}  // namespace

struct SecretServiceKeychain::Connection {
  SecretService* service = nullptr;

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (service != nullptr) g_object_unref(service);
  }

  // The default collection, or none when the service has no default alias.
  std::expected<ObjectPtr<SecretCollection>, KeychainError> default_collection(
      std::string_view doing) {
    GError* raw = nullptr;
    SecretCollection* collection = secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &raw);
    ErrorPtr error(raw);
    if (error) return std::unexpected(from_gerror(doing, error.get()));
    return ObjectPtr<SecretCollection>(collection);
  }

  // Every matching item of the default collection, locked ones included.
  std::expected<ItemList, KeychainError> search(SecretCollection* collection,
                                                const std::string& service_name,
                                                const std::string& account, bool load_secrets,
                                                std::string_view doing) {
    auto attrs = attributes(service_name, account);
    int flags = SECRET_SEARCH_ALL;
    if (load_secrets) flags |= SECRET_SEARCH_LOAD_SECRETS;
    GError* raw = nullptr;
    ItemList items;
    items.list = secret_collection_search_sync(
        collection, schema(), attrs.get(), static_cast<SecretSearchFlags>(flags), nullptr, &raw);
    ErrorPtr error(raw);
    if (error) return std::unexpected(from_gerror(doing, error.get()));
    return items;
  }
};

SecretServiceKeychain::SecretServiceKeychain() : bus_address_(session_bus_address(process_env)) {}

SecretServiceKeychain::~SecretServiceKeychain() = default;

std::expected<SecretServiceKeychain::Connection*, KeychainError>
SecretServiceKeychain::connection() {
  // GLib would autolaunch a bus when the environment names none; the check
  // made at construction keeps it from ever being asked then.
  if (!bus_address_) return std::unexpected(bus_address_.error());
  if (connection_) {
    GDBusConnection* bus = g_dbus_proxy_get_connection(G_DBUS_PROXY(connection_->service));
    if (bus != nullptr && !g_dbus_connection_is_closed(bus)) return connection_.get();
    connection_.reset();
  }
  auto next = std::make_unique<Connection>();
  GError* raw = nullptr;
  // Opening a session lets secrets travel encrypted between the daemon and us.
  next->service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
  if (ErrorPtr error(raw); error || next->service == nullptr) {
    auto failure = from_gerror("Secret Service unavailable", error.get());
    failure.kind = KeychainErrorKind::unavailable;
    return std::unexpected(std::move(failure));
  }
  // Losing the session bus must end our keychain access, not the process
  // (GLib's default for its shared session connection).
  if (GDBusConnection* bus = g_dbus_proxy_get_connection(G_DBUS_PROXY(next->service))) {
    g_dbus_connection_set_exit_on_close(bus, FALSE);
  }
  connection_ = std::move(next);
  return connection_.get();
}

std::expected<std::optional<SecretString>, KeychainError> SecretServiceKeychain::get(
    std::string_view service, std::string_view account) {
  constexpr std::string_view kDoing = "cannot read the keychain item";
  if (auto ok = check_keychain_address(service, account); !ok) return std::unexpected(ok.error());
  std::lock_guard lock(secret_service_mutex());
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  auto collection = (*conn)->default_collection(kDoing);
  if (!collection) return std::unexpected(collection.error());
  if (!*collection) return std::optional<SecretString>{};

  std::string service_name(service), account_name(account);
  auto items = (*conn)->search(collection->get(), service_name, account_name, true, kDoing);
  if (!items) return std::unexpected(items.error());
  if (items->list == nullptr) return std::optional<SecretString>{};

  // Several matching items can exist when another program wrote one too;
  // the first unlocked one with a value answers.
  bool any_locked = false;
  for (GList* l = items->list; l != nullptr; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    if (secret_item_get_locked(item)) {
      any_locked = true;
      continue;
    }
    ValuePtr value(secret_item_get_secret(item));
    if (!value) continue;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    std::string_view text(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0);
    if (!util::is_valid_utf8(text)) {
      return std::unexpected(KeychainError{KeychainErrorKind::invalid_data,
                                           "stored keychain value is not valid UTF-8"});
    }
    return std::optional<SecretString>{SecretString(text)};
  }
  if (any_locked) return std::unexpected(locked_error(kDoing));
  return std::unexpected(KeychainError{KeychainErrorKind::failed,
                                       std::string(kDoing) + ": the item's secret could not be "
                                                             "retrieved"});
}

std::expected<void, KeychainError> SecretServiceKeychain::set(std::string_view service,
                                                              std::string_view account,
                                                              std::string_view value) {
  constexpr std::string_view kDoing = "cannot write the keychain item";
  if (auto ok = check_keychain_address(service, account); !ok) return ok;
  if (!util::is_valid_utf8(value)) {
    return std::unexpected(
        KeychainError{KeychainErrorKind::invalid_data, "keychain value is not valid UTF-8"});
  }
  std::lock_guard lock(secret_service_mutex());
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  auto collection = (*conn)->default_collection(kDoing);
  if (!collection) return std::unexpected(collection.error());
  if (!*collection) {
    // Creating a keyring would ask the user for its password.
    return std::unexpected(KeychainError{KeychainErrorKind::unavailable,
                                         std::string(kDoing) + ": there is no default keyring"});
  }
  // Writing into a locked keyring would make the daemon prompt for its
  // password; refuse instead.
  if (secret_collection_get_locked(collection->get())) return std::unexpected(locked_error(kDoing));

  std::string service_name(service), account_name(account);
  auto attrs = attributes(service_name, account_name);
  std::string label = service_name + " (" + account_name + ")";
  // SecretValue copies the bytes into its own memory, which it wipes when freed.
  ValuePtr secret(secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain"));
  GError* raw = nullptr;
  SecretItem* item =
      secret_item_create_sync(collection->get(), schema(), attrs.get(), label.c_str(), secret.get(),
                              SECRET_ITEM_CREATE_REPLACE, nullptr, &raw);
  ErrorPtr error(raw);
  if (error) return std::unexpected(from_gerror(kDoing, error.get()));
  if (item != nullptr) g_object_unref(item);
  return {};
}

std::expected<void, KeychainError> SecretServiceKeychain::remove(std::string_view service,
                                                                 std::string_view account) {
  constexpr std::string_view kDoing = "cannot delete the keychain item";
  if (auto ok = check_keychain_address(service, account); !ok) return ok;
  std::lock_guard lock(secret_service_mutex());
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  auto collection = (*conn)->default_collection(kDoing);
  if (!collection) return std::unexpected(collection.error());
  if (!*collection) return {};

  std::string service_name(service), account_name(account);
  auto items = (*conn)->search(collection->get(), service_name, account_name, false, kDoing);
  if (!items) return std::unexpected(items.error());
  // Deleting a locked item would prompt; a locked match is an error and
  // nothing is deleted.
  for (GList* l = items->list; l != nullptr; l = l->next) {
    if (secret_item_get_locked(static_cast<SecretItem*>(l->data))) {
      return std::unexpected(locked_error(kDoing));
    }
  }
  for (GList* l = items->list; l != nullptr; l = l->next) {
    GError* raw = nullptr;
    secret_item_delete_sync(static_cast<SecretItem*>(l->data), nullptr, &raw);
    ErrorPtr error(raw);
    // Gone already (deleted by someone else in between) is what we wanted.
    if (error && !(error->domain == G_DBUS_ERROR && error->code == G_DBUS_ERROR_UNKNOWN_METHOD) &&
        !(error->domain == G_DBUS_ERROR && error->code == G_DBUS_ERROR_UNKNOWN_OBJECT)) {
      return std::unexpected(from_gerror(kDoing, error.get()));
    }
  }
  return {};
}

}  // namespace sorvanel::platform

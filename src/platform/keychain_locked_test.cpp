// A locked keyring: the keychain reports it and never asks for the password.
// Its own program, because the keyring stays locked once this has run.

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <chrono>

#include "platform/keychain.hpp"

namespace sorvanel::platform {
namespace {

void lock_default_keyring() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  ASSERT_NE(service, nullptr) << error->message;
  SecretCollection* login = secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(login, nullptr) << (error ? error->message : "no default keyring");
  GList* objects = g_list_append(nullptr, login);
  secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
  ASSERT_EQ(error, nullptr) << error->message;
  EXPECT_TRUE(secret_collection_get_locked(login));
  g_list_free(objects);
  g_object_unref(login);
  g_object_unref(service);
}

TEST(SecretServiceLockedKeyring, EveryOperationFailsAsLockedWithoutAPrompt) {
  SecretServiceKeychain keychain;
  ASSERT_TRUE(keychain.set("test.sorvanel.locked", "account", "stored-before-lock"));
  lock_default_keyring();

  const auto started = std::chrono::steady_clock::now();
  auto got = keychain.get("test.sorvanel.locked", "account");
  ASSERT_FALSE(got) << "a locked item was read";
  EXPECT_EQ(got.error().kind, KeychainErrorKind::locked) << got.error().message;
  EXPECT_EQ(got.error().message.find("stored-before-lock"), std::string::npos);

  auto set = keychain.set("test.sorvanel.locked", "account", "new");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().kind, KeychainErrorKind::locked) << set.error().message;

  auto removed = keychain.remove("test.sorvanel.locked", "account");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().kind, KeychainErrorKind::locked) << removed.error().message;

  // An item that does not exist cannot be locked: reading it is still "none"
  // and removing it still succeeds.
  auto missing = keychain.get("test.sorvanel.locked", "never-written");
  ASSERT_TRUE(missing) << missing.error().message;
  EXPECT_FALSE(missing->has_value());
  EXPECT_TRUE(keychain.remove("test.sorvanel.locked", "never-written"));
  // A prompt would wait for a person (or fail after a long D-Bus timeout).
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

}  // namespace
}  // namespace sorvanel::platform

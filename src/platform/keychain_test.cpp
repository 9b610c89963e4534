// The keychain contract, run against the in-memory keychain and against a real
// Secret Service (gnome-keyring in a private D-Bus session, see
// scripts/with-keyring), plus what only one of them does.

#include "platform/keychain.hpp"

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace sorvanel::platform {
namespace {

using Op = MemoryKeychain::Operation;

// Writes bytes that are not UTF-8 the way another program could: straight
// into the store, past the keychain's own checks.
using PlantRaw =
    std::function<void(std::string_view service, std::string_view account, std::string_view)>;

struct Harness {
  std::shared_ptr<Keychain> keychain;
  PlantRaw plant_raw;
};

Harness memory_harness() {
  auto memory = std::make_shared<MemoryKeychain>();
  return {memory, [memory](std::string_view s, std::string_view a, std::string_view bytes) {
            memory->put_raw(s, a, bytes);
          }};
}

// A schema with our two attributes under any name.
SecretSchema schema_named(const char* name) {
  SecretSchema schema{};
  schema.name = name;
  schema.flags = SECRET_SCHEMA_NONE;
  schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
  schema.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
  return schema;
}

void plant_in_secret_service(std::string_view service, std::string_view account,
                             std::string_view bytes) {
  const SecretSchema schema = schema_named(kSecretSchemaName.data());
  std::string s(service), a(account);
  GError* error = nullptr;
  secret_password_store_binary_sync(
      &schema, SECRET_COLLECTION_DEFAULT, "planted by a test",
      secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "application/octet-stream"),
      nullptr, &error, "service", s.c_str(), "account", a.c_str(), nullptr);
  ASSERT_EQ(error, nullptr) << error->message;
}

Harness secret_service_harness() {
  return {std::make_shared<SecretServiceKeychain>(), plant_in_secret_service};
}

struct BackendParam {
  std::string name;
  Harness (*make)();
};

class KeychainContract : public ::testing::TestWithParam<BackendParam> {
 protected:
  void SetUp() override {
    harness_ = GetParam().make();
    // Items of one daemon outlive a test: every test uses services of its own.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    prefix_ = std::string("test.sorvanel.") + info->name();
    for (char& c : prefix_) {
      if (c == '/') c = '.';
    }
  }

  Keychain& keychain() { return *harness_.keychain; }
  std::string service(std::string_view suffix = "main") const {
    return prefix_ + "." + std::string(suffix);
  }

  // The stored text, or a marker for "no item" / the error's kind.
  std::string read(const std::string& svc, std::string_view account) {
    auto got = keychain().get(svc, account);
    if (!got) return "error:" + std::string(keychain_error_kind_name(got.error().kind));
    if (!got->has_value()) return "<none>";
    return std::string((*got)->view());
  }

  Harness harness_;
  std::string prefix_;
};

TEST_P(KeychainContract, ReadOfAnItemNeverWrittenIsNoItemNotAnError) {
  EXPECT_EQ(read(service(), "never-written"), "<none>");
}

TEST_P(KeychainContract, ValuesRoundTripExactly) {
  const std::vector<std::string> values = {
      "plain-token",
      R"({"version":1,"device_id":"0f7c","refresh_credential":"r","state":"active"})",
      "ünïcødé ✓ 漢字 🙂",
      "  leading and trailing white space\t\n",
      "",
      std::string(8192, 'k'),
  };
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::string account = "account-" + std::to_string(i);
    ASSERT_TRUE(keychain().set(service(), account, values[i])) << "value #" << i;
    EXPECT_EQ(read(service(), account), values[i]) << "value #" << i;
  }
}

TEST_P(KeychainContract, SetReplacesTheValueAndLeavesOneItem) {
  ASSERT_TRUE(keychain().set(service(), "token", "first"));
  ASSERT_TRUE(keychain().set(service(), "token", "second"));
  EXPECT_EQ(read(service(), "token"), "second");
  // A second item left behind by the replacement would surface after one
  // removal.
  ASSERT_TRUE(keychain().remove(service(), "token"));
  EXPECT_EQ(read(service(), "token"), "<none>");
}

TEST_P(KeychainContract, RemoveOfAMissingItemSucceedsTwiceInARow) {
  EXPECT_TRUE(keychain().remove(service(), "never-written"));
  ASSERT_TRUE(keychain().set(service(), "token", "value"));
  EXPECT_TRUE(keychain().remove(service(), "token"));
  EXPECT_EQ(read(service(), "token"), "<none>");
  EXPECT_TRUE(keychain().remove(service(), "token"));
  EXPECT_TRUE(keychain().remove(service(), "token"));
}

TEST_P(KeychainContract, ItemsAreKeptApartByServiceAndByAccount) {
  struct Item {
    std::string service;
    std::string account;
    std::string value;
  };
  // The real layout: one service with two accounts, and the same account name
  // under two services.
  const std::vector<Item> items = {
      {service("device-auth"), "installation-id-v1", "id-value"},
      {service("device-auth"), "device-credential-v1", "credential-value"},
      {service("business"), "installation-id-v1", "other-service-value"},
      {service("business"), "desktop-refresh-token", "refresh-value"},
  };
  for (const auto& item : items)
    ASSERT_TRUE(keychain().set(item.service, item.account, item.value));
  for (const auto& item : items) {
    EXPECT_EQ(read(item.service, item.account), item.value) << item.service << "/" << item.account;
  }
  // Same account, other service: removing one leaves the other.
  ASSERT_TRUE(keychain().remove(service("device-auth"), "installation-id-v1"));
  EXPECT_EQ(read(service("device-auth"), "installation-id-v1"), "<none>");
  EXPECT_EQ(read(service("business"), "installation-id-v1"), "other-service-value");
  EXPECT_EQ(read(service("device-auth"), "device-credential-v1"), "credential-value");
  // A service name that merely extends another is a different service.
  EXPECT_EQ(read(service("device-auth") + "x", "device-credential-v1"), "<none>");
}

TEST_P(KeychainContract, StoredBytesThatAreNotUtf8AreAnErrorNeverAlteredText) {
  const std::string bad = std::string("tok\xff\xfe") + "en-SECRET";
  harness_.plant_raw(service(), "token", bad);
  auto got = keychain().get(service(), "token");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, KeychainErrorKind::invalid_data);
  EXPECT_EQ(got.error().message.find("SECRET"), std::string::npos) << "the value leaked";
  // The item is left as it was: a second read fails the same way.
  EXPECT_EQ(read(service(), "token"), "error:invalid_data");
  // Writing a good value repairs it.
  ASSERT_TRUE(keychain().set(service(), "token", "good"));
  EXPECT_EQ(read(service(), "token"), "good");
}

TEST_P(KeychainContract, AValueThatIsNotUtf8IsRefusedAndTheStoredOneKept) {
  ASSERT_TRUE(keychain().set(service(), "token", "kept"));
  auto set = keychain().set(service(), "token", "bad\xc3");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().kind, KeychainErrorKind::invalid_data);
  EXPECT_EQ(read(service(), "token"), "kept");
}

TEST_P(KeychainContract, EmptyOrMalformedNamesAreRefusedByEveryOperation) {
  const std::vector<std::pair<std::string, std::string>> addresses = {
      {"", "account"},
      {service(), ""},
      {std::string("svc\0x", 5), "account"},
      {service(), "acc\xff"},
  };
  for (const auto& [svc, account] : addresses) {
    auto got = keychain().get(svc, account);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, KeychainErrorKind::invalid_address);
    auto set = keychain().set(svc, account, "v");
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().kind, KeychainErrorKind::invalid_address);
    auto removed = keychain().remove(svc, account);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().kind, KeychainErrorKind::invalid_address);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, KeychainContract,
                         ::testing::Values(BackendParam{"Memory", memory_harness},
                                           BackendParam{"SecretService", secret_service_harness}),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Without a bus: every operation fails at once, as "unavailable", and no bus
// daemon is started.

EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

void expect_every_operation_unavailable(Keychain& keychain) {
  const auto started = std::chrono::steady_clock::now();
  auto got = keychain.get("test.sorvanel.nobus", "account");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, KeychainErrorKind::unavailable) << got.error().message;
  auto set = keychain.set("test.sorvanel.nobus", "account", "value");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().kind, KeychainErrorKind::unavailable) << set.error().message;
  auto removed = keychain.remove("test.sorvanel.nobus", "account");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().kind, KeychainErrorKind::unavailable) << removed.error().message;
  // A generous bound: what it guards against is a D-Bus call timing out
  // (25 s) or a bus being launched, not speed.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

// Run by ctest in processes of their own, once without any session bus in the
// environment (but with a display, where GLib would autolaunch one) and once
// with an address that leads nowhere; the keyring run leaves them out.
TEST(SecretServiceWithoutBus, EveryOperationFailsQuicklyAsUnavailable) {
  SecretServiceKeychain keychain;
  expect_every_operation_unavailable(keychain);
  // And again: a failed first attempt must not leave anything half-open.
  expect_every_operation_unavailable(keychain);
}

TEST(SessionBusAddress, OnlyAnAddressThatNamesABusIsAccepted) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("sorvanel-busdir-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "plain");
  std::filesystem::create_directories(dir / "with-socket");
  { std::ofstream(dir / "plain" / "bus") << "not a socket"; }
  const auto socket_path = (dir / "with-socket" / "bus").string();
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);

  struct Case {
    std::string label;
    std::map<std::string, std::string> env;
    std::optional<std::string> expected;  // none: refused
  };
  const std::vector<Case> cases = {
      {"set",
       {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"}},
       "unix:path=/run/user/1000/bus"},
      {"set with white space",
       {{"DBUS_SESSION_BUS_ADDRESS", " unix:abstract=/tmp/x \n"}},
       "unix:abstract=/tmp/x"},
      {"set wins over the runtime dir",
       {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/a"},
        {"XDG_RUNTIME_DIR", (dir / "with-socket").string()}},
       "unix:path=/a"},
      {"nothing set", {}, std::nullopt},
      {"only a display", {{"DISPLAY", ":0"}}, std::nullopt},
      {"empty", {{"DBUS_SESSION_BUS_ADDRESS", ""}}, std::nullopt},
      {"blank", {{"DBUS_SESSION_BUS_ADDRESS", "  "}}, std::nullopt},
      {"autolaunch", {{"DBUS_SESSION_BUS_ADDRESS", "autolaunch:"}}, std::nullopt},
      {"autolaunch in a list",
       {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent;autolaunch:scope=x"}},
       std::nullopt},
      {"runtime dir with a bus socket",
       {{"XDG_RUNTIME_DIR", (dir / "with-socket").string()}},
       "unix:path=" + socket_path},
      {"runtime dir with a plain file named bus",
       {{"XDG_RUNTIME_DIR", (dir / "plain").string()}},
       std::nullopt},
      {"runtime dir without bus", {{"XDG_RUNTIME_DIR", dir.string()}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto address = session_bus_address(env_of(c.env));
    if (c.expected) {
      ASSERT_TRUE(address) << c.label << ": " << address.error().message;
      EXPECT_EQ(*address, *c.expected) << c.label;
    } else {
      ASSERT_FALSE(address) << c.label << ": accepted " << *address;
      EXPECT_EQ(address.error().kind, KeychainErrorKind::unavailable) << c.label;
    }
  }
  ::close(fd);
  std::filesystem::remove_all(dir);
}

// ---------------------------------------------------------------------------
// Secret Service specifics

TEST(SecretServiceKeychain, ItemsAreWrittenToTheDefaultKeyring) {
  SecretServiceKeychain keychain;
  ASSERT_TRUE(keychain.set("test.sorvanel.persist", "account", "kept"));

  // The item sits in the default collection (the login keyring), where the
  // desktop keeps what must survive a restart, not in the session one.
  GError* error = nullptr;
  const SecretSchema schema = schema_named(kSecretSchemaName.data());
  SecretService* service =
      secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
  ASSERT_NE(service, nullptr) << error->message;
  SecretCollection* login = secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(login, nullptr);
  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attrs, const_cast<char*>("service"),
                      const_cast<char*>("test.sorvanel.persist"));
  g_hash_table_insert(attrs, const_cast<char*>("account"), const_cast<char*>("account"));
  GList* found =
      secret_collection_search_sync(login, &schema, attrs, SECRET_SEARCH_ALL, nullptr, &error);
  ASSERT_EQ(g_list_length(found), 1u);
  EXPECT_FALSE(secret_item_get_locked(static_cast<SecretItem*>(found->data)));
  g_list_free_full(found, g_object_unref);
  g_hash_table_unref(attrs);
  g_object_unref(login);
  g_object_unref(service);
}

TEST(SecretServiceKeychain, AnItemOfTheSameNamesUnderAnotherSchemaIsNotOurs) {
  // Another application's item with the same attribute names and values.
  GError* error = nullptr;
  const SecretSchema foreign = schema_named("org.example.Other");
  ASSERT_TRUE(secret_password_store_sync(&foreign, SECRET_COLLECTION_DEFAULT, "foreign",
                                         "foreign-secret", nullptr, &error, "service",
                                         "test.sorvanel.foreign", "account", "token", nullptr))
      << error->message;

  SecretServiceKeychain keychain;
  auto got = keychain.get("test.sorvanel.foreign", "token");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_FALSE(got->has_value());
  ASSERT_TRUE(keychain.remove("test.sorvanel.foreign", "token"));
  // Our removal left the other application's item alone.
  gchar* still = secret_password_lookup_sync(&foreign, nullptr, &error, "service",
                                             "test.sorvanel.foreign", "account", "token", nullptr);
  ASSERT_NE(still, nullptr);
  EXPECT_STREQ(still, "foreign-secret");
  secret_password_free(still);
}

TEST(SecretServiceKeychain, CallsFromSeveralThreadsAndInstancesAtOnceAllSucceed) {
  // Two instances, as the application has (device credential, desktop vault).
  SecretServiceKeychain first;
  SecretServiceKeychain second;
  constexpr int kThreads = 4;
  constexpr int kRounds = 10;
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Written through one instance, read back through the other.
      Keychain& writer = t % 2 == 0 ? static_cast<Keychain&>(first) : second;
      Keychain& reader = t % 2 == 0 ? static_cast<Keychain&>(second) : first;
      const std::string account = "thread-" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        const std::string value = account + "-" + std::to_string(i);
        if (!writer.set("test.sorvanel.threads", account, value)) ++failures[t];
        auto got = reader.get("test.sorvanel.threads", account);
        if (!got || !got->has_value() || **got != value) ++failures[t];
      }
      if (!reader.remove("test.sorvanel.threads", account)) ++failures[t];
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

// ---------------------------------------------------------------------------
// Fault injection of the in-memory keychain, which other modules' tests use.

TEST(MemoryKeychainFaults, InjectedFailuresHitOnlyTheirOperationUntilCleared) {
  MemoryKeychain keychain;
  ASSERT_TRUE(keychain.set("svc", "acc", "v1"));
  keychain.fail(Op::get, {KeychainErrorKind::failed, "access denied"});
  auto got = keychain.get("svc", "acc");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), (KeychainError{KeychainErrorKind::failed, "access denied"}));
  // Writes still work while reads fail.
  ASSERT_TRUE(keychain.set("svc", "acc", "v2"));
  keychain.clear_failure(Op::get);
  EXPECT_EQ(**keychain.get("svc", "acc"), "v2");

  keychain.fail(Op::set, {KeychainErrorKind::locked, "locked"});
  keychain.fail(Op::remove, {KeychainErrorKind::failed, "no delete"});
  EXPECT_FALSE(keychain.set("svc", "acc", "v3"));
  EXPECT_FALSE(keychain.remove("svc", "acc"));
  EXPECT_EQ(keychain.peek("svc", "acc"), "v2") << "a failed write or removal changed the item";
  EXPECT_EQ(keychain.calls(Op::set), 3u);
  EXPECT_EQ(keychain.calls(Op::remove), 1u);
}

TEST(MemoryKeychainFaults, UnavailableFailsEverything) {
  MemoryKeychain keychain;
  keychain.make_unavailable();
  expect_every_operation_unavailable(keychain);
}

TEST(MemoryKeychainFaults, AChangeFromOutsideLandsBetweenTwoCalls) {
  MemoryKeychain keychain;
  ASSERT_TRUE(keychain.set("svc", "acc", "seen-by-caller"));
  keychain.before_next(
      Op::set, [](MemoryKeychain& k) { ASSERT_TRUE(k.set("svc", "acc", "written-from-outside")); });
  // The caller reads, then the outside change happens right before its write.
  EXPECT_EQ(**keychain.get("svc", "acc"), "seen-by-caller");
  EXPECT_EQ(keychain.peek("svc", "acc"), "seen-by-caller");
  ASSERT_TRUE(keychain.set("svc", "other", "x"));
  EXPECT_EQ(keychain.peek("svc", "acc"), "written-from-outside");
  // The hook ran once.
  ASSERT_TRUE(keychain.set("svc", "acc", "caller-again"));
  EXPECT_EQ(keychain.peek("svc", "acc"), "caller-again");
}

TEST(SecretString, NeverPrintsItsContent) {
  SecretString secret(std::string_view("hunter2-very-secret"));
  EXPECT_EQ(::testing::PrintToString(secret), "<secret: 19 bytes>");
  SecretString moved(std::move(secret));
  EXPECT_EQ(moved, "hunter2-very-secret");
  EXPECT_TRUE(secret.empty());  // NOLINT(bugprone-use-after-move): the wipe is what is tested
}

TEST(SecretString, WipeStringClearsEveryByteOfTheBuffer) {
  std::string text(64, 's');
  text.resize(10);  // the 54 bytes past the end still hold 's'
  const char* buffer = text.data();
  wipe_string(text);
  EXPECT_TRUE(text.empty());
  EXPECT_EQ(text.data(), buffer) << "the wipe must not reallocate";
  EXPECT_EQ(std::string(buffer, 64), std::string(64, '\0'));
}

}  // namespace
}  // namespace sorvanel::platform

#include "app_shell/installation_id.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace sorvanel::app_shell {
namespace {

using platform::KeychainError;
using platform::KeychainErrorKind;
using platform::MemoryKeychain;
using Op = MemoryKeychain::Operation;

bool is_lower_v4(const std::string& id) {
  if (id.size() != 36 || id[14] != '4') return false;
  if (std::string("89ab").find(id[19]) == std::string::npos) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = id[i];
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

constexpr std::string_view kService = kDeviceAuthKeychainService;
constexpr std::string_view kAccount = kInstallationIdAccount;

TEST(InstallationId, AStoredUuidIsUsedExactlyAsStoredAndNotRewritten) {
  for (const std::string stored : {
           "0f7c3b2a-9d4e-4c1b-8a6f-2e5d7c9b1a30",
           "0F7C3B2A-9D4E-4C1B-8A6F-2E5D7C9B1A30",
           "{0f7c3b2a-9d4e-4c1b-8a6f-2e5d7c9b1a30}",
           "urn:uuid:0f7c3b2a-9d4e-4c1b-8a6f-2e5d7c9b1a30",
           "0f7c3b2a9d4e4c1b8a6f2e5d7c9b1a30",
       }) {
    MemoryKeychain keychain;
    ASSERT_TRUE(keychain.set(kService, kAccount, stored));
    EXPECT_EQ(load_or_create_installation_id(keychain), stored);
    EXPECT_EQ(keychain.calls(Op::set), 1u) << stored << " was rewritten";
    EXPECT_EQ(keychain.peek(kService, kAccount), stored);
  }
}

TEST(InstallationId, AMissingOrUnusableValueIsReplacedByANewStoredId) {
  struct Case {
    std::string label;
    std::optional<std::string> stored;  // raw bytes; none: no item
  };
  const std::vector<Case> cases = {
      {"no item", std::nullopt},
      {"not a UUID", "installation-1"},
      {"empty", ""},
      {"UUID with white space", " 0f7c3b2a-9d4e-4c1b-8a6f-2e5d7c9b1a30 "},
      {"not UTF-8", "0f7c3b2a-9d4e-4c1b-8a6f-2e5d7c9b1a3\xff"},
  };
  for (const auto& c : cases) {
    MemoryKeychain keychain;
    if (c.stored) keychain.put_raw(kService, kAccount, *c.stored);
    const std::string id = load_or_create_installation_id(keychain);
    EXPECT_TRUE(is_lower_v4(id)) << c.label << ": " << id;
    EXPECT_EQ(keychain.peek(kService, kAccount), id) << c.label;
    // Read back on the next start: the same id.
    EXPECT_EQ(load_or_create_installation_id(keychain), id) << c.label;
  }
}

TEST(InstallationId, OnlyItsOwnItemIsTouched) {
  MemoryKeychain keychain;
  ASSERT_TRUE(keychain.set(kService, "device-credential-v1", R"({"version":1})"));
  const std::string id = load_or_create_installation_id(keychain);
  EXPECT_EQ(keychain.peek(kService, "device-credential-v1"), R"({"version":1})");
  EXPECT_EQ(keychain.peek(kService, kAccount), id);
}

TEST(InstallationId, KeychainFailuresStillGiveAnId) {
  {
    // An unreadable item is replaced when the write works.
    MemoryKeychain keychain;
    ASSERT_TRUE(keychain.set(kService, kAccount, "0f7c3b2a-9d4e-4c1b-8a6f-2e5d7c9b1a30"));
    keychain.fail(Op::get, {KeychainErrorKind::failed, "access denied"});
    const std::string id = load_or_create_installation_id(keychain);
    EXPECT_TRUE(is_lower_v4(id));
    EXPECT_EQ(keychain.peek(kService, kAccount), id);
  }
  {
    // A failed write is ignored: the new id serves this run.
    MemoryKeychain keychain;
    keychain.fail(Op::set, {KeychainErrorKind::locked, "locked"});
    const std::string id = load_or_create_installation_id(keychain);
    EXPECT_TRUE(is_lower_v4(id));
    EXPECT_EQ(keychain.calls(Op::set), 1u);
    EXPECT_EQ(keychain.peek(kService, kAccount), std::nullopt);
  }
  {
    MemoryKeychain keychain;
    keychain.make_unavailable();
    EXPECT_TRUE(is_lower_v4(load_or_create_installation_id(keychain)));
  }
  {
    // An item that cannot be addressed: a new id, and the keychain untouched.
    MemoryKeychain keychain;
    EXPECT_TRUE(is_lower_v4(load_or_create_installation_id(keychain, kService, "")));
    EXPECT_EQ(keychain.calls(Op::get) + keychain.calls(Op::set), 0u);
  }
}

}  // namespace
}  // namespace sorvanel::app_shell

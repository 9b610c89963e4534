// test-labels: concurrency
#include "auth/credentials.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include "runtime/spawn.hpp"

namespace sorvanel::auth {
namespace {

using platform::KeychainError;
using platform::KeychainErrorKind;
using platform::MemoryKeychain;
using Op = MemoryKeychain::Operation;

struct Fixture {
  std::shared_ptr<MemoryKeychain> keychain = std::make_shared<MemoryKeychain>();
  // Typed as the port, as its callers hold it.
  std::shared_ptr<CredentialVault> vault = std::make_shared<KeyringCredentialVault>(keychain);

  std::optional<std::string> stored(std::string_view account) const {
    return keychain->peek(kVaultService, account);
  }
};

TEST(KeyringCredentialVault, EntriesUnderOneServiceKeptApart) {
  Fixture f;
  auto missing = f.vault->get(kRefreshTokenAccount);
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
  EXPECT_TRUE(f.vault->remove(kRefreshTokenAccount).has_value()) << "a missing entry is removed";

  ASSERT_TRUE(f.vault->set(kInstallationKeyAccount, "key-text").has_value());
  ASSERT_TRUE(f.vault->set(kRefreshTokenAccount, "token-1").has_value());
  ASSERT_TRUE(f.vault->set(kRefreshTokenAccount, "token-2").has_value());
  EXPECT_EQ(f.stored(kInstallationKeyAccount), "key-text");
  EXPECT_EQ(f.stored(kRefreshTokenAccount), "token-2");
  EXPECT_EQ(**f.vault->get(kRefreshTokenAccount), "token-2");

  ASSERT_TRUE(f.vault->remove(kRefreshTokenAccount).has_value());
  ASSERT_TRUE(f.vault->remove(kRefreshTokenAccount).has_value());
  EXPECT_FALSE(f.vault->get(kRefreshTokenAccount)->has_value());
  EXPECT_EQ(**f.vault->get(kInstallationKeyAccount), "key-text");
  // Nothing outside the vault's own service is touched.
  EXPECT_FALSE(f.keychain->peek("com.sorvanel.desktop.device-auth", kRefreshTokenAccount));
}

TEST(KeyringCredentialVault, FailuresAreCredentialErrors) {
  Fixture f;
  f.keychain->put_raw(kVaultService, kRefreshTokenAccount, "\xff\xfe");
  EXPECT_EQ(f.vault->get(kRefreshTokenAccount).error(), CredentialError{})
      << "bytes that are not UTF-8 are never returned altered";

  f.keychain->make_unavailable();
  EXPECT_FALSE(f.vault->get(kInstallationKeyAccount).has_value());
  EXPECT_FALSE(f.vault->set(kInstallationKeyAccount, "x").has_value());
  EXPECT_FALSE(f.vault->remove(kInstallationKeyAccount).has_value());
}

TEST(VaultWrappers, RunOnTheBlockingPool) {
  rt::Runtime runtime({.worker_threads = 2, .blocking_threads = 1});
  Fixture f;
  std::atomic<bool> on_worker{true};
  f.keychain->before_next(Op::set,
                          [&](MemoryKeychain&) { on_worker = rt::Runtime::current() != nullptr; });
  runtime.block_on([&]() -> rt::Task<void> {
    auto none = co_await vault_get_refresh(f.vault);
    EXPECT_TRUE(none.has_value() && !none->has_value());
    const std::string token = "rt-1";
    EXPECT_TRUE((co_await vault_set_refresh(f.vault, token)).has_value());
    auto got = co_await vault_get_refresh(f.vault);
    EXPECT_TRUE(got.has_value() && got->has_value() && **got == "rt-1");
    EXPECT_TRUE((co_await vault_delete_refresh(f.vault)).has_value());
  }());
  EXPECT_FALSE(on_worker) << "the keychain is never called on a runtime worker";
  EXPECT_FALSE(f.stored(kRefreshTokenAccount).has_value());
}

TEST(VaultWrappers, AFailingOrThrowingJobIsACredentialError) {
  rt::Runtime runtime({.worker_threads = 2, .blocking_threads = 1});
  Fixture f;
  f.keychain->before_next(Op::get, [](MemoryKeychain&) { throw std::runtime_error("boom"); });
  f.keychain->fail(Op::remove, KeychainError{KeychainErrorKind::locked, "locked"});
  runtime.block_on([&]() -> rt::Task<void> {
    auto got = co_await vault_get_refresh(f.vault);
    EXPECT_EQ(got.error(), CredentialError{});
    auto removed = co_await vault_delete_refresh(f.vault);
    EXPECT_EQ(removed.error(), CredentialError{});
    // A failed set leaves what was stored.
    f.keychain->put_raw(kVaultService, kRefreshTokenAccount, "old");
    f.keychain->fail(Op::set, KeychainError{KeychainErrorKind::failed, "x"});
    EXPECT_FALSE((co_await vault_set_refresh(f.vault, "new")).has_value());
  }());
  EXPECT_EQ(f.stored(kRefreshTokenAccount), "old");
}

// An aborted caller: the job finishes, and the caller ends at the wrapper
// with the cancellation, not with a CredentialError it would act on.
TEST(VaultWrappers, ACancelledCallerLetsTheJobFinishAndStopsThere) {
  rt::Runtime runtime({.worker_threads = 2, .blocking_threads = 1});
  for (const Op op : {Op::get, Op::set, Op::remove}) {
    Fixture f;
    f.keychain->put_raw(kVaultService, kRefreshTokenAccount, "old");
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    f.keychain->before_next(op, [&](MemoryKeychain&) {
      entered.set_value();
      released.wait();
    });
    std::atomic<bool> went_on{false};
    auto task = rt::spawn(runtime.executor(), [&, op]() -> rt::Task<int> {
      bool failed = false;
      if (op == Op::get) failed = !(co_await vault_get_refresh(f.vault)).has_value();
      if (op == Op::set) failed = !(co_await vault_set_refresh(f.vault, "new")).has_value();
      if (op == Op::remove) failed = !(co_await vault_delete_refresh(f.vault)).has_value();
      went_on = true;
      co_return failed ? 1 : 0;
    });
    entered.get_future().wait();
    task.abort();
    release.set_value();
    auto joined = runtime.block_on(task.join());
    ASSERT_FALSE(joined.has_value());
    EXPECT_TRUE(joined.error().is_aborted());
    EXPECT_FALSE(went_on);
    if (op == Op::set) {
      EXPECT_EQ(f.stored(kRefreshTokenAccount), "new");
    }
    if (op == Op::remove) {
      EXPECT_FALSE(f.stored(kRefreshTokenAccount).has_value());
    }
  }
}

}  // namespace
}  // namespace sorvanel::auth

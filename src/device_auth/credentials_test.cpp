// test-labels: concurrency
#include "device_auth/credentials.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sorvanel::device_auth {
namespace {

using platform::KeychainError;
using platform::KeychainErrorKind;
using platform::MemoryKeychain;
using Op = MemoryKeychain::Operation;

constexpr auto kService = KeyringCredentialStore::kService;
constexpr auto kAccount = KeyringCredentialStore::kAccount;

// kR and kR2 differ only in the refresh credential, so a comparison that looked at the device id
// alone would take one for the other.
const CredentialRecord kR{1, "dev-1", "rc-1", CredentialState::active};
const CredentialRecord kR2{1, "dev-1", "rc-2", CredentialState::active};

// The keychain is declared before the store because members are initialised in that order and the
// store is built from it. put and stored go straight to the keychain, so a test can plant text the
// store would not write and can inspect the item without relying on load.
struct Fixture {
  std::shared_ptr<MemoryKeychain> keychain = std::make_shared<MemoryKeychain>();
  KeyringCredentialStore store{keychain};

  void put(std::string_view text) { keychain->put_raw(kService, kAccount, text); }
  std::optional<std::string> stored() const { return keychain->peek(kService, kAccount); }
};

TEST(CredentialStoreLoad, Table) {
  struct Case {
    std::string name;
    std::optional<std::string> stored;  // nothing: no item
    std::optional<CredentialRecord> record;
    std::string error_code;  // empty: success
  };
  const CredentialRecord tomb{1, "dev-9", "rc-9", CredentialState::tombstone};
  const std::vector<Case> cases = {
      {"no item", std::nullopt, std::nullopt, ""},
      {"active", kR.to_json_text(), kR, ""},
      {"tombstone", tomb.to_json_text(), tomb, ""},
      {"empty object", "{}", std::nullopt, "credential_store_error"},
      {"not json", "rc-1", std::nullopt, "credential_store_error"},
      {"empty text", "", std::nullopt, "credential_store_error"},
      {"version 2", R"({"version":2,"device_id":"d","refresh_credential":"r","state":"active"})",
       std::nullopt, "credential_version"},
      {"version 0", R"({"version":0,"device_id":"d","refresh_credential":"r","state":"active"})",
       std::nullopt, "credential_version"},
      {"not utf-8", std::string("\xff\xfe", 2), std::nullopt, "credential_store_error"},
  };
  for (const auto& c : cases) {
    Fixture f;
    // An empty string still counts as a stored item here, so the "empty text" row plants one and
    // expects an error, while "no item" plants nothing and expects an empty success.
    if (c.stored) f.put(*c.stored);
    auto got = f.store.load();
    if (c.error_code.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message;
      EXPECT_EQ(*got, c.record) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().code, c.error_code) << c.name;
      EXPECT_FALSE(got.error().status.has_value()) << c.name;
    }
    EXPECT_EQ(f.stored(), c.stored) << c.name << ": load must never change the item";
  }
}

TEST(CredentialStoreLoad, KeychainFailureKeepsItsDescription) {
  Fixture f;
  f.put(kR.to_json_text());
  // A valid record is already in place, so the error can only come from the failed read and not
  // from parsing.
  f.keychain->fail(Op::get, KeychainError{KeychainErrorKind::locked, "keyring is locked"});
  auto got = f.store.load();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), AuthError::stable("credential_store_error", "keyring is locked"));
  EXPECT_EQ(got.error().message.find("rc-1"), std::string::npos);
}

TEST(CredentialStoreSwap, Table) {
  // Same device id and refresh credential as kR, with only the state changed, so the "stale state"
  // row proves that the state takes part in the comparison.
  const CredentialRecord tomb{1, "dev-1", "rc-1", CredentialState::tombstone};
  struct Case {
    std::string name;
    std::optional<CredentialRecord> stored;
    std::optional<CredentialRecord> expected;
    std::optional<CredentialRecord> next;
    bool swapped;
  };
  const std::vector<Case> cases = {
      {"create on empty", std::nullopt, std::nullopt, kR, true},
      {"create over an item", kR, std::nullopt, kR2, false},
      {"replace", kR, kR, kR2, true},
      {"retire", kR, kR, tomb, true},
      {"remove", kR, kR, std::nullopt, true},
      {"remove when already gone", std::nullopt, std::nullopt, std::nullopt, true},
      {"stale refresh credential", kR2, kR, tomb, false},
      {"stale state", tomb, kR, kR2, false},
      {"expected a record, none stored", std::nullopt, kR, kR2, false},
      {"expected a record, none stored, remove", std::nullopt, kR, std::nullopt, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    if (c.stored) f.put(c.stored->to_json_text());
    auto got = f.store.compare_exchange(c.expected, c.next);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message;
    EXPECT_EQ(*got, c.swapped) << c.name;
    // A refused swap must leave the earlier state. For "create over an item" that is kR, not kR2;
    // for "remove" the swap succeeds and nothing must be left.
    const auto& want = c.swapped ? c.next : c.stored;
    EXPECT_EQ(f.stored(), want ? std::optional(want->to_json_text()) : std::nullopt) << c.name;
    auto loaded = f.store.load();
    ASSERT_TRUE(loaded.has_value()) << c.name;
    EXPECT_EQ(*loaded, want) << c.name;
    // Looking at the item alone would miss a refused swap that rewrote the same text, so the write
    // and remove calls are counted as well. The put above must not count as a set for this to
    // hold.
    if (!c.swapped) {
      EXPECT_EQ(f.keychain->calls(Op::set) + f.keychain->calls(Op::remove), 0u) << c.name;
    }
  }
}

TEST(CredentialStoreSwap, UnreadableItemBlocksEverySwapAndIsLeftAlone) {
  struct Case {
    std::string name;
    std::string stored;  // empty: a keychain read failure instead
    std::string code;
  };
  const std::vector<Case> cases = {
      {"keychain read fails", "", "credential_store_error"},
      {"not a record", "{}", "credential_store_error"},
      {"unsupported version",
       R"({"version":2,"device_id":"dev-1","refresh_credential":"rc-1","state":"active"})",
       "credential_version"},
  };
  for (const auto& c : cases) {
    // Each case runs with both values of next and both of expected, four swaps in all. Expecting
    // nothing matters most: if an unreadable item passed for a missing one, that swap would match
    // and overwrite or remove it.
    for (const auto& next :
         {std::optional<CredentialRecord>(kR2), std::optional<CredentialRecord>()}) {
      for (const auto& expected :
           {std::optional<CredentialRecord>(kR), std::optional<CredentialRecord>()}) {
        Fixture f;
        if (c.stored.empty()) {
          // The item equals one of the expected values, so a swap that ignored the read error and
          // still compared the true content would go through and be caught.
          f.put(kR.to_json_text());
          f.keychain->fail(Op::get, KeychainError{KeychainErrorKind::failed, "denied"});
        } else {
          f.put(c.stored);
        }
        const auto before = f.stored();
        auto got = f.store.compare_exchange(expected, next);
        ASSERT_FALSE(got.has_value()) << c.name;
        EXPECT_EQ(got.error().code, c.code) << c.name;
        EXPECT_EQ(f.stored(), before) << c.name;
        EXPECT_EQ(f.keychain->calls(Op::set) + f.keychain->calls(Op::remove), 0u) << c.name;
      }
    }
  }
}

TEST(CredentialStoreSwap, WriteAndDeleteFailuresAreStoreErrors) {
  {
    Fixture f;
    // The keychain is empty and the swap expects nothing, so the read and the comparison pass and
    // the failure is met at the write.
    f.keychain->fail(Op::set, KeychainError{KeychainErrorKind::failed, "write refused"});
    auto got = f.store.compare_exchange(std::nullopt, kR);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), AuthError::stable("credential_store_error", "write refused"));
    EXPECT_EQ(f.stored(), std::nullopt);
  }
  {
    Fixture f;
    f.put(kR.to_json_text());
    f.keychain->fail(Op::remove, KeychainError{KeychainErrorKind::unavailable, "no bus"});
    auto got = f.store.compare_exchange(kR, std::nullopt);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), AuthError::stable("credential_store_error", "no bus"));
    // A failed remove is reported as an error, not as false, and the record must still be there
    // for a later attempt.
    EXPECT_EQ(f.stored(), kR.to_json_text());
  }
}

TEST(CredentialStoreSwap, ComparesWithWhatIsStoredNowNotWhatWasLoadedBefore) {
  Fixture f;
  f.put(kR.to_json_text());
  // This load uses up one read before the hook below is set. With the hook set first, the change
  // would land in this load and the swap would no longer be the read that meets it.
  ASSERT_EQ(f.store.load().value(), kR);
  // Another writer rotates the credential right before the swap reads it.
  f.keychain->before_next(
      Op::get, [](MemoryKeychain& k) { k.put_raw(kService, kAccount, kR2.to_json_text()); });
  auto got = f.store.compare_exchange(kR, std::nullopt);
  ASSERT_TRUE(got.has_value());
  // Losing to another writer is an ordinary false result, not an error, and the other writer's
  // record stays in place.
  EXPECT_FALSE(*got);
  EXPECT_EQ(f.stored(), kR2.to_json_text());
}

// Holds every read open until a second read arrives (at most 100 ms, the
// cost of each round when the swaps are serialised): without the swap lock
// two swaps started together both read the old record inside that window and
// both write. It also counts how many keychain calls are in progress at once,
// which the lock keeps at one.
class GatedKeychain final : public platform::Keychain {
 public:
  explicit GatedKeychain(std::shared_ptr<MemoryKeychain> inner) : inner_(std::move(inner)) {}

  std::expected<std::optional<platform::SecretString>, KeychainError> get(
      std::string_view service, std::string_view account) override {
    // Declared before the lock below, so it is destroyed after it. Its destructor takes the same
    // mutex, which is not recursive, so the reverse order would make the thread lock a mutex it
    // still holds.
    Inside inside(*this);
    // Read before the wait, so that two overlapping readers both carry the old record out of the
    // window. Reading afterwards could pick up the other swap's write and hide the race.
    auto value = inner_->get(service, account);
    std::unique_lock lock(mutex_);
    ++readers_;
    cv_.notify_all();
    // The wait gives up the mutex, which lets a second reader get in and raise the count. readers_
    // never goes down: with serialised swaps the first read waits the full time at a count of 1,
    // and the second makes it 2 and returns at once.
    cv_.wait_for(lock, std::chrono::milliseconds(100), [&] { return readers_ >= 2; });
    return value;
  }
  std::expected<void, KeychainError> set(std::string_view service, std::string_view account,
                                         std::string_view value) override {
    Inside inside(*this);
    return inner_->set(service, account, value);
  }
  std::expected<void, KeychainError> remove(std::string_view service,
                                            std::string_view account) override {
    Inside inside(*this);
    return inner_->remove(service, account);
  }

  int most_calls_at_once() const {
    std::lock_guard lock(mutex_);
    return most_inside_;
  }

 private:
  // Counts a call as in progress for as long as the object lives. The mutex is held only while the
  // counters change, not across the keychain call, since otherwise the counter itself would
  // serialise the calls it is meant to observe.
  struct Inside {
    explicit Inside(GatedKeychain& k) : k(k) {
      std::lock_guard lock(k.mutex_);
      // The peak is taken after the increment: one call alone gives 1, and a second that enters
      // before the first leaves gives 2. The peak stays when calls leave.
      k.most_inside_ = std::max(k.most_inside_, ++k.inside_);
    }
    ~Inside() {
      std::lock_guard lock(k.mutex_);
      --k.inside_;
    }
    GatedKeychain& k;
  };

  std::shared_ptr<MemoryKeychain> inner_;
  // Mutable so that the const most_calls_at_once can lock it.
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  int readers_ = 0;
  int inside_ = 0;
  int most_inside_ = 0;
};

TEST(CredentialStoreSwap, TwoThreadsSwappingFromTheSameRecordExactlyOneWins) {
  for (int round = 0; round < 10; ++round) {
    // A new keychain and gate for each round put the record back to kR and the reader count back
    // to 0; with an old count of 2 the window would not hold any read open.
    auto memory = std::make_shared<MemoryKeychain>();
    memory->put_raw(kService, kAccount, kR.to_json_text());
    auto gated = std::make_shared<GatedKeychain>(memory);
    // Separate store objects: the lock must be process-wide, not per store.
    KeyringCredentialStore a(gated);
    KeyringCredentialStore b(gated);
    const CredentialRecord na{1, "dev-1", "rc-a", CredentialState::active};
    const CredentialRecord nb{1, "dev-1", "rc-b", CredentialState::active};
    // Each result is written by one thread and read only after both joins, so neither needs a
    // lock.
    std::expected<bool, AuthError> ra, rb;
    // Both swaps start together, so each meets the other inside the read window.
    std::latch start(2);
    std::thread ta([&] {
      start.arrive_and_wait();
      ra = a.compare_exchange(kR, na);
    });
    std::thread tb([&] {
      start.arrive_and_wait();
      rb = b.compare_exchange(kR, nb);
    });
    ta.join();
    tb.join();
    // The loser must get a plain false: it reads the winner's record, finds it differs from kR and
    // writes nothing.
    ASSERT_TRUE(ra.has_value() && rb.has_value());
    ASSERT_NE(*ra, *rb) << "round " << round;
    // The stored text must belong to the swap that reported true; if ra is true, the item holds
    // rc-a.
    EXPECT_EQ(memory->peek(kService, kAccount), (*ra ? na : nb).to_json_text());
    EXPECT_EQ(gated->most_calls_at_once(), 1) << "round " << round;
  }
}

}  // namespace
}  // namespace sorvanel::device_auth

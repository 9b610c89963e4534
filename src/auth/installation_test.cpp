/*
 * Checks the installation's Ed25519 identity: which stored key texts are accepted, how start-up
 * reads or creates the key in an in-memory keychain, and what a signed request carries. Clocks are
 * fixed or moved by hand and new keys come from a counting random source, so secrets and
 * timestamps can be compared literally, while nonces are checked by shape. Signed headers are
 * copied into a recorded request and passed to the fakes' verifier, which is itself tested last
 * against altered, replayed and out-of-window requests.
 */
#include "auth/installation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "request_signature.hpp"
#include "util/base64.hpp"

namespace sorvanel::auth {
namespace {

using Kind = InstallationKeyError::Kind;
using platform::KeychainError;
using platform::KeychainErrorKind;
using platform::MemoryKeychain;
using platform::SecretString;
using Op = MemoryKeychain::Operation;
using namespace std::chrono_literals;

// RFC 8032 section 7.1, test 1.
constexpr std::array<std::uint8_t, 32> kRfcSecret = {
    0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a, 0xf4, 0x92, 0xec, 0x2c, 0xc4,
    0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32, 0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};
// d75a9801...f707511a as base64url, and the base64url of its SHA-256.
constexpr std::string_view kRfcPublicKey = "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo";
constexpr std::string_view kRfcFingerprint = "If4x36FUomFia_hUBG_SJxt77UtqvkWqWId-9H-XIbk";
// The same secret in the four stored forms.
constexpr std::string_view kUrlUnpadded = "nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A";
constexpr std::string_view kUrlPadded = "nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=";
constexpr std::string_view kStdUnpadded = "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A";
constexpr std::string_view kStdPadded = "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=";

// The quarter second matters twice: timestamps must come out as 12:00:00Z with the fraction
// dropped, and this value plus 300 s would lie 300.25 s after such a timestamp, not 300 s.
const util::UtcTime kNow = *util::parse_rfc3339("2026-03-01T12:00:00.250Z");

Clock fixed_clock(util::UtcTime t = kNow) {
  return [t] { return t; };
}

// A random source that gives 0x01, 0x02, ... and can be made to fail.
struct CountingRandom {
  // The values sit behind shared pointers so that the lambda given to the code under test and the
  // object kept by the test see the same state.
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  std::shared_ptr<bool> failing = std::make_shared<bool>(false);
  // Runs on across draws: the first 32-byte draw gives 1 to 32, the second 33 to 64, which lets a
  // test tell them apart.
  std::shared_ptr<std::uint8_t> next = std::make_shared<std::uint8_t>(1);

  RandomSource source() const {
    return [calls = calls, failing = failing, next = next](std::span<std::uint8_t> out) {
      // Counted before the failure check, so a refused draw counts as well.
      ++*calls;
      if (*failing) return false;
      for (auto& b : out) b = (*next)++;
      return true;
    };
  }
};

std::string encode(std::string_view bytes) {
  return util::base64_encode(bytes, util::Base64Variant::url_unpadded);
}

// ---------------------------------------------------------------------------
// Keys.

TEST(InstallationIdentity, RfcTestVectorGivesItsPublicKeyAndFingerprint) {
  const auto identity = InstallationIdentity::from_secret(kRfcSecret);
  EXPECT_EQ(identity.public_key(), kRfcPublicKey);
  EXPECT_EQ(installation_fingerprint(identity.public_key()), std::string(kRfcFingerprint));
}

// The four accepted spellings must give one and the same public key; each other text must give
// InvalidStoredKey.
TEST(InstallationIdentity, StoredForms) {
  struct Case {
    std::string name;
    std::string stored;
    bool accepted;
  };
  // 43 characters carry 258 bits for a 256-bit key. A decoder that ignored the two spare bits
  // would return the same 32 bytes for both endings.
  std::string last_bit_set(kUrlUnpadded);
  last_bit_set.back() = 'B';  // 'A' leaves the two unused bits zero, 'B' does not
  // The incomplete padding case has a valid length, 42 characters plus two pads, yet holds only 31
  // whole bytes: 42 * 6 = 252 bits.
  const std::vector<Case> cases = {
      {"url unpadded", std::string(kUrlUnpadded), true},
      {"url padded", std::string(kUrlPadded), true},
      {"standard unpadded", std::string(kStdUnpadded), true},
      {"standard padded", std::string(kStdPadded), true},
      {"empty", "", false},
      {"31 bytes", encode(std::string(31, 'k')), false},
      {"33 bytes", encode(std::string(33, 'k')), false},
      {"non-zero trailing bits", last_bit_set, false},
      {"both alphabets", "nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyu/2A", false},
      {"white space", std::string(kUrlUnpadded) + "\n", false},
      {"incomplete padding", std::string(kUrlUnpadded.substr(0, 42)) + "==", false},
  };
  for (const auto& c : cases) {
    auto identity = InstallationIdentity::from_stored_key(SecretString(c.stored));
    if (c.accepted) {
      ASSERT_TRUE(identity.has_value()) << c.name;
      EXPECT_EQ(identity->public_key(), kRfcPublicKey) << c.name;
    } else {
      ASSERT_FALSE(identity.has_value()) << c.name;
      EXPECT_EQ(identity.error().kind, Kind::InvalidStoredKey) << c.name;
    }
  }
}

// Stricter than reading a stored key: the padded and standard-alphabet spellings of the same
// public key are refused here.
TEST(InstallationIdentity, FingerprintNeedsThe43CharacterFormOf32Bytes) {
  EXPECT_EQ(installation_fingerprint(kRfcPublicKey)->size(), 43u);
  for (const std::string& text :
       {std::string(kRfcPublicKey) + "=", std::string(""), encode(std::string(31, 'p')),
        encode(std::string(33, 'p')), std::string("11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo")}) {
    EXPECT_FALSE(installation_fingerprint(text).has_value()) << text;
  }
}

// ---------------------------------------------------------------------------
// The start-up step against the keychain.

struct VaultFixture {
  // Must stay declared before vault, whose initialiser uses it; members are initialised in
  // declaration order.
  std::shared_ptr<MemoryKeychain> keychain = std::make_shared<MemoryKeychain>();
  KeyringCredentialVault vault{keychain};
  CountingRandom random;

  std::optional<std::string> stored() const {
    return keychain->peek(kVaultService, kInstallationKeyAccount);
  }
  // Each call builds a new source, but all of them share the fixture's counters, so two calls act
  // like two starts against one keychain and one running byte sequence.
  std::expected<InstallationIdentity, InstallationKeyError> load() {
    return InstallationIdentity::load_or_create(vault, fixed_clock(), random.source());
  }
};

TEST(InstallationLoadOrCreate, NoItemStoresTheNewSecretThatReadsBackToTheSameKey) {
  VaultFixture f;
  auto created = f.load();
  ASSERT_TRUE(created.has_value());
  const auto stored = f.stored();
  ASSERT_TRUE(stored.has_value());
  // The stored secret is expected to be the drawn bytes themselves, 1 to 32, with nothing mixed
  // in.
  std::string expected_secret;
  for (int i = 1; i <= 32; ++i) expected_secret += static_cast<char>(i);
  EXPECT_EQ(*stored, encode(expected_secret));
  // 32 bytes are 256 bits, and 256 / 6 rounds up to 43 characters.
  EXPECT_EQ(stored->size(), 43u);

  auto again = f.load();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->public_key(), created->public_key());
  EXPECT_EQ(*f.random.calls, 1) << "a stored key is read, not drawn again";
  EXPECT_EQ(f.keychain->calls(Op::set), 1u);
}

TEST(InstallationLoadOrCreate, AStoredKeyIsUsedAndAnUnreadableOneStaysUntouched) {
  VaultFixture f;
  // put_raw plants the item without counting as a set, so the zero counts at the end speak for
  // load_or_create alone. They also show that a padded key is not rewritten in the shorter form.
  f.keychain->put_raw(kVaultService, kInstallationKeyAccount, kStdPadded);
  auto loaded = f.load();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->public_key(), kRfcPublicKey);

  // Well-formed base64 that decodes to 31 bytes. Replacing the item would give the installation
  // another public key, so the load must refuse it without writing, removing or drawing.
  const std::string unreadable = encode(std::string(31, 'z'));
  f.keychain->put_raw(kVaultService, kInstallationKeyAccount, unreadable);
  auto refused = f.load();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, Kind::InvalidStoredKey);
  EXPECT_EQ(f.stored(), unreadable);
  EXPECT_EQ(f.keychain->calls(Op::set), 0u);
  EXPECT_EQ(f.keychain->calls(Op::remove), 0u);
  EXPECT_EQ(*f.random.calls, 0);
}

TEST(InstallationLoadOrCreate, KeychainAndRandomFailures) {
  {
    SCOPED_TRACE("a read failure makes no key");
    VaultFixture f;
    // A failed read does not tell whether a key exists. Creating one now could overwrite a good
    // key, so neither a draw nor a write may follow.
    f.keychain->fail(Op::get, KeychainError{KeychainErrorKind::locked, "locked"});
    auto r = f.load();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), (InstallationKeyError{Kind::Storage, CredentialError{}}));
    EXPECT_EQ(f.keychain->calls(Op::set), 0u);
    EXPECT_EQ(*f.random.calls, 0);
  }
  {
    SCOPED_TRACE("a write failure discards the key; the next start draws anew");
    VaultFixture f;
    f.keychain->fail(Op::set, KeychainError{KeychainErrorKind::failed, "disk full"});
    auto r = f.load();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, Kind::Storage);
    EXPECT_FALSE(f.stored().has_value());

    f.keychain->clear_failure(Op::set);
    auto next = f.load();
    ASSERT_TRUE(next.has_value());
    // One draw for each start: bytes 1 to 32 went with the failed write, so the stored secret must
    // be 33 to 64.
    EXPECT_EQ(*f.random.calls, 2);
    std::string second_secret;
    for (int i = 33; i <= 64; ++i) second_secret += static_cast<char>(i);
    EXPECT_EQ(f.stored(), encode(second_secret));
  }
  {
    SCOPED_TRACE("a failed random source stores nothing");
    VaultFixture f;
    *f.random.failing = true;
    auto r = f.load();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, Kind::RandomUnavailable);
    EXPECT_EQ(f.keychain->calls(Op::set), 0u);
  }
}

// ---------------------------------------------------------------------------
// Signing.

fakes::RecordedRequest as_request(std::string method, std::string path, std::string body,
                                  const SignedRequestHeaders& h) {
  fakes::RecordedRequest r;
  r.method = std::move(method);
  // Copied here because the next statement moves path away; in the other order target would be
  // taken from a moved-from string.
  r.target = path;
  r.path = std::move(path);
  r.body = std::move(body);
  // The tampering test reaches these by index, so the order must stay: 0 timestamp, 1 nonce, 2
  // signature.
  r.headers = {{"X-Sorvanel-Timestamp", h.timestamp},
               {"X-Sorvanel-Nonce", h.nonce},
               {"X-Sorvanel-Signature", h.signature}};
  return r;
}

// Refuses '+', '/' and '='. An empty text passes, so the caller checks the length as well.
bool is_url_safe(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

TEST(SignedHeaders, FormAndVerification) {
  const auto identity = InstallationIdentity::from_secret(kRfcSecret, fixed_clock());
  fakes::SignatureVerifier verifier(fixed_clock());
  const std::string body = R"({"refreshToken":"r"})";
  // Equal input within one second: the nonce is the only signed part that differs, and it alone
  // has to make the signatures differ.
  auto a = identity.signed_headers("POST", "/api/v1/desktop/sessions/refresh", body, "inst-1");
  auto b = identity.signed_headers("POST", "/api/v1/desktop/sessions/refresh", body, "inst-1");
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());

  EXPECT_EQ(a->timestamp, "2026-03-01T12:00:00Z");
  EXPECT_EQ(a->timestamp, b->timestamp) << "one second, one timestamp";
  EXPECT_NE(a->nonce, b->nonce);
  EXPECT_NE(a->signature, b->signature);
  EXPECT_EQ(a->installation, std::optional<std::string>("inst-1"));
  for (const auto* h : {&*a, &*b}) {
    // A UUID as 32 hex digits without hyphens; 8 + 4 digits come before the version digit, which
    // puts it at index 12.
    EXPECT_EQ(h->nonce.size(), 32u);
    EXPECT_EQ(h->nonce[12], '4') << "a version-4 UUID";
    // An Ed25519 signature has 64 bytes, and 512 bits / 6 rounds up to 86 characters.
    EXPECT_EQ(h->signature.size(), 86u);
    EXPECT_TRUE(is_url_safe(h->signature));
    auto ok = verifier.verify(as_request("POST", "/api/v1/desktop/sessions/refresh", body, *h),
                              identity.public_key());
    EXPECT_TRUE(ok.has_value()) << ok.error();
  }

  auto without = identity.signed_headers("GET", "/", "", std::nullopt);
  ASSERT_TRUE(without.has_value());
  EXPECT_FALSE(without->installation.has_value());
  const auto request = as_request("GET", "/", "", *without);
  // Spells out the signed text: method, target, timestamp, nonce and 64 hex digits for the body,
  // joined by single line feeds with none at the end. An empty body still has its line.
  EXPECT_EQ(fakes::SignatureVerifier::canonical_text(request),
            "GET\n/\n2026-03-01T12:00:00Z\n" + without->nonce +
                "\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_TRUE(verifier.verify(request, identity.public_key()).has_value());
}

TEST(SignedHeaders, InputRules) {
  const auto identity = InstallationIdentity::from_secret(kRfcSecret, fixed_clock());
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::optional<std::string> installation;
    std::optional<Kind> refused;
  };
  // The last two cases break several rules at once and so pin the order of the checks: method,
  // path, installation. The length limit counts bytes. Bytes above 0x7F are refused in a path but
  // accepted in an installation.
  const std::vector<Case> cases = {
      {"GET", "GET", "/api/v1/desktop/entitlements", "i", std::nullopt},
      {"DELETE", "DELETE", "/x", "i", std::nullopt},
      {"capitals and hyphen", "M-SEARCH", "/x", "i", std::nullopt},
      {"lower-case method", "get", "/x", "i", Kind::InvalidMethod},
      {"empty method", "", "/x", "i", Kind::InvalidMethod},
      {"method with a space", "GET ", "/x", "i", Kind::InvalidMethod},
      {"single slash", "GET", "/", "i", std::nullopt},
      {"escape", "GET", "/a%2fb%C3", "i", std::nullopt},
      {"every allowed character", "GET", "/!$&'()*+,-.:;=_~@Az09", "i", std::nullopt},
      {"no leading slash", "GET", "api", "i", Kind::InvalidPath},
      {"empty path", "GET", "", "i", Kind::InvalidPath},
      {"query", "GET", "/a?b", "i", Kind::InvalidPath},
      {"fragment", "GET", "/a#b", "i", Kind::InvalidPath},
      {"space", "GET", "/a b", "i", Kind::InvalidPath},
      {"non-ASCII", "GET", "/\xC3\xA9", "i", Kind::InvalidPath},
      {"percent and one digit at the end", "GET", "/a%4", "i", Kind::InvalidPath},
      {"percent at the end", "GET", "/a%", "i", Kind::InvalidPath},
      {"escape beyond F", "GET", "/a%GZ", "i", Kind::InvalidPath},
      {"installation of 128 bytes", "GET", "/", std::string(128, 'i'), std::nullopt},
      {"installation of 129 bytes", "GET", "/", std::string(129, 'i'), Kind::InvalidInstallation},
      {"empty installation", "GET", "/", "", Kind::InvalidInstallation},
      {"installation with a line feed", "GET", "/", "a\nb", Kind::InvalidInstallation},
      {"installation with DEL", "GET", "/", "a\x7f", Kind::InvalidInstallation},
      {"installation with a high byte", "GET", "/", "\xC3\xA9", std::nullopt},
      {"method decides before path", "get", "?", "", Kind::InvalidMethod},
      {"path decides before installation", "GET", "?", "", Kind::InvalidPath},
  };
  for (const auto& c : cases) {
    // An empty string is not the same as no installation: it is passed on and refused, while
    // nullopt is accepted.
    std::optional<std::string_view> installation;
    if (c.installation) installation = *c.installation;
    auto r = identity.signed_headers(c.method, c.path, "", installation);
    if (c.refused) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().kind, *c.refused) << c.name;
    } else {
      EXPECT_TRUE(r.has_value()) << c.name;
    }
  }

  CountingRandom broken;
  *broken.failing = true;
  // from_secret has no error to return, so the broken source shows up at signing, and as
  // InvalidNonce rather than RandomUnavailable.
  const auto no_random =
      InstallationIdentity::from_secret(kRfcSecret, fixed_clock(), broken.source());
  auto r = no_random.signed_headers("GET", "/", "", std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::InvalidNonce);
  // The method is still checked first.
  EXPECT_EQ(no_random.signed_headers("get", "/", "", std::nullopt).error().kind,
            Kind::InvalidMethod);
}

// The verifier is what proves every other test's requests genuine, so it
// must refuse each kind of tampering.
TEST(SignatureVerifier, RefusesReplayAndTampering) {
  util::UtcTime now = kNow;
  // Captures now by reference: identity and verifier share this clock, so assigning now moves
  // both.
  const Clock clock = [&now] { return now; };
  const auto identity = InstallationIdentity::from_secret(kRfcSecret, clock);
  const auto other = InstallationIdentity::from_secret(std::array<std::uint8_t, 32>{7}, clock);
  const std::string path = "/api/v1/desktop/pairings";
  const std::string body = "{}";

  // Signs afresh on each call. Every case then has a nonce of its own, and a refusal cannot come
  // from a nonce used earlier.
  auto sign = [&] { return *identity.signed_headers("POST", path, body, std::nullopt); };
  struct Case {
    std::string name;
    std::function<void(fakes::RecordedRequest&)> tamper;
  };
  // The path and query cases change target and leave path alone, so the verifier must judge the
  // target. The changed timestamp is still well inside the window, which leaves it to the
  // signature to catch it.
  const std::vector<Case> cases = {
      {"changed body", [](auto& r) { r.body = "{ }"; }},
      {"changed path", [](auto& r) { r.target = "/api/v1/desktop/pairingz"; }},
      {"query added", [](auto& r) { r.target += "?x=1"; }},
      {"changed method", [](auto& r) { r.method = "PUT"; }},
      {"changed timestamp", [](auto& r) { r.headers[0].value = "2026-03-01T12:00:01Z"; }},
      {"timestamp with a fraction", [](auto& r) { r.headers[0].value = "2026-03-01T12:00:00.0Z"; }},
      {"changed nonce", [](auto& r) { r.headers[1].value[0] ^= 1; }},
      {"signature of another request",
       [&](auto& r) {
         r.headers[2].value = identity.signed_headers("POST", path, "[]", std::nullopt)->signature;
       }},
      {"no signature", [](auto& r) { r.headers.pop_back(); }},
      {"two nonces", [](auto& r) { r.headers.push_back(r.headers[1]); }},
  };
  fakes::SignatureVerifier verifier(clock);
  for (const auto& c : cases) {
    auto request = as_request("POST", path, body, sign());
    c.tamper(request);
    EXPECT_FALSE(verifier.verify(request, identity.public_key()).has_value()) << c.name;
  }

  auto genuine = as_request("POST", path, body, sign());
  // The refusal under the wrong key must not use up the nonce: the same request has to pass on the
  // next line, and only its second pass is a replay.
  EXPECT_FALSE(verifier.verify(genuine, other.public_key()).has_value()) << "another key";
  ASSERT_TRUE(verifier.verify(genuine, identity.public_key()).has_value());
  auto replay = verifier.verify(genuine, identity.public_key());
  ASSERT_FALSE(replay.has_value());
  EXPECT_EQ(replay.error(), "replayed nonce");

  // Outside the window in either direction; inside at exactly 300 s.
  auto old = as_request("POST", path, body, sign());
  // old carries 12:00:00Z. The clock now stands 301.25 s after that, and in the next step 300.75 s
  // before it.
  now = now + 301s;
  EXPECT_EQ(verifier.verify(old, identity.public_key()).error(), "timestamp outside the window");
  now = kNow - 301s;
  EXPECT_EQ(verifier.verify(old, identity.public_key()).error(), "timestamp outside the window");
  // Exactly 300 s after the timestamp, written as a literal because kNow has a fraction. The
  // refusals above must not have spent the nonce either.
  now = *util::parse_rfc3339("2026-03-01T12:05:00Z");
  EXPECT_TRUE(verifier.verify(old, identity.public_key()).has_value());
}

}  // namespace
}  // namespace sorvanel::auth

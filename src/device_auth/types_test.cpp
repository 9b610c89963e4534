#include "device_auth/types.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sorvanel::device_auth {
namespace {

TEST(AuthErrorConstructors, OnlyHttpCarriesAStatus) {
  EXPECT_EQ(AuthError::http(404, "gone", "Gone"), (AuthError{404, "gone", "Gone"}));
  EXPECT_EQ(AuthError::stable("c", "m"), (AuthError{std::nullopt, "c", "m"}));
  EXPECT_EQ(AuthError::network("refused"), (AuthError{std::nullopt, "network_error", "refused"}));
  EXPECT_EQ(AuthError::config("bad url"),
            (AuthError{std::nullopt, "invalid_configuration", "bad url"}));
  EXPECT_EQ(AuthError::store(util::strict::Error{util::strict::ErrorKind::mismatch, "missing"}),
            (AuthError{std::nullopt, "credential_store_error", "missing"}));
  EXPECT_EQ(AuthError::store(platform::KeychainError{platform::KeychainErrorKind::locked, "lk"}),
            (AuthError{std::nullopt, "credential_store_error", "lk"}));
}

TEST(AuthSnapshotJson, EveryVariantWithKeysInOrder) {
  struct Case {
    AuthSnapshot snapshot;
    std::string status;
    std::string json;
  };
  const std::vector<Case> cases = {
      {AuthSnapshot::signed_out(), "signed_out", R"({"status":"signed_out"})"},
      {{Pending{"ch-1", "ABCD-EFGH", "sorvanel://pair?c=1", "2026-12-17T12:00:00Z"}},
       "pending",
       R"({"status":"pending","challengeId":"ch-1","manualCode":"ABCD-EFGH",)"
       R"("qrUri":"sorvanel://pair?c=1","expiresAt":"2026-12-17T12:00:00Z"})"},
      {{SignedIn{"dev-1", std::nullopt}},
       "signed_in",
       R"({"status":"signed_in","deviceId":"dev-1","accountDisplay":null})"},
      {{SignedIn{"dev-1", "a@b.c"}},
       "signed_in",
       R"({"status":"signed_in","deviceId":"dev-1","accountDisplay":"a@b.c"})"},
      {AuthSnapshot::failed(AuthError::http(500, "edge_error", "Edge request failed")), "failed",
       R"({"status":"failed","code":"edge_error","message":"Edge request failed"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.snapshot.status(), c.status);
    EXPECT_EQ(c.snapshot.to_json_text(), c.json);
  }
}

TEST(AuthSnapshotEquality, AbsentDisplayEqualsOnlyAbsent) {
  const AuthSnapshot none{SignedIn{"d", std::nullopt}};
  const AuthSnapshot empty{SignedIn{"d", ""}};
  EXPECT_NE(none, empty);
  EXPECT_EQ(none, (AuthSnapshot{SignedIn{"d", std::nullopt}}));
  EXPECT_NE(AuthSnapshot::signed_out(), AuthSnapshot::failed(AuthError::stable("", "")));
  EXPECT_NE((AuthSnapshot{Failed{"a", "m"}}), (AuthSnapshot{Failed{"a", "n"}}));
}

TEST(CredentialRecordJson, CompactWrittenFormReadsBackEqual) {
  const CredentialRecord active{1, "dev-1", "rc-\"quoted\"\n", CredentialState::active};
  EXPECT_EQ(active.to_json_text(),
            R"({"version":1,"device_id":"dev-1","refresh_credential":"rc-\"quoted\"\n",)"
            R"("state":"active"})");
  const CredentialRecord tomb{1, "dev-2", "", CredentialState::tombstone};
  EXPECT_EQ(tomb.to_json_text(),
            R"({"version":1,"device_id":"dev-2","refresh_credential":"","state":"tombstone"})");
  for (const auto& r : {active, tomb}) {
    auto back = CredentialRecord::from_json_text(r.to_json_text());
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, r);
  }
}

TEST(CredentialRecordJson, ReadingTable) {
  struct Case {
    std::string text;
    std::optional<CredentialRecord> expected;  // nothing: the read fails
  };
  const CredentialRecord v2{2, "d", "r", CredentialState::active};
  const CredentialRecord v0tomb{0, "d", "r", CredentialState::tombstone};
  const CredentialRecord v255{255, "d", "r", CredentialState::active};
  const std::vector<Case> cases = {
      {R"({"version":2,"device_id":"d","refresh_credential":"r","state":"active"})", v2},
      {R"({"state":"tombstone","refresh_credential":"r","device_id":"d","version":0})", v0tomb},
      {R"({"version":255,"device_id":"d","refresh_credential":"r","state":"active","x":[1]})",
       v255},
      {R"({"version":2,"device_id":"d","refresh_credential":"r","state":{"active":null}})", v2},
      {R"([2,"d","r","active"])", v2},
      {" \n"
       R"([255,"d","r",{"active":null}])"
       "\t",
       v255},
      {R"({"version":256,"device_id":"d","refresh_credential":"r","state":"active"})", {}},
      {R"({"version":-1,"device_id":"d","refresh_credential":"r","state":"active"})", {}},
      {R"({"version":1.5,"device_id":"d","refresh_credential":"r","state":"active"})", {}},
      {R"({"version":"1","device_id":"d","refresh_credential":"r","state":"active"})", {}},
      {R"({"version":1,"device_id":"d","refresh_credential":"r","state":"Active"})", {}},
      {R"({"version":1,"device_id":"d","refresh_credential":"r","state":{"active":1}})", {}},
      {R"({"version":1,"device_id":"d","refresh_credential":"r"})", {}},
      {R"({"version":1,"device_id":"d","refresh_credential":null,"state":"active"})", {}},
      {R"({"version":1,"device_id":"d","device_id":"d","refresh_credential":"r","state":"active"})",
       {}},
      {R"({"version":1,"device_id":"d","refresh_credential":"r","state":"active"} x)", {}},
      {R"([1,"d","r"])", {}},
      {R"([1,"d","r","active",null])", {}},
      {"{}", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto got = CredentialRecord::from_json_text(c.text);
    if (c.expected) {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message;
      EXPECT_EQ(*got, *c.expected) << c.text;
    } else {
      EXPECT_FALSE(got.has_value()) << c.text;
    }
  }
}

TEST(CredentialRecordEquality, EveryFieldCounts) {
  const CredentialRecord r{1, "d", "r", CredentialState::active};
  EXPECT_NE(r, (CredentialRecord{2, "d", "r", CredentialState::active}));
  EXPECT_NE(r, (CredentialRecord{1, "e", "r", CredentialState::active}));
  EXPECT_NE(r, (CredentialRecord{1, "d", "s", CredentialState::active}));
  EXPECT_NE(r, (CredentialRecord{1, "d", "r", CredentialState::tombstone}));
}

TEST(CreateResponseRead, RequiredTextsDuplicatesAndArrayForm) {
  const CreateResponse full{"c", "m", "q", "e", "p"};
  struct Case {
    std::string body;
    std::optional<CreateResponse> expected;
  };
  const std::vector<Case> cases = {
      {R"({"challenge_id":"c","manual_code":"m","qr_uri":"q","expires_at":"e",)"
       R"("poll_secret":"p","extra":{"any":[1,2]}})",
       full},
      {R"(["c","m","q","e","p"])", full},
      {R"({"challenge_id":"c","manual_code":"m","qr_uri":"q","expires_at":"e",)"
       R"("poll_secret":"p","poll_secret":"p"})",
       {}},
      {R"({"challenge_id":"c","manual_code":"m","qr_uri":"q","expires_at":"e"})", {}},
      {R"({"challenge_id":"c","manual_code":"m","qr_uri":"q","expires_at":"e",)"
       R"("poll_secret":null})",
       {}},
      {R"({"challenge_id":1,"manual_code":"m","qr_uri":"q","expires_at":"e","poll_secret":"p"})",
       {}},
      {R"({"Challenge_id":"c","manual_code":"m","qr_uri":"q","expires_at":"e","poll_secret":"p"})",
       {}},
      {R"(["c","m","q","e"])", {}},
      {"null", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto got = read_create_response(c.body);
    if (c.expected) {
      ASSERT_TRUE(got.has_value()) << c.body << ": " << got.error().message;
      EXPECT_EQ(*got, *c.expected);
    } else {
      EXPECT_FALSE(got.has_value()) << c.body;
    }
  }
}

TEST(StatusResponseRead, ExchangeTokenOptional) {
  struct Case {
    std::string body;
    std::optional<StatusResponse> expected;
  };
  const std::vector<Case> cases = {
      {R"({"status":"pending"})", StatusResponse{"pending", std::nullopt}},
      {R"({"status":"pending","exchange_token":null})", StatusResponse{"pending", std::nullopt}},
      {R"({"status":"approved","exchange_token":"x"})", StatusResponse{"approved", "x"}},
      {R"(["approved",null])", StatusResponse{"approved", std::nullopt}},
      {R"(["approved","x"])", StatusResponse{"approved", "x"}},
      {R"({"status":" Pending "})", StatusResponse{" Pending ", std::nullopt}},
      {R"({"status":"pending"} {})", {}},
      {R"({"status":"pending","exchange_token":5})", {}},
      {R"({"status":null})", {}},
      {R"(["approved"])", {}},
      {R"({"status":"a","status":"a"})", {}},
  };
  for (const auto& c : cases) {
    auto got = read_status_response(c.body);
    if (c.expected) {
      ASSERT_TRUE(got.has_value()) << c.body << ": " << got.error().message;
      EXPECT_EQ(*got, *c.expected);
    } else {
      EXPECT_FALSE(got.has_value()) << c.body;
    }
  }
}

TEST(TokenResponseRead, OptionalRefreshAndAccount) {
  struct Case {
    std::string body;
    std::optional<TokenResponse> expected;
  };
  const std::vector<Case> cases = {
      {R"({"access_token":"a","device_id":"d"})", TokenResponse{"a", "d", std::nullopt, {}}},
      {R"({"access_token":"a","device_id":"d","refresh_credential":"r",)"
       R"("account":{"display":"x@y","id":7},"unlisted":null})",
       TokenResponse{"a", "d", "r", Account{"x@y"}}},
      {R"({"access_token":"a","device_id":"d","refresh_credential":null,"account":null})",
       TokenResponse{"a", "d", std::nullopt, {}}},
      {R"(["a","d","r",["x@y"]])", TokenResponse{"a", "d", "r", Account{"x@y"}}},
      {R"({"access_token":"a","device_id":"d","account":{}})", {}},
      {R"({"access_token":"a","device_id":"d","account":"x@y"})", {}},
      {R"({"access_token":"a","device_id":"d","account":{"display":null}})", {}},
      {R"({"access_token":"a"})", {}},
      {R"({"access_token":"a","device_id":"d","account":{"display":"x","display":"x"}})", {}},
  };
  for (const auto& c : cases) {
    auto got = read_token_response(c.body);
    if (c.expected) {
      ASSERT_TRUE(got.has_value()) << c.body << ": " << got.error().message;
      EXPECT_EQ(*got, *c.expected);
    } else {
      EXPECT_FALSE(got.has_value()) << c.body;
    }
  }
}

TEST(ReplyRead, NestingDeeperThan128IsRefused) {
  auto nested = [](int depth) {
    return R"({"access_token":"a","device_id":"d","x":)" + std::string(depth - 1, '[') +
           std::string(depth - 1, ']') + "}";
  };
  EXPECT_TRUE(read_token_response(nested(128)).has_value());
  EXPECT_FALSE(read_token_response(nested(129)).has_value());
}

}  // namespace
}  // namespace sorvanel::device_auth

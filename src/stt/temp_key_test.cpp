#include "stt/temp_key.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "fake_server.hpp"
#include "test_pki.hpp"

namespace sorvanel::stt {
namespace {

using namespace std::chrono_literals;
using fakes::FakeServer;
using fakes::HttpReply;

constexpr std::string_view kProof = "proof-7f3a9c5e1d";
constexpr std::string_view kPath = "/api/v1/soniox/temp-key";
constexpr std::string_view kGood = R"({"api_key":"temp:k-1","expires_at":"2030-01-01T00:00:00Z"})";

class TempKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes::FakeServerOptions o;
    o.lifetime = 60s;
    server_ = std::make_unique<FakeServer>(o);
  }

  void serve(HttpReply reply, std::string path = std::string(kPath)) {
    server_->reply("POST", std::move(path), std::move(reply));
    if (!started_) {
      ASSERT_TRUE(server_->start());
    }
    started_ = true;
  }

  // Every result's error text is checked for the proof.
  std::expected<TempKeyResponse, AppError> fetch(std::string base,
                                                 std::chrono::milliseconds limit = 20s,
                                                 std::string proof = std::string(kProof)) {
    TempKeyOptions options;
    options.total_timeout = limit;
    options.trust = net::TlsTrust::system_store();
    options.proxy = net::ProxyConfig::none();
    auto r = runtime_.block_on(
        fetch_temp_key(std::move(base), "lease-42", std::move(proof), std::move(options)));
    if (!r) {
      EXPECT_EQ(r.error().message.find(kProof), std::string::npos) << r.error().message;
      EXPECT_EQ(r.error().source, "stt");
      EXPECT_TRUE(r.error().recoverable);
      EXPECT_EQ(r.error().suggested_action, "Start a new STT session");
    }
    return r;
  }

  std::string base(std::string_view path = "") const {
    return server_->url("") + std::string(path);
  }

  rt::Runtime runtime_{rt::RuntimeOptions{2, 2}};
  std::unique_ptr<FakeServer> server_;
  bool started_ = false;
};

TEST_F(TempKeyTest, PostsTheLeaseWithTheProofAndReturnsBothTextsAsSent) {
  serve(HttpReply::json(201, R"({"expires_at":"2030-01-01T00:00:00Z","api_key":" temp:k-1 "})"));
  auto r = fetch(base());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->api_key, " temp:k-1 ");  // not trimmed: the key's own check judges it
  EXPECT_EQ(r->expires_at, "2030-01-01T00:00:00Z");

  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& req = requests[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, kPath);
  EXPECT_EQ(req.header("authorization"), "Bearer " + std::string(kProof));
  EXPECT_EQ(req.header("content-type"), "application/json");
  EXPECT_EQ(req.body, R"({"lease_id":"lease-42","usage_type":"transcribe_websocket"})");
}

TEST_F(TempKeyTest, TheKeyPathReplacesTheBasesLastSegment) {
  serve(HttpReply::json(200, std::string(kGood)));
  serve(HttpReply::json(200, std::string(kGood)), "/a/api/v1/soniox/temp-key");
  const std::pair<std::string, std::string> cases[] = {
      {"", "/api/v1/soniox/temp-key"},
      {"/prefix", "/api/v1/soniox/temp-key"},
      {"/a/b?x=1#frag", "/a/api/v1/soniox/temp-key"},
  };
  for (const auto& [suffix, target] : cases) {
    SCOPED_TRACE(suffix);
    const auto before = server_->requests().size();
    auto r = fetch(base(suffix));
    ASSERT_TRUE(r) << r.error().message;
    const auto requests = server_->requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().target, target);
  }
}

TEST_F(TempKeyTest, AddressesOffLoopbackMustUseHttpsAndNothingIsSentOtherwise) {
  serve(HttpReply::json(200, std::string(kGood)));
  const std::string port = std::to_string(server_->port());
  struct Case {
    std::string base;
    std::optional<std::string> message;  // nullopt: the address rule lets it through
  };
  const Case cases[] = {
      {"http://10.0.0.1:" + port, "RTT server URL must use HTTPS"},
      {"ws://127.0.0.1:" + port, "RTT server URL must use HTTPS"},
      {"ftp://127.0.0.1:" + port, "RTT server URL must use HTTPS"},
      {"not a url", "RTT server URL is invalid"},
      {"https://", "RTT server URL is invalid"},
      {"http://LOCALHOST:" + port, std::nullopt},
      {"http://127.8.9.10:" + port, std::nullopt},
      {"http://[::1]:" + port, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto r = fetch(c.base);
    if (c.message) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, "invalid_endpoint");
      EXPECT_EQ(r.error().message, *c.message);
    } else if (!r) {
      // The fake listens on 127.0.0.1 only; reaching it or not, the address
      // itself was accepted.
      EXPECT_EQ(r.error().code, "temp_key_request_failed") << r.error().message;
    }
  }
  // Only the accepted addresses that lead to the fake reached it.
  for (const auto& req : server_->requests()) EXPECT_EQ(req.target, kPath);
}

TEST_F(TempKeyTest, RefusedStatusesEndTheCallWithoutReadingTheBody) {
  // The refusals' bodies never end: reading one would run into the limit.
  HttpReply unauthorized = HttpReply::json(401, R"({"error":"nope"})");
  unauthorized.stall_after_head = true;
  serve(unauthorized);
  HttpReply redirect = HttpReply::redirect(302, base("/elsewhere"));
  redirect.stall_after_head = true;
  serve(redirect, "/r/api/v1/soniox/temp-key");
  serve(HttpReply::json(200, std::string(kGood)), "/elsewhere");

  auto denied = fetch(base());
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().code, "temp_key_request_failed");
  EXPECT_EQ(denied.error().message, "Temporary key request returned HTTP 401");

  auto moved = fetch(base("/r/x"));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message, "Temporary key request returned HTTP 302");
  for (const auto& req : server_->requests()) EXPECT_NE(req.path, "/elsewhere");
}

TEST_F(TempKeyTest, RepliesMustBeExactlyTheTwoTexts) {
  struct Case {
    const char* name;
    std::string body;
    bool accepted;
  };
  std::string padded(kGood);
  padded.append(65536 - padded.size(), ' ');  // exactly the cap, white space after the object
  const Case cases[] = {
      {"array form", R"(["temp:k-1","2030-01-01T00:00:00Z"])", true},
      {"trailing white space up to the cap", padded, true},
      {"expiry not a date passes here", R"({"api_key":"temp:k-1","expires_at":"soon"})", true},
      {"empty body", "", false},
      {"not json", "temp:k-1", false},
      {"third member", R"({"api_key":"k","expires_at":"t","extra":1})", false},
      {"missing expiry", R"({"api_key":"k"})", false},
      {"key as a number", R"({"api_key":7,"expires_at":"t"})", false},
      {"null key", R"({"api_key":null,"expires_at":"t"})", false},
      {"repeated key", R"({"api_key":"k","api_key":"k","expires_at":"t"})", false},
      {"key with another case", R"({"API_KEY":"k","expires_at":"t"})", false},
      {"text after the object", std::string(kGood) + "x", false},
      {"array of three", R"(["k","t","u"])", false},
      {"blank key", R"({"api_key":" \t\n","expires_at":"t"})", false},
      {"blank expiry (ideographic space)", "{\"api_key\":\"k\",\"expires_at\":\"\u3000\"}", false},
  };
  serve(HttpReply::json(200, ""));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->reply("POST", std::string(kPath), HttpReply::json(200, c.body));
    auto r = fetch(base());
    if (c.accepted) {
      EXPECT_TRUE(r) << r.error().message;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, "temp_key_invalid_response");
      EXPECT_EQ(r.error().message, "Temporary key response is invalid");
    }
  }
}

TEST_F(TempKeyTest, BodiesOverTheCapAreRefused) {
  serve(HttpReply::sized(200, 65537, ' '));
  auto r = fetch(base());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "temp_key_invalid_response");
  EXPECT_EQ(r.error().message, "Temporary key response exceeds 64 KiB");
}

TEST_F(TempKeyTest, TheTimeLimitCoversTheHeadAndTheBody) {
  HttpReply no_head;
  no_head.stall_before_head = true;
  serve(no_head);
  HttpReply stalled_body = HttpReply::json(200, std::string(kGood));
  stalled_body.stall_after_body_bytes = 5;
  serve(stalled_body, "/slow/api/v1/soniox/temp-key");

  auto nothing = fetch(base(), 1s);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().code, "temp_key_request_failed");
  EXPECT_EQ(nothing.error().message, "Temporary key request failed");

  auto partial = fetch(base("/slow/x"), 1s);
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().code, "temp_key_invalid_response");
  EXPECT_EQ(partial.error().message, "Temporary key response could not be read");
}

TEST_F(TempKeyTest, AProofThatCannotBeAHeaderIsNotSentAndNotShown) {
  serve(HttpReply::json(200, std::string(kGood)));
  const std::string proof = std::string(kProof) + "\r\nX-Injected: 1";
  auto r = fetch(base(), 20s, proof);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Temporary key request failed");
  EXPECT_TRUE(server_->requests().empty());
}

TEST(TempKeyTls, HttpsWithTheTrustedAuthority) {
  auto pki = fakes::make_test_pki();
  ASSERT_TRUE(pki);
  fakes::FakeServerOptions o;
  o.lifetime = 60s;
  o.tls = pki->server_identity();
  FakeServer server(o);
  server.reply("POST", std::string(kPath), HttpReply::json(200, std::string(kGood)));
  ASSERT_TRUE(server.start());
  rt::Runtime runtime{rt::RuntimeOptions{2, 2}};
  for (bool trusted : {true, false}) {
    TempKeyOptions options;
    options.trust = trusted ? net::TlsTrust::from_pem(pki->ca_cert_pem)
                            : net::TlsTrust::from_pem(fakes::make_test_pki()->ca_cert_pem);
    options.proxy = net::ProxyConfig::none();
    auto r = runtime.block_on(
        fetch_temp_key(server.url(""), "lease-1", std::string(kProof), std::move(options)));
    if (trusted) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->api_key, "temp:k-1");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, "Temporary key request failed");
    }
  }
}

}  // namespace
}  // namespace sorvanel::stt

#include "auth/records.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "auth/installation.hpp"
#include "util/base64.hpp"

namespace sorvanel::auth {
namespace {

using namespace std::chrono_literals;

const util::UtcTime kNow = *util::parse_rfc3339("2026-03-01T12:00:00Z");

struct Row {
  std::string name;
  std::string input;
  bool passes;
};

void check(const std::vector<Row>& rows, const std::function<bool(const std::string&)>& accepts) {
  for (const auto& r : rows) EXPECT_EQ(accepts(r.input), r.passes) << r.name;
}

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// ---------------------------------------------------------------------------
// Single values.

TEST(RecordChecks, Text) {
  check(
      {
          {"plain", "Ada's MacBook", true},
          {"120 bytes", std::string(120, 'a'), true},
          {"121 bytes", std::string(121, 'a'), false},
          {"Cyrillic letters", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", true},
          {"60 two-byte characters", repeat("\xC3\xA9", 60), true},
          {"61 two-byte characters", repeat("\xC3\xA9", 61), false},
          {"leading space", " Mac", false},
          {"trailing space", "Mac ", false},
          {"trailing no-break space", "Mac\xC2\xA0", false},
          {"no-break space inside", "Ada\xC2\xA0Mac", true},
          {"tab inside", "Ada\tMac", false},
          {"DEL inside", "Ada\x7FMac", false},
          {"C1 control inside (U+0085)", "Ada\xC2\x85Mac", false},
          {"C1 control inside (U+009F)", "Ada\xC2\x9FMac", false},
          {"empty", "", false},
          {"not UTF-8", "Ada\xFFMac", false},
      },
      [](const std::string& s) { return validate_text(s, 120); });
}

TEST(RecordChecks, UuidSecretTimestampFingerprint) {
  check(
      {
          {"version 4", "0f8fad5b-d9cb-469f-a165-70867728950e", true},
          {"version 1", "6fa459ea-ee8a-11e3-ac10-0800200c9a66", true},
          {"version 7", "01890a5d-ac96-774b-bcce-b302099a8057", true},
          {"upper case", "0F8FAD5B-D9CB-469F-A165-70867728950E", false},
          {"braced", "{0f8fad5b-d9cb-469f-a165-70867728950e}", false},
          {"without hyphens", "0f8fad5bd9cb469fa16570867728950e", false},
          {"nil", "00000000-0000-0000-0000-000000000000", false},
      },
      [](const std::string& s) { return validate_uuid(s); });
  check(
      {
          {"4,096 bytes", std::string(4096, 't'), true},
          {"4,097 bytes", std::string(4097, 't'), false},
          {"high bytes", "tok\xC3\xA9\xFF", true},
          {"trailing space", "tok ", false},
          {"tab", "to\tk", false},
          {"DEL", "to\x7Fk", false},
          {"empty", "", false},
      },
      [](const std::string& s) { return validate_secret(s); });
  check(
      {
          {"Z", "2026-03-01T12:00:00Z", true},
          {"offset", "2026-03-01T21:00:00+09:00", true},
          {"64 bytes", "2026-03-01T12:00:00." + std::string(43, '1') + "Z", true},
          {"65 bytes", "2026-03-01T12:00:00." + std::string(44, '1') + "Z", false},
          {"no offset", "2026-03-01T12:00:00", false},
          {"leading space", " 2026-03-01T12:00:00Z", false},
          {"date only", "2026-03-01", false},
      },
      [](const std::string& s) { return parse_timestamp(s).has_value(); });
  EXPECT_EQ(parse_timestamp("2026-03-01T21:00:00+09:00"), kNow);

  const std::string fp = *installation_fingerprint("11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo");
  std::string trailing_bits = fp;
  trailing_bits.back() = 'l';  // 'k' leaves the last two bits zero, 'l' does not
  check(
      {
          {"43 characters", fp, true},
          {"with =", fp + "=", false},
          {"non-zero trailing bits", trailing_bits, false},
          {"standard alphabet", "If4x36FUomFia/hUBG/SJxt77UtqvkWqWId+9H+XIbk", false},
          {"31 bytes", util::base64_encode(std::string(31, 'f'), util::Base64Variant::url_unpadded),
           false},
      },
      [](const std::string& s) { return validate_fingerprint(s); });
}

TEST(RecordChecks, PairingStatusWords) {
  for (const std::string word :
       {"pending", "resolved", "approved", "expired", "cancelled", "exchanged"}) {
    const auto status = parse_pairing_status(word);
    ASSERT_TRUE(status.has_value()) << word;
    EXPECT_EQ(to_string(*status), word);
  }
  for (const std::string word : {"Pending", "PENDING", "pending ", "", "denied"}) {
    EXPECT_FALSE(parse_pairing_status(word).has_value()) << word;
  }
}

// ---------------------------------------------------------------------------
// Request bodies.

TEST(RequestBodies, CompactInDeclaredOrderAndNeverAltered) {
  RegisterRequest r;
  r.public_key = "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo";
  r.display_name = "\xD0\x9C\xD0\xB0\xD0\xBA \"A\"\\";
  EXPECT_EQ(r.to_json(), R"({"publicKey":"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo",)"
                         "\"displayName\":\"\xD0\x9C\xD0\xB0\xD0\xBA \\\"A\\\"\\\\\"}");
  r.display_name = "bad\xFF";
  EXPECT_FALSE(r.to_json().has_value()) << "a text that is not UTF-8 is refused, not replaced";

  RefreshRequest refresh;
  refresh.refresh_token = "rt-\xC3\xA9";
  EXPECT_EQ(refresh.to_json(), "{\"refreshToken\":\"rt-\xC3\xA9\"}");
  refresh.refresh_token = "rt-\xC3";
  EXPECT_FALSE(refresh.to_json().has_value());
}

// ---------------------------------------------------------------------------
// Replies.

const std::string kKey = "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo";
const std::string kFingerprint = *installation_fingerprint(kKey);
const std::string kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kOtherId = "6fa459ea-ee8a-11e3-ac10-0800200c9a66";

TEST(ReplyRecords, Registration) {
  const std::string other_fp = *installation_fingerprint(
      util::base64_encode(std::string(32, 'o'), util::Base64Variant::url_unpadded));
  auto body = [](const std::string& id, const std::string& fp, const std::string& name) {
    return R"({"id":")" + id + R"(","fingerprint":")" + fp + R"(","displayName":")" + name +
           R"("})";
  };
  const std::string good = body(kId, kFingerprint, "Ada's Mac");
  check(
      {
          {"valid", good, true},
          {"keys in another order",
           R"({"displayName":"n","id":")" + kId + R"(","fingerprint":")" + kFingerprint + R"("})",
           true},
          {"white space after", good + " \n", true},
          {"another display name than sent", body(kId, kFingerprint, "Renamed"), true},
          {"extra key", good.substr(0, good.size() - 1) + R"(,"extra":1})", false},
          {"duplicate key", good.substr(0, good.size() - 1) + R"(,"id":")" + kId + R"("})", false},
          {"wrong type", R"({"id":1,"fingerprint":")" + kFingerprint + R"(","displayName":"n"})",
           false},
          {"missing key", R"({"id":")" + kId + R"(","displayName":"n"})", false},
          {"trailing text", good + "x", false},
          {"fingerprint of another key", body(kId, other_fp, "n"), false},
          {"fingerprint with =", body(kId, kFingerprint + "=", "n"), false},
          {"upper-case id", body("0F8FAD5B-D9CB-469F-A165-70867728950E", kFingerprint, "n"), false},
          {"display name of 121 bytes", body(kId, kFingerprint, std::string(121, 'n')), false},
          {"display name with a leading space", body(kId, kFingerprint, " n"), false},
          {"array", "[" + good + "]", false},
      },
      [](const std::string& s) { return read_register_response(s, kKey).has_value(); });
  const auto r = read_register_response(good, kKey);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (RegisterResponse{kId, kFingerprint, "Ada's Mac"}));
}

std::string created(const std::string& status, const std::string& code, const std::string& expires,
                    const std::string& id = kId) {
  return R"({"id":")" + id + R"(","qrPayload":"sorvanel://pair/x","manualCode":")" + code +
         R"(","expiresAt":")" + expires + R"(","status":")" + status + R"("})";
}

TEST(ReplyRecords, PairingCreated) {
  const std::string in_600 = "2026-03-01T12:10:00Z";
  check(
      {
          {"valid", created("pending", "12345678", in_600), true},
          {"expiry with an offset", created("pending", "12345678", "2026-03-01T13:05:00+01:00"),
           true},
          {"resolved", created("resolved", "12345678", in_600), false},
          {"status in capitals", created("PENDING", "12345678", in_600), false},
          {"7 digits", created("pending", "1234567", in_600), false},
          {"9 digits", created("pending", "123456789", in_600), false},
          {"a space", created("pending", "1234 678", in_600), false},
          {"a letter", created("pending", "1234a678", in_600), false},
          {"expiry now", created("pending", "12345678", "2026-03-01T12:00:00Z"), false},
          {"expiry past", created("pending", "12345678", "2026-03-01T11:59:59Z"), false},
          {"expiry in 601 s", created("pending", "12345678", "2026-03-01T12:10:01Z"), false},
          {"expiry in 1 ms", created("pending", "12345678", "2026-03-01T12:00:00.001Z"), true},
          {"nil id", created("pending", "12345678", in_600, "00000000-0000-0000-0000-000000000000"),
           false},
          {"extra key",
           R"({"id":")" + kId + R"(","qrPayload":"q","manualCode":"12345678","expiresAt":")" +
               in_600 + R"(","status":"pending","pollIntervalSeconds":2})",
           false},
          {"QR payload of 4,097 bytes",
           R"({"id":")" + kId + R"(","qrPayload":")" + std::string(4097, 'q') +
               R"(","manualCode":"12345678","expiresAt":")" + in_600 + R"(","status":"pending"})",
           false},
      },
      [](const std::string& s) { return read_pairing_created(s, kNow).has_value(); });
  const auto p = read_pairing_created(created("pending", "00001234", in_600), kNow);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->expires_at, kNow + 600s);
  EXPECT_EQ(p->manual_code, "00001234");
}

TEST(ReplyRecords, PairingPolled) {
  auto polled = [](const std::string& id, const std::string& status) {
    return R"({"id":")" + id + R"(","expiresAt":"2020-01-01T00:00:00Z","status":")" + status +
           R"("})";
  };
  check(
      {
          {"valid, long expired", polled(kId, "approved"), true},
          {"another id", polled(kOtherId, "pending"), false},
          {"upper-case id", polled("0F8FAD5B-D9CB-469F-A165-70867728950E", "pending"), false},
          {"unknown status", polled(kId, "denied"), false},
          {"extra key",
           R"({"id":")" + kId +
               R"(","expiresAt":"2020-01-01T00:00:00Z","status":"pending","x":null})",
           false},
      },
      [](const std::string& s) { return read_pairing_polled(s, kId).has_value(); });
  const auto p = read_pairing_polled(polled(kId, "exchanged"), kId);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->status, PairingStatus::exchanged);
}

std::string tokens(const std::string& access, const std::string& expires,
                   const std::string& device = kId) {
  return R"({"accessToken":")" + access + R"(","refreshToken":"rt-1","expiresAt":")" + expires +
         R"(","deviceId":")" + device + R"("})";
}

TEST(ReplyRecords, Tokens) {
  const std::string later = "2026-03-01T12:15:00Z";
  check(
      {
          {"valid", tokens("at-1", later), true},
          {"access token of 4,096 bytes", tokens(std::string(4096, 'a'), later), true},
          {"access token of 4,097 bytes", tokens(std::string(4097, 'a'), later), false},
          {"trailing space", tokens("at-1 ", later), false},
          {"expiry now", tokens("at-1", "2026-03-01T12:00:00Z"), false},
          {"past expiry", tokens("at-1", "2026-03-01T11:00:00Z"), false},
          {"braced device id", tokens("at-1", later, "{" + kId + "}"), false},
          {"extra key",
           R"({"accessToken":"a","refreshToken":"r","expiresAt":")" + later + R"(","deviceId":")" +
               kId + R"(","tokenType":"bearer"})",
           false},
          {"refresh token missing",
           R"({"accessToken":"a","expiresAt":")" + later + R"(","deviceId":")" + kId + R"("})",
           false},
      },
      [](const std::string& s) { return parse_tokens(s, kNow).has_value(); });
  const auto t = parse_tokens(tokens("at-1", later), kNow);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->access_token, "at-1");
  EXPECT_EQ(t->refresh_token, "rt-1");
  EXPECT_EQ(t->device_id, kId);
  EXPECT_EQ(t->expires_at, kNow + 15min);
}

std::string entitlement(const std::string& remaining, const std::string& tail = "",
                        const std::string& type = "account") {
  return R"({"account":{"source":{"type":")" + type + R"(","id":")" + kId +
         R"("},"displayName":"Ada","remainingSeconds":)" + remaining + tail + "}}";
}

TEST(ReplyRecords, Entitlement) {
  check(
      {
          {"zero", entitlement("0"), true},
          {"largest", entitlement("9223372036854775807"), true},
          {"period end null", entitlement("5", R"(,"periodEnd":null)"), true},
          {"period end", entitlement("5", R"(,"periodEnd":"2026-04-01T00:00:00+02:00")"), true},
          {"-1", entitlement("-1"), false},
          {"1.5", entitlement("1.5"), false},
          {"1e3", entitlement("1e3"), false},
          {"2^63", entitlement("9223372036854775808"), false},
          {"a text", entitlement(R"("5")"), false},
          {"wallet", entitlement("5", "", "wallet"), false},
          {"period end of 65 bytes",
           entitlement("5",
                       R"(,"periodEnd":"2026-03-01T12:00:00.)" + std::string(45, '1') + R"(Z")"),
           false},
          {"period end a number", entitlement("5", R"(,"periodEnd":1)"), false},
          {"extra key in account", entitlement("5", R"(,"plan":"pro")"), false},
          {"extra key at the top",
           entitlement("5").substr(0, entitlement("5").size() - 1) + R"(,"wallets":[]})", false},
          {"extra key in source",
           R"({"account":{"source":{"type":"account","id":")" + kId +
               R"(","kind":"x"},"displayName":"Ada","remainingSeconds":1}})",
           false},
      },
      [](const std::string& s) { return read_entitlements(s).has_value(); });

  const auto with_end =
      read_entitlements(entitlement("5", R"(,"periodEnd":"2026-04-01T00:00:00+02:00")"));
  ASSERT_TRUE(with_end.has_value());
  EXPECT_EQ(with_end->period_end, "2026-04-01T00:00:00+02:00") << "the text as received";
  for (const auto& tail : {std::string(), std::string(R"(,"periodEnd":null)")}) {
    const auto e = read_entitlements(entitlement("0", tail));
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(*e, (AccountEntitlement{kId, "Ada", 0, std::nullopt}));
    EXPECT_EQ(json_text(e->to_summary()), R"({"source":{"type":"account","id":")" + kId +
                                              R"("},"displayName":"Ada","remainingSeconds":0})");
  }
}

}  // namespace
}  // namespace sorvanel::auth

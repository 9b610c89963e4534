// g++ 12 reports a false "may be used uninitialized" inside <regex>'s
// std::function members when optimising with sanitizers; <regex> serves only
// as the reference engine of one test here.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "error.hpp"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace sorvanel {
namespace {

AppError delay_error() {
  return AppError{.code = "invalid_endpoint_delay",
                  .source = "session",
                  .message = "Endpoint delay must be between 500 and 3000 ms",
                  .recoverable = true,
                  .suggested_action = "Choose a supported delay"};
}

TEST(AppErrorJson, EventFormKeepsDeclaredOrder) {
  EXPECT_EQ(delay_error().to_json_text(),
            R"({"code":"invalid_endpoint_delay","source":"session",)"
            R"("message":"Endpoint delay must be between 500 and 3000 ms","recoverable":true,)"
            R"("suggestedAction":"Choose a supported delay"})");
}

TEST(AppErrorJson, AbsentSuggestedActionIsNullInBothForms) {
  const AppError e{.code = "stt_not_ready",
                   .source = "stt",
                   .message = "STT connection did not become ready",
                   .recoverable = false};
  EXPECT_EQ(e.to_json_text(),
            R"({"code":"stt_not_ready","source":"stt","message":"STT connection did not become )"
            R"(ready","recoverable":false,"suggestedAction":null})");
  const util::json value = e.to_json_value();
  ASSERT_TRUE(value.contains("suggestedAction"));
  EXPECT_TRUE(value["suggestedAction"].is_null());
}

TEST(AppErrorJson, RejectionValueHasSortedKeys) {
  const util::json value = delay_error().to_json_value();
  EXPECT_EQ(util::to_json_text(value),
            R"({"code":"invalid_endpoint_delay",)"
            R"("message":"Endpoint delay must be between 500 and 3000 ms","recoverable":true,)"
            R"("source":"session","suggestedAction":"Choose a supported delay"})");
  // The nlohmann conversions give the same two forms.
  util::json sorted = delay_error();
  util::ordered_json ordered = delay_error();
  EXPECT_EQ(sorted, value);
  EXPECT_EQ(util::to_json_text(ordered), delay_error().to_json_text());
}

TEST(AppErrorJson, EscapesControlsAndSurvivesInvalidUtf8) {
  const AppError e{.code = "c",
                   .source = "audio",
                   .message = std::string("mic \"\xed\x95\x9c\"\n\x01\\ \xff"),
                   .recoverable = true,
                   .suggested_action = std::string("dev\xc3")};
  EXPECT_EQ(e.to_json_text(),
            "{\"code\":\"c\",\"source\":\"audio\",\"message\":\"mic \\\"\xed\x95\x9c\\\"\\n\\u0001"
            "\\\\ \xef\xbf\xbd\",\"recoverable\":true,\"suggestedAction\":\"dev\xef\xbf\xbd\"}");
  EXPECT_NO_THROW((void)util::to_json_text(e.to_json_value()));
  EXPECT_NO_THROW((void)e.debug_string());
}

TEST(AppErrorForms, DisplayIsMessageAloneAndDiagnosticNamesEveryField) {
  const AppError e = delay_error();
  std::ostringstream os;
  os << e;
  EXPECT_EQ(os.str(), "Endpoint delay must be between 500 and 3000 ms");
  EXPECT_EQ(e.display(), e.message);
  EXPECT_STREQ(e.what(), "Endpoint delay must be between 500 and 3000 ms");
  EXPECT_EQ(e.debug_string(),
            R"(AppError { code: "invalid_endpoint_delay", source: "session", )"
            R"(message: "Endpoint delay must be between 500 and 3000 ms", recoverable: true, )"
            R"(suggested_action: "Choose a supported delay" })");
  EXPECT_EQ(
      (AppError{.code = "", .source = "", .message = "", .recoverable = false}).debug_string(),
      R"(AppError { code: "", source: "", message: "", recoverable: false, )"
      R"(suggested_action: null })");
}

TEST(AppErrorForms, CopiesAreIndependent) {
  AppError original = delay_error();
  AppError copy = original;
  original.message += " changed";
  *original.suggested_action += " changed";
  EXPECT_EQ(copy, delay_error());
  EXPECT_NE(copy, original);
}

struct RedactCase {
  const char* name;
  std::string input;
  std::string expected;
};

TEST(Redact, MasksTheThreeCredentialForms) {
  const std::vector<RedactCase> cases = {
      {"bearer header then text", "Authorization: Bearer abc.def rest of it",
       "Authorization: [REDACTED] rest of it"},
      {"lower case, no space", "authorization:tok123", "Authorization: [REDACTED]"},
      {"upper case with bearer only", "AUTHORIZATION: bearer", "Authorization: [REDACTED]"},
      {"bearer then only spaces", "Authorization: Bearer   ", "Authorization: [REDACTED]   "},
      {"bearer glued to token", "Authorization: Bearertok x", "Authorization: [REDACTED] x"},
      {"many spaces and tabs", "x authorization:\t  BEARER \t t0k\ny",
       "x Authorization: [REDACTED]\ny"},
      {"header without value", "Authorization:", "Authorization:"},
      {"header with only white space", "Authorization: \t ", "Authorization: \t "},
      {"header inside a word", "XAuthorization: v", "XAuthorization: [REDACTED]"},
      {"api key in a URL", "GET https://h/p?API_KEY=s3cr3t&x=1 failed",
       "GET https://h/p?api_key=[REDACTED] failed"},
      {"api key without value", "api_key= next", "api_key= next"},
      {"api key with kelvin sign",
       "api_\xE2\x84\xAA"
       "ey=v",
       "api_key=[REDACTED]"},
      {"temp key then space", "key temp:ab.C_9:x-y end", "key temp:[REDACTED] end"},
      {"temp followed by space", "temp: abc", "temp: abc"},
      {"capitalised temp", "Temp:abc TEMP:abc", "Temp:abc TEMP:abc"},
      {"temp key as header value", "authorization: temp:abc", "Authorization: [REDACTED]"},
      {"two headers", "Authorization: a; authorization: Bearer b",
       "Authorization: [REDACTED] Authorization: [REDACTED]"},
      {"nothing to mask", "plain text: nothing here", "plain text: nothing here"},
      {"empty", "", ""},
      {"all three", "authorization: x api_key=y temp:z",
       "Authorization: [REDACTED] api_key=[REDACTED] temp:[REDACTED]"},
      // Unicode white space ends a value; other non-ASCII characters do not.
      {"ideographic space ends value", "api_key=\xed\x95\x9c\xe3\x80\x80rest",
       "api_key=[REDACTED]\xe3\x80\x80rest"},
      {"no-break space between header and value", "Authorization:\xc2\xa0tok",
       "Authorization: [REDACTED]"},
      {"line separator after bearer", "Authorization: Bearer\xe2\x80\xa8tok more",
       "Authorization: [REDACTED] more"},
      // Invalid UTF-8 counts as non-white-space and scanning goes on after it.
      {"invalid bytes in value", "api_key=a\xff\xfe b \xc3 temp:q\x80",
       "api_key=[REDACTED] b \xc3 temp:[REDACTED]"},
      {"truncated sequence before space", "Authorization: \xe2\x84 x",
       "Authorization: [REDACTED] x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact(c.input), c.expected) << c.name;
  }
}

// A temporary key may hold any printable character, so its mask runs to where
// the text around it must have resumed, never stopping inside the key.
TEST(Redact, MasksEveryPrintableTemporaryKeyWhole) {
  const std::vector<RedactCase> cases = {
      {"slash, plus and padding", "key temp:abc/def+ghi= rejected", "key temp:[REDACTED] rejected"},
      {"url-like key", "temp:a?b&c#d%20e@f;g,h!", "temp:[REDACTED]"},
      {"opening brackets belong to the key", "temp:a(b[c{d<e", "temp:[REDACTED]"},
      {"non-ASCII letters", "temp:cl\xc3\xa9\xe2\x82\xac x", "temp:[REDACTED] x"},
      {"double-quoted in JSON", R"({"detail":"temp:abc/def+","code":1})",
       R"({"detail":"temp:[REDACTED]","code":1})"},
      {"single-quoted", "bad key 'temp:a+b/c=' here", "bad key 'temp:[REDACTED]' here"},
      {"back-quoted", "`temp:a=b`", "`temp:[REDACTED]`"},
      {"in parentheses", "(temp:x/y)", "(temp:[REDACTED])"},
      {"in square brackets", "[temp:x/y]", "[temp:[REDACTED]]"},
      {"in braces", "{temp:x/y}", "{temp:[REDACTED]}"},
      {"in angle brackets", "<temp:x/y>", "<temp:[REDACTED]>"},
      {"tab ends the key", "temp:a/b\tnext", "temp:[REDACTED]\tnext"},
      {"control byte ends the key",
       "temp:a/b\x01"
       "c",
       "temp:[REDACTED]\x01"
       "c"},
      {"delete byte ends the key", "temp:a/b\x7f c", "temp:[REDACTED]\x7f c"},
      {"no-break space ends the key",
       "temp:a/b\xc2\xa0"
       "c",
       "temp:[REDACTED]\xc2\xa0"
       "c"},
      {"two keys side by side", "temp:a/b,temp:c+d", "temp:[REDACTED]"},
      {"quote right after the prefix", "temp:\"x\"", "temp:\"x\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact(c.input), c.expected) << c.name;
  }
}

TEST(Redact, HugeTokenIsMaskedWithoutCrashing) {
  const std::string token(1 << 20, 'a');
  EXPECT_EQ(redact("Authorization: Bearer " + token + " tail"), "Authorization: [REDACTED] tail");
  EXPECT_EQ(redact("temp:" + token), "temp:[REDACTED]");
  const std::string spaces(1 << 20, ' ');
  EXPECT_EQ(redact("Authorization:" + spaces), "Authorization:" + spaces);
  std::string many;
  std::string masked;
  for (int i = 0; i < 50000; ++i) {
    // The white space after the bearer word may span lines: "temp:k" is the value.
    many += "authorization: bearer\n temp:k api_key=x\n";
    masked += "Authorization: [REDACTED] api_key=[REDACTED]\n";
  }
  // Compared as a flag: a failure message would diff fifty thousand lines.
  EXPECT_TRUE(redact(many) == masked);
}

// On short ASCII texts the standard regex engine can serve as a reference:
// there its white-space class equals Unicode White_Space and its matching is
// leftmost and greedy like the scanner's. Texts are assembled from pieces that
// exercise the tricky paths (bearer without a token, keys without values,
// mixed case, adjacent masks).
TEST(Redact, AgreesWithReferenceOnAsciiTexts) {
  const std::regex authorization(R"(authorization:\s*(?:bearer\s+)?\S+)",
                                 std::regex::ECMAScript | std::regex::icase);
  const std::regex api_key(R"(api_key=\S+)", std::regex::ECMAScript | std::regex::icase);
  const std::regex temp_key(R"(temp:[^\s"'`)\]}>\x00-\x1f\x7f]+)", std::regex::ECMAScript);
  const auto reference = [&](const std::string& in) {
    std::string out = std::regex_replace(in, authorization, "Authorization: [REDACTED]");
    out = std::regex_replace(out, api_key, "api_key=[REDACTED]");
    return std::regex_replace(out, temp_key, "temp:[REDACTED]");
  };
  const std::vector<std::string> pieces = {"authorization:",
                                           "AUTHORIZATION:",
                                           "Authorization: ",
                                           "bearer",
                                           "Bearer ",
                                           "BEARER\t",
                                           "api_key=",
                                           "API_Key=",
                                           "temp:",
                                           "Temp:",
                                           "x",
                                           "a.b",
                                           " ",
                                           "\t",
                                           "\n",
                                           ":",
                                           "-",
                                           "/",
                                           "+",
                                           "\"",
                                           "'",
                                           ")",
                                           "]",
                                           "\x01",
                                           "\x0b",
                                           "\x1f",
                                           "=",
                                           "?",
                                           "tok",
                                           "&q=1"};
  std::mt19937 rng(20261217);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> count(0, 10);
  for (int i = 0; i < 5000; ++i) {
    std::string text;
    for (int n = count(rng); n > 0; --n) text += pieces[pick(rng)];
    ASSERT_EQ(redact(text), reference(text)) << "input: " << text;
  }
}

}  // namespace
}  // namespace sorvanel

/*
 * Pins the exact text of the session, subtitle, speech, translation and entitlement records as
 * they cross a JSON boundary. For input, a helper parses a JSON literal, passes it to args::read
 * and folds either the reader's error or the resulting value into one string, so good and bad
 * input can share a table. For output, a record is filled in and the json_text result is compared
 * byte for byte, which also fixes key order, number format and whether an absent value is omitted
 * or written as null. The tests share no state and can run in any order.
 */
#include "contracts.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace sorvanel {
namespace {

using args::Json;
using args::Read;

TEST(NormalizeLang, Table) {
  // The rows fix the order of the steps. Trimming covers Unicode spaces such as U+3000 and U+00A0
  // and happens before the cut at the first hyphen, so "en -US" keeps its inner space and gives
  // "en ". Full names are matched against the whole text only: "KOREAN" gives "ko", but
  // "english-uk" is cut to "english" and stays that way. An underscore is no separator, and an
  // unknown word passes through in lower case instead of failing.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" English ", "en"},
      {"KOREAN", "ko"},
      {"\u3000japanese\u00a0", "ja"},
      {"Vietnamese", "vi"},
      {"en-US", "en"},
      {"zh-Hant-TW", "zh"},
      {"pt_BR", "pt_br"},
      {"english-uk", "english"},
      {"-en", ""},
      {"", ""},
      {"   ", ""},
      {"en -US", "en "},
      {"Ko", "ko"},
      {"klingon", "klingon"},
      {"\xc3\x89S", "\xc3\xa9s"},  // Unicode lower-casing
  };
  // The input is streamed into the message so that a failing row can be told from the others in
  // the table.
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_lang(in), out) << in;
}

// Reads the settings argument as start_session does, then normalises it.
std::string settings_outcome(const char* text) {
  auto input = args::read<SessionSettingsInput>(Json::parse(text));
  // The prefix records which stage refused the input: "reader: " for a JSON value of the wrong
  // type or shape, "error: " for a well-typed value that normalisation rejects. Without it a test
  // could not tell the two apart.
  if (!input) return "reader: " + input.error();
  auto settings = normalize_session_settings(*input);
  if (!settings) return "error: " + settings.error().to_json_text();
  return settings->lang_a + "|" + settings->lang_b + "|" +
         std::to_string(settings->max_endpoint_delay_ms) + "|" +
         (settings->tts_enabled ? "true" : "false");
}

TEST(SessionSettingsInput, ReadAndNormalise) {
  // Every delay outside the range must give this same full error, so the test also fixes the
  // wording, the key order and the recoverable flag that callers receive.
  const std::string delay_error =
      R"(error: {"code":"invalid_endpoint_delay","source":"session","message":"Endpoint delay )"
      R"(must be between 500 and 3000 ms","recoverable":true,"suggestedAction":"Choose a )"
      R"(supported delay"})";
  // An absent key and a null both give the default, while an empty or blank language is kept as an
  // empty string. Keys match by exact case, so "langa" is ignored and langA stays "en". Both ends
  // of 500 to 3000 are accepted. 4294967295 still fits a u32, so it passes the reader and fails
  // the range check; 4294967296 is already refused by the reader. A number written as 2000.0 or
  // 1e3 counts as floating point even though its value is whole. The array form is positional and
  // needs exactly four elements.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"{}", "en|ko|1500|false"},
      {R"({"maxEndpointDelayMs":500})", "en|ko|500|false"},
      {R"({"maxEndpointDelayMs":3000})", "en|ko|3000|false"},
      {R"({"maxEndpointDelayMs":499})", delay_error},
      {R"({"maxEndpointDelayMs":3001})", delay_error},
      {R"({"maxEndpointDelayMs":0})", delay_error},
      {R"({"maxEndpointDelayMs":4294967295})", delay_error},
      {R"({"maxEndpointDelayMs":null})", "en|ko|1500|false"},
      {R"({"langa":"ja","langB":" French ","ttsEnabled":true})", "en|fr|1500|true"},
      {R"({"langA":null,"langB":""})", "en||1500|false"},
      {R"({"langA":"  "})", "|ko|1500|false"},
      {R"([null,"ja",2000,true])", "en|ja|2000|true"},
      {R"([null,null,null,null])", "en|ko|1500|false"},
      {R"({"langA":5})", "reader: invalid type: integer `5`, expected a string"},
      {R"({"maxEndpointDelayMs":2000.0})",
       "reader: invalid type: floating point `2000.0`, expected u32"},
      {R"({"maxEndpointDelayMs":1e3})",
       "reader: invalid type: floating point `1000.0`, expected u32"},
      {R"({"maxEndpointDelayMs":4294967296})",
       "reader: invalid value: integer `4294967296`, expected u32"},
      {R"({"maxEndpointDelayMs":-1})", "reader: invalid value: integer `-1`, expected u32"},
      {R"({"ttsEnabled":"yes"})", R"(reader: invalid type: string "yes", expected a boolean)"},
      {R"([null,"ja",2000])",
       "reader: invalid length 3, expected struct SessionSettingsInput with 4 elements"},
      {R"([null,"ja",2000,true,1])", "reader: invalid length 5, expected fewer elements in array"},
      {R"("en")", R"(reader: invalid type: string "en", expected struct SessionSettingsInput)"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(settings_outcome(in), out) << in;
}

// A delay of 100 fails the whole call, so no partly normalised settings come back even though the
// language given is one the normaliser knows.
TEST(SessionSettings, DelayIsCheckedBeforeLanguages) {
  SessionSettingsInput input;
  input.lang_a = "English";
  input.max_endpoint_delay_ms = 100;
  const auto r = normalize_session_settings(input);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "invalid_endpoint_delay");
  // The extra parentheses are required: the preprocessor does not treat braces as grouping, so the
  // commas would otherwise split the initialiser into several macro arguments.
  EXPECT_EQ(SessionSettings{}, (SessionSettings{"en", "ko", 1500, false}));
}

// A successful read is written out again, so a table row shows the canonical form and not an echo
// of the input: the type comes first, then the id, and unknown keys are gone.
std::string source_outcome(const char* text) {
  auto r = args::read<EntitlementSource>(Json::parse(text));
  if (!r) return r.error();
  return json_text(*r);
}

TEST(EntitlementSourceReader, Table) {
  // In an object the tag may stand before or after the id, and its spelling is case-sensitive. In
  // an array the tag must come first and is not counted in the later length check: ["account"]
  // reports length 0 and ["wallet","a","b"] reports length 2, both against 1 expected element. An
  // empty array fails earlier, because there is no tag to pick a variant with.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {R"({"type":"account","id":"a1"})", R"({"type":"account","id":"a1"})"},
      {R"({"id":"w","type":"wallet","extra":[1]})", R"({"type":"wallet","id":"w"})"},
      {R"(["wallet","w2"])", R"({"type":"wallet","id":"w2"})"},
      {R"({"type":"Account","id":"a"})",
       "unknown variant `Account`, expected `account` or `wallet`"},
      {R"({"type":"account"})", "missing field `id`"},
      {R"({"id":"a"})", "missing field `type`"},
      {R"({"type":"account","id":7})", "invalid type: integer `7`, expected a string"},
      {R"({"type":"account","id":null})", "invalid type: null, expected a string"},
      {R"({"type":1,"id":"a"})", "invalid type: integer `1`, expected variant identifier"},
      {R"([])", "invalid length 0, expected internally tagged enum EntitlementSource"},
      {R"(["account"])",
       "invalid length 0, expected struct variant EntitlementSource::Account with 1 element"},
      {R"(["wallet","a","b"])",
       "invalid length 2, expected struct variant EntitlementSource::Wallet with 1 element"},
      {R"(["bank","a"])", "unknown variant `bank`, expected `account` or `wallet`"},
      {R"("account")",
       R"(invalid type: string "account", expected internally tagged enum EntitlementSource)"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(source_outcome(in), out) << in;
}

// Two sources are equal only if both the kind and the id match. Ids are compared without case
// folding, so "abc" and "ABC" are different sources, as are an account and a wallet that share an
// id.
TEST(EntitlementSourceEquality, ByteForByte) {
  EXPECT_EQ(EntitlementSource::account("abc"), EntitlementSource::account("abc"));
  EXPECT_NE(EntitlementSource::account("abc"), EntitlementSource::account("ABC"));
  EXPECT_NE(EntitlementSource::account("abc"), EntitlementSource::wallet("abc"));
}

// Without a source the key is missing altogether, not null, while an empty activeInputs is still
// written as []. The idle case also fixes the defaults of a fresh snapshot.
TEST(SessionSnapshotJson, SourceLeftOutWhenAbsent) {
  SessionSnapshot idle;
  EXPECT_EQ(json_text(idle),
            R"({"phase":"idle","langA":"en","langB":"ko","maxEndpointDelayMs":1500,)"
            R"("ttsEnabled":false,"activeInputs":[],"sttConnection":"disconnected"})");
  SessionSnapshot running;
  running.phase = SessionPhase::kRunning;
  running.source = EntitlementSource::wallet("w-1");
  running.lang_a = "ja";
  // The largest u32 lies far above the 3000 ms limit of the settings normaliser. It shows that the
  // writer reports whatever the snapshot holds without a range check, and prints it as unsigned.
  running.max_endpoint_delay_ms = 4294967295u;
  running.tts_enabled = true;
  running.active_inputs = {AudioInputKind::kMicrophone, AudioInputKind::kSystem};
  running.stt_connection = SttConnectionState::kMock;
  EXPECT_EQ(json_text(running),
            R"({"phase":"running","source":{"type":"wallet","id":"w-1"},"langA":"ja",)"
            R"("langB":"ko","maxEndpointDelayMs":4294967295,"ttsEnabled":true,)"
            R"("activeInputs":["microphone","system"],"sttConnection":"mock"})");
}

// The words are part of the contract: renaming an enumerator is harmless, but changing its text
// breaks these expectations.
TEST(EnumerationJson, Words) {
  EXPECT_EQ(json_text(SessionPhase::kStopping), R"("stopping")");
  EXPECT_EQ(json_text(SessionPhase::kError), R"("error")");
  EXPECT_EQ(json_text(SttConnectionState::kReconnecting), R"("reconnecting")");
  EXPECT_EQ(json_text(SttConnectionState::kConnecting), R"("connecting")");
  EXPECT_EQ(json_text(TtsOutputRoute::kEarphone), R"("earphone")");
  // Also in a sorting json value, never as a number.
  EXPECT_EQ(util::to_json_text(util::json(SttConnectionState::kFailed)), R"("failed")");
}

// Unlike a snapshot's source, fields left at their defaults still appear here, as 0, "" or [].
// Each of the two results fills only one of words and trans, and the other must be written as an
// empty array.
TEST(SttResultJson, EveryKeyAlwaysWritten) {
  SttResult transcribe;
  transcribe.data_type = "transcribe";
  transcribe.time = -1;
  // The extreme 64-bit values here and below must come out digit for digit. A writer that went
  // through a double would round them, since a double holds only 53 bits of precision.
  transcribe.seqnum = std::numeric_limits<std::uint64_t>::max();
  transcribe.words = {{"Hello", true}, {" wor", false}};
  transcribe.end_of_segment = false;
  transcribe.text_ts = std::numeric_limits<std::int64_t>::max();
  transcribe.start_text_ts = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(json_text(transcribe),
            R"({"dataType":"transcribe","uid":0,"time":-1,"seqnum":18446744073709551615,)"
            R"("words":[{"text":"Hello","isFinal":true},{"text":" wor","isFinal":false}],)"
            R"("trans":[],"endOfSegment":false,"textTs":9223372036854775807,)"
            R"("startTextTs":-9223372036854775808,"durationMs":0,"culture":"",)"
            R"("sentenceEndIndex":0})");

  SttResult translate;
  translate.data_type = "translate";
  translate.time = 1700000000000;
  translate.seqnum = 2;
  translate.trans = {{true, "ko", {"\xec\x95\x88", "\"x\""}}};
  translate.end_of_segment = true;
  translate.culture = "ko";
  EXPECT_EQ(json_text(translate),
            "{\"dataType\":\"translate\",\"uid\":0,\"time\":1700000000000,\"seqnum\":2,"
            "\"words\":[],\"trans\":[{\"isFinal\":true,\"lang\":\"ko\",\"texts\":[\"\xec\x95\x88\","
            "\"\\\"x\\\"\"]}],\"endOfSegment\":true,\"textTs\":0,\"startTextTs\":0,"
            "\"durationMs\":0,\"culture\":\"ko\",\"sentenceEndIndex\":0}");
}

TEST(SubtitleUpdateJson, TtsNullOrObject) {
  // This initialiser is positional, so reordering the members of SubtitleUpdate could swap texts
  // without a compile error; the distinct values below would then expose it. The negative
  // timestamp checks that the field is signed.
  SubtitleUpdate line{"line-1", "Hello", "", "en", "", -5, false, std::nullopt};
  // An absent tts is written as null, so the key is present in every line shown here, in contrast
  // to the omitted source of a snapshot.
  EXPECT_EQ(json_text(line),
            R"({"id":"line-1","originalText":"Hello","translatedText":"","sourceLang":"en",)"
            R"("targetLang":"","timestamp":-5,"isFinal":false,"tts":null})");
  line.translated_text = "Hola";
  line.target_lang = "es";
  line.is_final = true;
  line.timestamp = 1700000000123;
  line.tts = SubtitleTtsRequest{"Hola", "es", "line-1:es:Hola"};
  EXPECT_EQ(json_text(line),
            R"({"id":"line-1","originalText":"Hello","translatedText":"Hola","sourceLang":"en",)"
            R"("targetLang":"es","timestamp":1700000000123,"isFinal":true,)"
            R"("tts":{"text":"Hola","lang":"es","key":"line-1:es:Hola"}})");
}

TEST(WindowRecordsJson, ExactTexts) {
  // Both overlay flags default to true, so a value-initialised state is not the all-false one.
  EXPECT_EQ(json_text(OverlayState{}), R"({"clickThrough":true,"statusUiVisible":true})");
  EXPECT_EQ(json_text(OverlayState{false, true}),
            R"({"clickThrough":false,"statusUiVisible":true})");
  EXPECT_EQ(json_text(SubtitlePreferences{"original-translation", 28, 3, false}),
            R"({"layout":"original-translation","fontSize":28,"visibleLines":3,"reset":false})");

  TtsStatus status;
  EXPECT_EQ(json_text(status),
            R"({"enabled":false,"isPlaying":false,"queueLength":0,"routeSettings":{}})");
  status.enabled = true;
  status.queue_length = 3;
  // The routes are inserted out of order on purpose. Output is sorted by byte value, so "Z" (0x5A)
  // precedes "en" (0x65), and the two-byte key starting with 0xC3 comes last. A locale-aware or
  // case-blind sort would fail here.
  status.route_settings["ko"] = TtsOutputRoute::kMute;
  status.route_settings["en"] = TtsOutputRoute::kSpeaker;
  status.route_settings["ja"] = TtsOutputRoute::kEarphone;
  status.route_settings["\xc3\xa9"] = TtsOutputRoute::kMute;  // bytes above 0x7F sort last
  status.route_settings["Z"] = TtsOutputRoute::kMute;
  EXPECT_EQ(json_text(status),
            "{\"enabled\":true,\"isPlaying\":false,\"queueLength\":3,\"routeSettings\":{\"Z\":"
            "\"mute\",\"en\":\"speaker\",\"ja\":\"earphone\",\"ko\":\"mute\",\"\xc3\xa9\":"
            "\"mute\"}}");

  // A missing bundle id is written as null and the key stays, as with tts in a subtitle line.
  EXPECT_EQ(json_text(AudioSource{"com.app", "App", std::nullopt}),
            R"({"id":"com.app","name":"App","bundleId":null})");
  EXPECT_EQ(json_text(AudioSource{"com.app", "App", "com.app"}),
            R"({"id":"com.app","name":"App","bundleId":"com.app"})");
  // A device or application name that is not UTF-8 never breaks the writer.
  EXPECT_EQ(json_text(AudioSource{"i", "Mic \xff", std::nullopt}),
            "{\"id\":\"i\",\"name\":\"Mic \xef\xbf\xbd\",\"bundleId\":null}");

  EXPECT_EQ(json_text(PlatformCapabilities{"macos", true, "ScreenCaptureKit", true}),
            R"({"platform":"macos","systemAudioSupported":true,)"
            R"("systemAudioLabel":"ScreenCaptureKit","applicationFilterSupported":true})");
}

TEST(TranslationResultJson, Confidence) {
  // JSON has no form for NaN or the infinities, so they share the text null with an absent
  // confidence. Whole numbers keep a ".0", which marks them as floating point. The rest use just
  // enough digits to read back exactly, as 0.1 + 0.2 shows, and exponents carry at least two
  // digits: 1e-7 becomes 1e-07. The last row is the smallest positive double.
  const std::vector<std::pair<std::optional<double>, std::string>> cases = {
      {std::nullopt, "null"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {0.5, "0.5"},
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-2.0, "-2.0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e100, "1e+100"},
      {1e-7, "1e-07"},
      {123456.0, "123456.0"},
      {5e-324, "5e-324"},
  };
  for (const auto& [confidence, text] : cases) {
    const TranslationResult r{"a", "b", "en", "ko", "mock", confidence, -3};
    const std::string expected = R"({"originalText":"a","translatedText":"b","sourceLang":"en",)"
                                 R"("targetLang":"ko","provider":"mock","confidence":)" +
                                 text + R"(,"timestamp":-3})";
    EXPECT_EQ(json_text(r), expected) << text;
    // Every form is valid JSON that reads back as the same value.
    const Json back = Json::parse(json_text(r));
    // The branch goes by the expected text and not by the optional, because NaN and the infinities
    // are present values that still read back as null.
    if (text == "null") {
      EXPECT_TRUE(back["confidence"].is_null());
      // Converting the record to a JSON value must already give null. A NaN left in that value
      // would go unnoticed in the text, where it also prints as null.
      EXPECT_TRUE(util::ordered_json(r)["confidence"].is_null());
    } else {
      // Exact equality is intended: a single lost digit would give a neighbouring double and fail
      // the row.
      EXPECT_EQ(back["confidence"].get<double>(), *confidence);
    }
  }
}

TEST(EntitlementJson, PeriodEndLeftOutAndAuthSnapshots) {
  // The negative remainder shows that an overdrawn balance is written as it is and not clamped to
  // zero.
  const EntitlementSummary with{EntitlementSource::account("acc"), "Team", -30,
                                "2026-01-01T00:00:00Z"};
  EXPECT_EQ(json_text(with), R"({"source":{"type":"account","id":"acc"},"displayName":"Team",)"
                             R"("remainingSeconds":-30,"periodEnd":"2026-01-01T00:00:00Z"})");
  const EntitlementSummary without{EntitlementSource::wallet("w"), "Wallet", 60, std::nullopt};
  EXPECT_EQ(json_text(without), R"({"source":{"type":"wallet","id":"w"},"displayName":"Wallet",)"
                                R"("remainingSeconds":60})");

  // The signed-out and revoked states carry no "data" key at all; the failed, pairing and
  // signed-in states below nest their details under it.
  EXPECT_EQ(json_text(DesktopAuthSnapshot::signed_out()), R"({"status":"signedOut"})");
  EXPECT_EQ(json_text(DesktopAuthSnapshot::revoked()), R"({"status":"revoked"})");
  EXPECT_EQ(json_text(DesktopAuthSnapshot::failed("network", "Down")),
            R"({"status":"failed","data":{"code":"network","message":"Down"}})");
  EXPECT_EQ(json_text(DesktopAuthSnapshot::pairing({"p1", "qr", "ABCD", "2026-01-01T00:05:00Z"})),
            R"({"status":"pairing","data":{"id":"p1","qrPayload":"qr","manualCode":"ABCD",)"
            R"("expiresAt":"2026-01-01T00:05:00Z"}})");
  // The nested summary has no period end, so this also checks that the omission still holds when
  // the record is written inside another one.
  EXPECT_EQ(json_text(DesktopAuthSnapshot::signed_in({without, "dev-1"})),
            R"({"status":"signedIn","data":{"account":{"source":{"type":"wallet","id":"w"},)"
            R"("displayName":"Wallet","remainingSeconds":60},"deviceId":"dev-1"}})");
}

// Reads a T and writes it back with json_text, so T needs both a reader and a writer. Error text
// is returned without a prefix, as there is only one stage that can fail.
template <typename T>
std::string read_outcome(const char* text) {
  auto r = args::read<T>(Json::parse(text));
  if (!r) return r.error();
  return json_text(*r);
}

TEST(SubtitlePreferencesReader, Table) {
  // When several fields are missing, the first one in declaration order is reported:
  // {"reset":true} names layout. The reader checks types and not meaning, so 9 visible lines are
  // accepted. A null is refused here, because no field is optional, whereas the session settings
  // treat it as a request for the default.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {R"({"layout":"translation","fontSize":22,"visibleLines":9,"reset":false,"x":1})",
       R"({"layout":"translation","fontSize":22,"visibleLines":9,"reset":false})"},
      {R"(["original-translation",20,1,true])",
       R"({"layout":"original-translation","fontSize":20,"visibleLines":1,"reset":true})"},
      {R"({"layout":"translation","fontSize":22,"visibleLines":2})", "missing field `reset`"},
      {R"({"reset":true})", "missing field `layout`"},
      {R"({"layout":"t","visibleLines":2,"reset":true})", "missing field `fontSize`"},
      {R"({"layout":"t","fontSize":-1,"visibleLines":2,"reset":true})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"layout":"t","fontSize":24,"visibleLines":2,"reset":null})",
       "invalid type: null, expected a boolean"},
      {R"(["t",20,1])", "invalid length 3, expected struct SubtitlePreferences with 4 elements"},
      {R"(["t",20,1,true,0])", "invalid length 5, expected fewer elements in array"},
      {R"(7)", "invalid type: integer `7`, expected struct SubtitlePreferences"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(read_outcome<SubtitlePreferences>(in), out) << in;
}

TEST(TtsOutputRouteReader, Table) {
  // A route may be a plain string or a one-key object whose value is null; any other value under
  // the key, such as true, is refused. Names match by exact case, and an empty string is reported
  // as an unknown variant, not as a missing value.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {R"("mute")", R"("mute")"},
      {R"("speaker")", R"("speaker")"},
      {R"("earphone")", R"("earphone")"},
      {R"({"speaker":null})", R"("speaker")"},
      {R"("Speaker")", "unknown variant `Speaker`, expected one of `mute`, `speaker`, `earphone`"},
      {R"("")", "unknown variant ``, expected one of `mute`, `speaker`, `earphone`"},
      {R"(null)", "invalid type: null, expected string or map"},
      {R"({"speaker":true})", "invalid type: boolean `true`, expected unit variant"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(read_outcome<TtsOutputRoute>(in), out) << in;
}

std::string request_outcome(const char* text) {
  auto r = args::read<TranslationRequest>(Json::parse(text));
  if (!r) return r.error();
  return r->text + "|" + r->source_lang + "|" + r->target_lang + "|" +
         (r->provider ? *r->provider : "<none>");
}

TEST(TranslationRequestReader, Table) {
  // In an object the provider may be left out or null, with the same result. The array form is
  // stricter: all four places must be filled, so a missing provider has to be an explicit null and
  // ["hi","en","ko"] fails on its length.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {R"({"text":"hi","sourceLang":"en","targetLang":"ko"})", "hi|en|ko|<none>"},
      {R"({"text":"hi","sourceLang":"en","targetLang":"ko","provider":null})", "hi|en|ko|<none>"},
      {R"({"provider":"p","targetLang":"ko","sourceLang":"en","text":"hi"})", "hi|en|ko|p"},
      {R"(["hi","en","ko",null])", "hi|en|ko|<none>"},
      {R"(["hi","en","ko","p"])", "hi|en|ko|p"},
      {R"({"provider":"p"})", "missing field `text`"},
      {R"({"text":"hi","provider":"p"})", "missing field `sourceLang`"},
      {R"({"text":"hi","sourceLang":"en"})", "missing field `targetLang`"},
      {R"({"text":"hi","sourceLang":"en","targetLang":"ko","provider":1})",
       "invalid type: integer `1`, expected a string"},
      {R"(["hi","en","ko"])",
       "invalid length 3, expected struct TranslationRequest with 4 elements"},
      {R"(false)", "invalid type: boolean `false`, expected struct TranslationRequest"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(request_outcome(in), out) << in;
}

}  // namespace
}  // namespace sorvanel

/*
 * Checks the exact bytes of a request, the choice of language code and voice, and the meaning
 * given to server frames. The reply tests hand literal JSON to parse_tts_response with one shared
 * awaited set, then compare the whole variant value on success or the error's fields on failure.
 * Together they fix an order of checks: a frame must be readable first, then belong to the awaited
 * request, and only after that do its type and audio data count.
 */
#include "tts/protocol.hpp"

#include <gtest/gtest.h>

#include <string>

namespace sorvanel::tts {
namespace {

// The one id that counts as awaited. Matching is exact, so both tts_b and the upper-case TTS_A in
// the tables below belong to other requests.
const AwaitedIds kAwaited = {"tts_a"};

TEST(TtsRequest, BytesForEnglishInTheServiceOrder) {
  // Comparing the whole string fixes the key order, the lack of white space and the number form:
  // the float defaults must print as 1.0 and 16.0, not as 1 and 16.
  EXPECT_EQ(TtsRequest::make("tts_a", "Say \"hi\"", "en").to_json(),
            R"({"type":"synthesize","requestId":"tts_a","text":"Say \"hi\"",)"
            R"("languageCode":"en-US","voiceName":"en-US-Chirp3-HD-Achernar",)"
            R"("speakingRate":1.0,"volumeGainDb":16.0})");
}

TEST(TtsRequest, LanguageOutsideTheTableIsSentAsGivenWithoutAVoice) {
  // The spaces around the language survive into languageCode, and voiceName is absent rather than
  // null.
  EXPECT_EQ(TtsRequest::make("tts_a", "jambo", " Swahili ").to_json(),
            R"({"type":"synthesize","requestId":"tts_a","text":"jambo",)"
            R"("languageCode":" Swahili ","speakingRate":1.0,"volumeGainDb":16.0})");
}

TEST(TtsRequest, InvalidUtf8IsReplacedNotThrown) {
  // The byte FF never occurs in valid UTF-8, so it becomes the three bytes EF BF BD. They stand in
  // an ordinary literal of their own because a raw string would keep the backslashes as text.
  EXPECT_EQ(TtsRequest::make("tts_a", "a\xFF", "en").to_json(),
            R"({"type":"synthesize","requestId":"tts_a","text":"a)"
            "\xEF\xBF\xBD"
            R"(","languageCode":"en-US","voiceName":"en-US-Chirp3-HD-Achernar",)"
            R"("speakingRate":1.0,"volumeGainDb":16.0})");
}

TEST(VoiceConfig, LooksUpTheNormalisedLanguageAndSendsOthersVerbatim) {
  struct Case {
    std::string lang;
    std::string code;
    std::optional<std::string> voice;
  };
  // Case and outer spaces do not matter for the lookup, and zh-TW and pt-PT share the cmn-CN and
  // pt-BR rows. A language that is not found comes back byte for byte, with its spaces.
  const Case cases[] = {
      {"en", "en-US", "en-US-Chirp3-HD-Achernar"},
      {"Korean", "ko-KR", "ko-KR-Chirp3-HD-Achernar"},
      {"KOREAN", "ko-KR", "ko-KR-Chirp3-HD-Achernar"},
      {"zh-TW", "cmn-CN", "cmn-CN-Chirp3-HD-Achernar"},
      {"pt-PT", "pt-BR", "pt-BR-Chirp3-HD-Achernar"},
      {" AR ", "ar-XA", "ar-XA-Chirp3-HD-Achernar"},
      {" Swahili ", " Swahili ", std::nullopt},
      {"sw", "sw", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    // The parentheses around the braced value keep its comma from splitting the macro's arguments.
    EXPECT_EQ(voice_config(c.lang), (VoiceConfig{c.code, c.voice})) << '"' << c.lang << '"';
  }
}

TEST(ParseTtsResponse, FramesOfTheAwaitedRequest) {
  using R = TtsResponse;
  struct Case {
    std::string frame;
    TtsResponse expected;
  };
  // A missing key and a null one mean the same: format falls back to mp3, data to an empty chunk,
  // message to a fixed text. AAEC/w== decodes to 00 01 02 FF; the explicit length 4 is needed
  // because that literal starts with a zero byte. The tts_b chunk with undecodable data shows that
  // the id is checked before any decoding.
  const Case cases[] = {
      {R"({"type":"audio_start","requestId":"tts_a","format":"pcm_streaming"})",
       {R::AudioStart{"tts_a", "pcm_streaming"}}},
      {R"({"type":"audio_start","requestId":"tts_a"})", {R::AudioStart{"tts_a", "mp3"}}},
      {R"({"type":"audio_start","requestId":"tts_a","format":null})",
       {R::AudioStart{"tts_a", "mp3"}}},
      {R"({"type":"audio_chunk","requestId":"tts_a","data":"AAEC/w=="})",
       {R::AudioChunk{"tts_a", std::string("\x00\x01\x02\xFF", 4)}}},
      {R"({"type":"audio_chunk","requestId":"tts_a"})", {R::AudioChunk{"tts_a", ""}}},
      {R"({"type":"audio_chunk","requestId":"tts_a","data":null})", {R::AudioChunk{"tts_a", ""}}},
      {R"({"type":"audio_end","requestId":"tts_a"})", {R::AudioEnd{"tts_a"}}},
      {R"({"type":"error","requestId":"tts_a"})", {R::Error{"tts_a", "TTS synthesis failed"}}},
      {R"({"type":"error","requestId":"tts_a","message":null})",
       {R::Error{"tts_a", "TTS synthesis failed"}}},
      {R"({"type":"error","requestId":"tts_a","message":"denied: Authorization: Bearer s3cret"})",
       {R::Error{"tts_a", "denied: Authorization: [REDACTED]"}}},
      // Unlisted keys are skipped, whatever they hold and however often.
      {R"({"type":"audio_end","x":1,"requestId":"tts_a","x":[{"y":null}],"Type":"error"})",
       {R::AudioEnd{"tts_a"}}},
      // Other requests' frames are ignored whatever their type.
      {R"({"type":"mystery","requestId":"tts_b"})", {R::Ignored{}}},
      {R"({"type":"audio_chunk","requestId":"tts_b","data":"not base64"})", {R::Ignored{}}},
      {R"({"type":"error","requestId":"TTS_A","message":"x"})", {R::Ignored{}}},
  };
  for (const auto& c : cases) {
    const auto r = parse_tts_response(c.frame, kAwaited);
    // The streamed r.error() is evaluated only when the assertion fails, the one case in which it
    // exists. Stopping here also keeps *r below from being read on a failure.
    ASSERT_TRUE(r) << c.frame << ": " << r.error().message;
    EXPECT_EQ(*r, c.expected) << c.frame;
  }
}

TEST(ParseTtsResponse, UnreadableFramesFailWhicheverRequestTheyMightBelongTo) {
  // Rows that name only tts_b fail too, so a foreign id does not excuse a broken frame. A repeated
  // key fails even if one of its values is the awaited id, or if both values are equal.
  const std::string cases[] = {
      "not json",
      "",
      R"([])",
      R"({"type":"audio_end"})",
      R"({"requestId":"tts_b"})",
      R"({"type":"audio_end","requestId":null})",
      R"({"type":7,"requestId":"tts_a"})",
      R"({"type":"audio_start","requestId":"tts_b","format":3})",
      R"({"type":"audio_end","requestId":"tts_b"} trailing)",
      R"({"type":"audio_end","requestId":"tts_b","requestId":"tts_a"})",
      R"({"type":"audio_chunk","requestId":"tts_a","data":"AAAA","data":"AAAA"})",
  };
  for (const auto& frame : cases) {
    const auto r = parse_tts_response(frame, kAwaited);
    ASSERT_FALSE(r) << frame;
    const AppError& e = r.error();
    EXPECT_EQ(e.code, "tts_invalid_message") << frame;
    EXPECT_EQ(e.source, "tts");
    EXPECT_TRUE(e.recoverable);
    EXPECT_EQ(e.suggested_action, "Reconnect the TTS service");
    EXPECT_TRUE(e.message.starts_with("Invalid TTS response: ")) << e.message;
    // The prefix alone is not enough: some description of the fault must follow it.
    EXPECT_GT(e.message.size(), std::string("Invalid TTS response: ").size()) << frame;
  }
}

TEST(ParseTtsResponse, TheReadersDescriptionNeverQuotesTheFrame) {
  // The same marker is placed where a parser's message might echo it: as a value in a frame
  // without requestId, as bare text at a syntax error, and as a key name and inside a requestId of
  // the wrong type.
  const std::string secret = "Zm9zZmPjO8XBXqKER0SBFrFL";
  for (const std::string& frame : {
           R"({"type":"audio_chunk","data":")" + secret + R"("})",
           R"({"type":"audio_chunk","requestId":"tts_a","data":")" + secret + R"(" )" + secret,
           R"({")" + secret + R"(":1,"type":"x","requestId":{"a":")" + secret + R"("}})",
       }) {
    const auto r = parse_tts_response(frame, kAwaited);
    ASSERT_FALSE(r) << frame;
    EXPECT_EQ(r.error().message.find(secret), std::string::npos) << r.error().message;
  }
}

TEST(ParseTtsResponse, AnUnknownTypeOfTheAwaitedRequestIsAnError) {
  // Types match exactly, so a different case, a trailing space or an empty type is unknown.
  for (const char* type : {"mystery", "Audio_End", "audio_end ", ""}) {
    const std::string frame =
        R"({"type":")" + std::string(type) + R"(","requestId":"tts_a","message":"m"})";
    const auto r = parse_tts_response(frame, kAwaited);
    ASSERT_FALSE(r) << frame;
    // Comparing the whole error shows that neither the received type nor the frame's message "m"
    // finds its way into it.
    EXPECT_EQ(r.error(), (AppError{.code = "tts_unknown_message",
                                   .source = "tts",
                                   .message = "Unknown TTS response type",
                                   .recoverable = true,
                                   .suggested_action = "Reconnect the TTS service"}));
  }
}

TEST(ParseTtsResponse, OnlyCanonicalStandardBase64IsAudio) {
  // AAE= is the valid form of the bytes 00 01. F differs from E only in the lowest of the two bits
  // left over after the second byte, so a lenient decoder would read AAF= as the same bytes.
  const std::string cases[] = {
      "-_8=",  // the URL-safe alphabet (standard: "+/8=")
      "AAE",   // "=" missing
      "AAF=",  // non-zero bits after the last byte
      "AA==AA==", "AAE==", "AA AA",
      "AAE=\\n",  // a JSON-escaped line break after the padding
  };
  for (const auto& data : cases) {
    const std::string frame =
        R"({"type":"audio_chunk","requestId":"tts_a","data":")" + data + R"("})";
    const auto r = parse_tts_response(frame, kAwaited);
    ASSERT_FALSE(r) << data;
    EXPECT_EQ(r.error().code, "tts_invalid_audio_chunk") << data;
    EXPECT_EQ(r.error().source, "tts");
    EXPECT_TRUE(r.error().recoverable);
    // A bad chunk suggests another synthesis, whereas unreadable frames and unknown types suggest
    // a reconnect.
    EXPECT_EQ(r.error().suggested_action, "Retry synthesis");
    EXPECT_TRUE(r.error().message.starts_with("Invalid TTS audio chunk: ")) << r.error().message;
  }
  // The standard spelling of the first rejected row: +, / and 8 stand for 62, 63 and 60, which
  // gives the bytes FB FF and two zero bits left over.
  const auto ok =
      parse_tts_response(R"({"type":"audio_chunk","requestId":"tts_a","data":"+/8="})", kAwaited);
  ASSERT_TRUE(ok);
  EXPECT_EQ(std::get<TtsResponse::AudioChunk>(ok->value).bytes, "\xFB\xFF");
}

}  // namespace
}  // namespace sorvanel::tts

/*
 * Checks Base64 encoding and decoding against fixed texts, a list of texts that must be refused,
 * and round trips over slices of a 256-byte string. The fixed table is run in both directions, so
 * an error shared by encoder and decoder cannot cancel itself out there as it could in a round
 * trip.
 */
#include "util/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace sorvanel::util {
namespace {

using V = Base64Variant;

TEST(Base64, EncodesEachVariant) {
  struct Case {
    std::string bytes;
    V variant;
    std::string text;
  };
  // The first three bytes split into the six-bit values 62, 63, 62, 63, hence "+/+/" or "-_-_".
  // The explicit length keeps the final zero byte, which a plain C string would drop.
  const std::string awkward("\xfb\xff\xbf\x00", 4);  // uses both alphabet-specific characters
  const Case cases[] = {
      {"", V::standard, ""},
      {"", V::url_unpadded, ""},
      {"f", V::standard, "Zg=="},
      {"fo", V::standard, "Zm8="},
      {"foo", V::standard, "Zm9v"},
      {"foob", V::standard_unpadded, "Zm9vYg"},
      {"fooba", V::url_unpadded, "Zm9vYmE"},
      {"foobar", V::url, "Zm9vYmFy"},
      {awkward, V::standard, "+/+/AA=="},
      {awkward, V::standard_unpadded, "+/+/AA"},
      {awkward, V::url, "-_-_AA=="},
      {awkward, V::url_unpadded, "-_-_AA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes, c.variant), c.text) << c.text;
    EXPECT_EQ(base64_decode(c.text, c.variant), c.bytes) << c.text;
  }
}

TEST(Base64, DecodeRefusesEverythingButTheCanonicalText) {
  struct Case {
    std::string text;
    V variant;
  };
  // For the unused bits: "Zg==" is "f", where g is 100000 and its low four bits are spare. In
  // "Zh==" h is 100001, so a spare bit is set. "Zm9=" likewise sets one of the two spare bits that
  // "Zm8=" leaves zero.
  const Case cases[] = {
      {"Zg", V::standard},     // padding missing
      {"Zg=", V::standard},    // padding short
      {"Zg===", V::standard},  // padding long
      {"Zg==", V::standard_unpadded},
      {"Zg==", V::url_unpadded},
      {"Zm8=Zm8=", V::standard},  // padding inside
      {"Zh==", V::standard},      // non-zero unused bits
      {"Zm9=", V::standard},
      {"Zh", V::url_unpadded},
      {"Zm9", V::url_unpadded},
      {"Z", V::url_unpadded},  // a lone character cannot end a group
      {"Z===", V::standard},
      {"+/+/AA==", V::url},  // other alphabet
      {"-_-_AA==", V::standard},
      {"-_-_AA", V::standard_unpadded},
      {" Zm9v", V::standard},  // white space anywhere
      {"Zm9v ", V::standard},
      {"Zm\n9v", V::standard},
      {"Zm9v\n", V::url},
      {"Zm9v.", V::url_unpadded},
      {std::string("Zm9v\0", 5), V::standard},
      {"====", V::standard},
      {"=", V::standard},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(base64_decode(c.text, c.variant).has_value()) << c.text;
  }
}

TEST(Base64, EveryByteValueRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (V v : {V::standard, V::standard_unpadded, V::url, V::url_unpadded}) {
    // Steps of 37 give lengths 0, 37, 74 and so on up to 222. As 37 leaves remainder 1 on division
    // by 3, the lengths run through all three padding cases.
    for (std::size_t n = 0; n <= all.size(); n += 37) {
      const std::string bytes = all.substr(all.size() - n);
      EXPECT_EQ(base64_decode(base64_encode(bytes, v), v), bytes) << n;
    }
  }
  // 32 bytes in unpadded base64url take 43 characters.
  EXPECT_EQ(base64_encode(all.substr(0, 32), V::url_unpadded).size(), 43u);
  // 64 bytes are 21 full groups, 84 characters, plus one byte that takes two more.
  EXPECT_EQ(base64_encode(all.substr(0, 64), V::url_unpadded).size(), 86u);
}

}  // namespace
}  // namespace sorvanel::util

/*
 * Checks that `to_json_text` writes compact JSON, leaves valid UTF-8 unescaped and copes with
 * invalid bytes.
 */
#include "util/json.hpp"

#include <gtest/gtest.h>

namespace sorvanel::util {
namespace {

TEST(JsonText, CompactWithUtf8AndNeverThrows) {
  // `ordered_json` keeps insertion order, so `b` must be printed before `a`.
  ordered_json o;
  o["b"] = "\xed\x95\x9c";
  o["a"] = {1, nullptr, true};
  EXPECT_EQ(to_json_text(o), "{\"b\":\"\xed\x95\x9c\",\"a\":[1,null,true]}");

  // The byte 0xFF comes out as U+FFFD, the three bytes EF BF BD.
  json bad = {{"m", std::string("x\xff"
                                "y")},
              {"n", "q\"\n"}};
  EXPECT_EQ(to_json_text(bad), "{\"m\":\"x\xef\xbf\xbdy\",\"n\":\"q\\\"\\n\"}");
  EXPECT_EQ(to_json_text(json(UINT64_MAX)), "18446744073709551615");
  EXPECT_EQ(to_json_text(json(INT64_MIN)), "-9223372036854775808");
}

}  // namespace
}  // namespace sorvanel::util

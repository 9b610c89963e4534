#include "util/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace sorvanel::util {
namespace {

TEST(Utf8Validation, AcceptsWellFormedAndRefusesMalformed) {
  struct Case {
    std::string input;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xed\x95\x9c\xea\xb5\xad\xec\x96\xb4", true},  // Korean
      {"\xf0\x9f\x98\x80", true},                      // U+1F600
      {"\xc3", false},                                 // truncated
      {"\xc0\xaf", false},                             // overlong '/'
      {"\xed\xa0\x80", false},                         // surrogate
      {"\xf4\x90\x80\x80", false},                     // above U+10FFFF
      {"\xff", false},
      {std::string("a\0b", 3), true},  // NUL is a character
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.input), c.valid) << testing::PrintToString(c.input);
  }
}

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"  en  ", "en"},
      {"\t\n\v\f\r en\r\n", "en"},
      {"\xc2\xa0"
       "ko"
       "\xe3\x80\x80",
       "ko"},  // NBSP and ideographic space
      {"\xe2\x80\xa8"
       "x\xc2\x85",
       "x"},  // line separator, NEL
      {"\xe2\x80\x8b"
       "x",
       "\xe2\x80\x8b"
       "x"},  // zero-width space is not White_Space
      {"   ", ""},
      {"", ""},
      {" \xff ", "\xff"},  // invalid byte stays
      {"a b", "a b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_white_space(c.input), c.expected) << testing::PrintToString(c.input);
  }
}

TEST(ToLower, FullCaseMappingIndependentOfLocale) {
  EXPECT_EQ(to_lower("EN-US"), "en-us");
  EXPECT_EQ(to_lower("KOREAN"), "korean");
  // Full mapping: capital I with dot above lower-cases to two code points in
  // the root locale (a Turkish locale would give one).
  EXPECT_EQ(to_lower("\xc4\xb0"), "i\xcc\x87");
  EXPECT_EQ(to_lower("\xce\xa3\xce\x91"), "\xcf\x83\xce\xb1");  // Greek
  EXPECT_EQ(to_lower("\xff"), "\xef\xbf\xbd");                  // invalid -> U+FFFD
}

// Protocol tokens fold ASCII letters only: a Unicode capital must not turn
// into a match, and non-ASCII bytes pass through untouched.
TEST(AsciiCase, FoldsAsciiLettersOnly) {
  EXPECT_EQ(ascii_lower("LocalHOST:8080"), "localhost:8080");
  EXPECT_EQ(ascii_lower("\xc4\xb0X\xff"), "\xc4\xb0x\xff");
  EXPECT_TRUE(ascii_iequals("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(ascii_iequals("content-length", "content-lengt"));
  EXPECT_FALSE(ascii_iequals("\xc4\xb0", "i\xcc\x87"));
  EXPECT_FALSE(ascii_iequals("a[", "A{"));  // '[' and '{' are not a case pair
}

}  // namespace
}  // namespace sorvanel::util

#include "util/uuid.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace sorvanel::util {
namespace {

constexpr UuidBytes kSample = {0x55, 0x0e, 0x84, 0x00, 0xe2, 0x9b, 0x41, 0xd4,
                               0xa7, 0x16, 0x44, 0x66, 0x55, 0x44, 0x00, 0x00};

TEST(UuidParse, LenientFormsAndRefusals) {
  struct Case {
    std::string input;
    bool parses;
  };
  const Case cases[] = {
      {"550e8400-e29b-41d4-a716-446655440000", true},
      {"550E8400-E29B-41D4-A716-446655440000", true},
      {"550e8400E29b41d4A716446655440000", true},
      {"{550e8400-e29b-41d4-a716-446655440000}", true},
      {"{550E8400-E29B-41D4-A716-446655440000}", true},
      {"urn:uuid:550e8400-e29b-41d4-a716-446655440000", true},
      {"urn:uuid:550E8400-E29B-41D4-A716-446655440000", true},
      {"{550e8400e29b41d4a716446655440000}", false},         // braces hold the hyphenated form
      {"urn:uuid:550e8400e29b41d4a716446655440000", false},  // so does the URN form
      {"URN:UUID:550e8400-e29b-41d4-a716-446655440000", false},
      {"{550e8400-e29b-41d4-a716-446655440000", false},
      {"(550e8400-e29b-41d4-a716-446655440000)", false},
      {"550e8400-e29b-41d4-a716-44665544000", false},    // 31 digits
      {"550e8400-e29b-41d4-a716-4466554400000", false},  // 33 digits
      {"550e8400-e29b41d4-a716-4466-55440000", false},   // hyphens misplaced
      {"550e8400-e29b-41d4-a716_446655440000", false},
      {"550e8400-e29b-41d4-a716-44665544000g", false},
      {" 550e8400-e29b-41d4-a716-446655440000", false},
      {"550e8400-e29b-41d4-a716-446655440000\n", false},
      {"+50e8400-e29b-41d4-a716-446655440000", false},
      {"00000000-0000-0000-0000-000000000000", true},  // nil is a UUID here
      {"", false},
  };
  for (const auto& c : cases) {
    const auto r = parse_uuid(c.input);
    EXPECT_EQ(r.has_value(), c.parses) << c.input;
    if (r) {
      EXPECT_TRUE(*r == kSample || *r == UuidBytes{}) << c.input;
    }
  }
}

TEST(UuidCanonical, OnlyLowerCaseHyphenatedAndNotNil) {
  struct Case {
    std::string input;
    bool canonical;
  };
  const Case cases[] = {
      {"550e8400-e29b-41d4-a716-446655440000", true},
      {"550e8400-e29b-11d4-0716-446655440000", true},  // any version and variant
      {"00000000-0000-0000-0000-000000000001", true},
      {"00000000-0000-0000-0000-000000000000", false},
      {"550E8400-E29B-41D4-A716-446655440000", false},
      {"550e8400-e29b-41d4-a716-44665544000A", false},
      {"550e8400e29b41d4a716446655440000", false},
      {"{550e8400-e29b-41d4-a716-446655440000}", false},
      {"urn:uuid:550e8400-e29b-41d4-a716-446655440000", false},
      {"550e8400-e29b-41d4-a716-44665544000", false},
      {"550e8400-e29b-41d4-a716-4466554400000", false},
      {"550e8400-e29b-41d4-a716-44665544000g", false},
      {"550e8400ae29b-41d4-a716-446655440000", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_canonical_uuid(c.input), c.canonical) << c.input;
  }
}

TEST(UuidFormat, HyphenatedAndSimpleAreLowerCase) {
  const UuidBytes upper_nibbles = {0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89,
                                   0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
  EXPECT_EQ(format_uuid(upper_nibbles), "abcdef01-2345-6789-fedc-ba9876543210");
  EXPECT_EQ(format_uuid_simple(upper_nibbles), "abcdef0123456789fedcba9876543210");
  EXPECT_EQ(parse_uuid(format_uuid(upper_nibbles)), upper_nibbles);
}

TEST(UuidGenerate, Version4CanonicalAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string id = new_uuid_v4();
    ASSERT_TRUE(is_canonical_uuid(id)) << id;
    ASSERT_EQ(id[14], '4') << id;
    ASSERT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 2000u);

  // Over many ids every free bit takes both values: the random bytes are
  // really used, and only the version and variant bits are fixed.
  UuidBytes ones{}, zeros{};
  zeros.fill(0xff);
  for (int i = 0; i < 256; ++i) {
    const UuidBytes b = new_uuid_v4_bytes();
    for (std::size_t k = 0; k < b.size(); ++k) {
      ones[k] |= b[k];
      zeros[k] &= b[k];
    }
  }
  for (std::size_t k = 0; k < 16; ++k) {
    const std::uint8_t fixed_ones = k == 6 ? 0x40 : k == 8 ? 0x80 : 0x00;
    const std::uint8_t fixed_mask = k == 6 ? 0xf0 : k == 8 ? 0xc0 : 0x00;
    EXPECT_EQ(ones[k], static_cast<std::uint8_t>(0xff & ~(fixed_mask & ~fixed_ones))) << k;
    EXPECT_EQ(zeros[k], fixed_ones) << k;
  }
}

}  // namespace
}  // namespace sorvanel::util

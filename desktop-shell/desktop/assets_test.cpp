#include "desktop/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <array>

namespace sorvanel::desktop {
namespace {

std::string brotli(const std::string& text) {
  std::string out(BrotliEncoderMaxCompressedSize(text.size()) + 16, '\0');
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_TEXT, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

const unsigned char* bytes(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

TEST(Assets, LookupAndDecompressionCheckTheStoredBytes) {
  const std::string page = "<!doctype html><title>x</title>" + std::string(2000, 'a');
  const std::string packed = brotli(page);
  const std::string garbage = "not brotli at all";
  const std::array<Asset, 3> assets{{
      {"/index.html", "text/html", bytes(packed), packed.size(), page.size()},
      {"/short.html", "text/html", bytes(packed), packed.size(), page.size() - 1},
      {"/broken.js", "text/javascript", bytes(garbage), garbage.size(), 10},
  }};
  AssetTable table{assets, {}};
  ASSERT_NE(table.find("/index.html"), nullptr);
  EXPECT_EQ(table.find("index.html"), nullptr);
  EXPECT_EQ(table.find("/missing"), nullptr);
  EXPECT_EQ(decompress(*table.find("/index.html")), page);
  EXPECT_FALSE(decompress(*table.find("/short.html")));
  EXPECT_FALSE(decompress(*table.find("/broken.js")));
}

TEST(Assets, ScriptHashesJoinTheScriptSource) {
  const std::array<std::string_view, 2> hashes{"'sha256-AAA='", "'sha256-BBB='"};
  const std::vector<std::tuple<std::string, std::string>> cases = {
      {"default-src 'self'; script-src 'self'; object-src 'none'",
       "default-src 'self'; script-src 'self' 'sha256-AAA=' 'sha256-BBB='; object-src 'none'"},
      {"default-src 'self' blob:;  object-src 'none';",
       "default-src 'self' blob:; object-src 'none'; script-src 'self' blob: 'sha256-AAA=' "
       "'sha256-BBB='"},
      {"", "script-src 'self' 'sha256-AAA=' 'sha256-BBB='"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(policy_with_script_hashes(in, hashes), out) << in;
  EXPECT_EQ(policy_with_script_hashes("default-src 'self'", {}), "default-src 'self'");
}

}  // namespace
}  // namespace sorvanel::desktop

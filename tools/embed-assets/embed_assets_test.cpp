/*
 * Tests the asset embedding steps from file name to generated C++ text. Compression is checked
 * against desktop::decompress, the reader of the packed bytes, and the last test runs read_folder
 * and generate in sequence on a real temporary folder.
 */
#include "embed_assets.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "desktop/assets.hpp"

namespace sorvanel::embed {
namespace {

TEST(EmbedAssets, MimeTypesAndScriptsByExtension) {
  // The extension match ignores case, a leading dot alone does not start an extension, and a dot
  // in a directory name does not count.
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"index.html", "text/html", false},
      {"/assets/main-CX.js", "text/javascript", true},
      {"a/b.MJS", "text/javascript", true},
      {"main.css", "text/css", false},
      {"icon.svg", "image/svg+xml", false},
      {"README", "application/octet-stream", false},
      {".hidden", "application/octet-stream", false},
      {"dir.js/file", "application/octet-stream", false},
  };
  for (const auto& [name, mime, script] : cases) {
    EXPECT_EQ(mime_type_for(name), mime) << name;
    EXPECT_EQ(is_script(name), script) << name;
  }
}

TEST(EmbedAssets, HashSourceIsBase64OfSha256) {
  // Known digests: SHA-256("") and SHA-256("abc").
  EXPECT_EQ(sha256_hash_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(sha256_hash_source("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
}

TEST(EmbedAssets, CompressedBytesRoundTripThroughTheServingSide) {
  // Covers empty input, a single byte, a long repetitive run and binary data. The explicit length
  // 10 keeps the leading NUL, where a plain C string would end at once.
  for (const std::string& text : {std::string(), std::string("x"), std::string(100000, 'q'),
                                  std::string("\0\xff\x80 binary", 10)}) {
    auto packed = compress(text);
    ASSERT_TRUE(packed);
    // The asset is given a pointer into packed, so packed must stay alive during decompress. The
    // last field is the uncompressed size.
    desktop::Asset asset{"/f", "application/octet-stream",
                         reinterpret_cast<const unsigned char*>(packed->data()), packed->size(),
                         text.size()};
    EXPECT_EQ(desktop::decompress(asset), text);
  }
}

TEST(EmbedAssets, FolderBecomesASortedTableWithHashes) {
  // The process id keeps test processes running at the same time out of each other's folder.
  auto root =
      std::filesystem::temp_directory_path() / ("sorvanel-embed-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(root / "assets");
  // Each temporary stream closes at the end of its statement, so the contents are on disk before
  // read_folder runs.
  std::ofstream(root / "index.html") << "<p>\"quoted\" ?= path</p>";
  std::ofstream(root / "assets" / "main.js") << "export const a = 1;";
  auto files = read_folder(root);
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 2u);
  // Sorting puts "/assets/main.js" first because 'a' precedes 'i', although index.html was written
  // first.
  EXPECT_EQ((*files)[0].path, "/assets/main.js");
  EXPECT_EQ((*files)[1].path, "/index.html");
  EXPECT_EQ((*files)[1].mime_type, "text/html");
  auto generated = generate(*files, "demo::web", "assets", "assets.hpp");
  ASSERT_TRUE(generated);
  EXPECT_NE(generated->header.find("const ::sorvanel::desktop::AssetTable& assets();"),
            std::string::npos);
  EXPECT_NE(generated->source.find("\"/index.html\", \"text/html\""), std::string::npos);
  EXPECT_NE(generated->source.find(sha256_hash_source("export const a = 1;")), std::string::npos);
  EXPECT_FALSE(read_folder(root / "missing"));
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace sorvanel::embed

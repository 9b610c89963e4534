#pragma once

// The build step that turns a folder of built web files into a C++ table of
// brotli-compressed assets with MIME types and the scripts' SHA-256
// hash-sources.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace sorvanel::embed {

struct SourceFile {
  std::string path;  // "/" + path relative to the folder, with '/' separators
  std::string mime_type;
  std::string bytes;
};

// The MIME type that a file name's extension gives.
std::string mime_type_for(std::string_view file_name);

// True for the files whose hash the content-security policy carries.
bool is_script(std::string_view file_name);

// "'sha256-" + base64(SHA-256(bytes)) + "'".
std::string sha256_hash_source(std::string_view bytes);

// Every regular file under `root`, sorted by path.
std::expected<std::vector<SourceFile>, std::string> read_folder(const std::filesystem::path& root);

// Brotli at the highest quality.
std::expected<std::string, std::string> compress(std::string_view bytes);

struct Generated {
  std::string header;
  std::string source;
};

// The header declaring `const sorvanel::desktop::AssetTable& <function>()`
// in `name_space`, and the source defining it. `header_include` is how the
// source includes the header.
std::expected<Generated, std::string> generate(const std::vector<SourceFile>& files,
                                               std::string_view name_space,
                                               std::string_view function,
                                               std::string_view header_include);

}  // namespace sorvanel::embed

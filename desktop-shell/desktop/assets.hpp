#pragma once

// The embedded front end: files stored brotli-compressed in a table that
// tools/embed-assets generates at build time, with their MIME types and the
// SHA-256 hash-sources of the script files (for the content-security policy).

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace sorvanel::desktop {

struct Asset {
  std::string_view path;  // absolute, e.g. "/index.html"
  std::string_view mime_type;
  const unsigned char* data = nullptr;  // brotli-compressed bytes
  std::size_t size = 0;
  std::size_t original_size = 0;
};

struct AssetTable {
  std::span<const Asset> assets;
  // "'sha256-<base64>'" of every script file, in path order.
  std::span<const std::string_view> script_hashes;

  const Asset* find(std::string_view path) const;
};

// The served bytes of an asset. Fails with a text when the stored bytes are
// not a valid brotli stream or do not decompress to the recorded size.
std::expected<std::string, std::string> decompress(const Asset& asset);

// The policy with the hash-sources appended to its script-src directive (a
// script-src is added, copying default-src's sources, when it has none).
std::string policy_with_script_hashes(std::string_view policy,
                                      std::span<const std::string_view> hashes);

}  // namespace sorvanel::desktop

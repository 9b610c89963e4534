#include "desktop/assets.hpp"

#include <brotli/decode.h>

#include <vector>

namespace sorvanel::desktop {

const Asset* AssetTable::find(std::string_view path) const {
  for (const auto& asset : assets) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

std::expected<std::string, std::string> decompress(const Asset& asset) {
  std::string out(asset.original_size, '\0');
  std::size_t out_size = out.size();
  // One call with the exact output size: the recorded size bounds the work,
  // and a stream that wants more room is as broken as one that fails.
  auto result = BrotliDecoderDecompress(asset.size, asset.data, &out_size,
                                        reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS) {
    return std::unexpected("asset " + std::string(asset.path) + " is not valid brotli data");
  }
  if (out_size != asset.original_size) {
    return std::unexpected("asset " + std::string(asset.path) + " has the wrong size");
  }
  return out;
}

namespace {

struct Directive {
  std::string name;
  std::string text;  // the whole directive as written, trimmed
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string policy_with_script_hashes(std::string_view policy,
                                      std::span<const std::string_view> hashes) {
  std::vector<Directive> directives;
  while (!policy.empty()) {
    auto end = policy.find(';');
    auto part = trim(policy.substr(0, end));
    policy.remove_prefix(end == std::string_view::npos ? policy.size() : end + 1);
    if (part.empty()) continue;
    auto name_end = part.find_first_of(" \t");
    directives.push_back({std::string(part.substr(0, name_end)), std::string(part)});
  }
  std::string extra;
  for (auto hash : hashes) {
    extra += ' ';
    extra += hash;
  }
  bool has_script_src = false;
  for (auto& d : directives) {
    if (d.name == "script-src") {
      has_script_src = true;
      d.text += extra;
    }
  }
  if (!has_script_src && !hashes.empty()) {
    std::string sources = "'self'";
    for (const auto& d : directives) {
      if (d.name == "default-src") sources = trim(std::string_view(d.text).substr(d.name.size()));
    }
    directives.push_back({"script-src", "script-src " + sources + extra});
  }
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.text;
  }
  return out;
}

}  // namespace sorvanel::desktop

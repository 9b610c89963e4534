#include "net/url_path.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace sorvanel::net {

namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

std::optional<std::string> path_segment(std::string_view text) {
  if (text.empty() || text == "." || text == "..") return std::nullopt;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::expected<std::string, std::string> join_path(std::string_view base, std::string_view path) {
  namespace urls = boost::urls;
  const auto b = urls::parse_uri(base);
  if (!b) return std::unexpected("invalid base address: " + b.error().message());
  const auto r = urls::parse_relative_ref(path);
  if (!r || path.starts_with('/')) return std::unexpected(std::string("invalid request path"));
  urls::url merged(*b);
  merged.remove_query();
  merged.remove_fragment();
  return std::string(merged.buffer()) + std::string(path);
}

}  // namespace sorvanel::net

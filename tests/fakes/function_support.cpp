#include "function_support.hpp"

#include <nlohmann/json.hpp>

#include <ctime>

namespace sorvanel::fakes {

namespace {

using Json = nlohmann::ordered_json;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string function_error_body(std::string_view code, std::string_view message) {
  Json e = Json::object();
  e["error"] = Json::object();
  e["error"]["code"] = std::string(code);
  e["error"]["message"] = std::string(message);
  return e.dump();
}

std::optional<std::string> path_below(std::string_view mount, const RecordedRequest& request) {
  const std::string prefix = std::string(mount) + "/";
  if (!request.path.starts_with(prefix)) return std::nullopt;
  return request.path.substr(prefix.size());
}

std::optional<std::string> percent_decode(std::string_view segment) {
  std::string out;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      out += segment[i];
      continue;
    }
    if (i + 2 >= segment.size()) return std::nullopt;
    const int hi = hex_value(segment[i + 1]);
    const int lo = hex_value(segment[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::optional<Json> object_with_texts(const std::string& body,
                                      std::initializer_list<std::string_view> required,
                                      std::initializer_list<std::string_view> optional) {
  Json j = Json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  for (auto key : required) {
    auto it = j.find(std::string(key));
    if (it == j.end() || !it->is_string()) return std::nullopt;
  }
  for (auto key : optional) {
    auto it = j.find(std::string(key));
    if (it != j.end() && !it->is_string()) return std::nullopt;
  }
  return j;
}

std::string rfc3339_seconds(std::chrono::system_clock::time_point at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

}  // namespace sorvanel::fakes

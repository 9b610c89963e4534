#pragma once

// What the fakes of the hosted functions share: their error body, the path
// of a request under a function's mount, an id taken from a path segment,
// the check of a JSON request body and the form of their timestamps.

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fake_server.hpp"

namespace sorvanel::fakes {

// {"error":{"code":...,"message":...}}
std::string function_error_body(std::string_view code, std::string_view message);

// The path of `request` below `mount` ("leases/a%2Fb/stop" below
// "/functions/v1/usage"); nothing when the request is not below it.
std::optional<std::string> path_below(std::string_view mount, const RecordedRequest& request);

// A path segment decoded; a malformed escape leaves nothing.
std::optional<std::string> percent_decode(std::string_view segment);

// The body as a JSON object whose `required` keys are texts, and whose
// `optional` keys are texts where present; nothing otherwise.
std::optional<nlohmann::ordered_json> object_with_texts(
    const std::string& body, std::initializer_list<std::string_view> required,
    std::initializer_list<std::string_view> optional = {});

// RFC 3339 in UTC, whole seconds: "2026-01-01T00:10:00Z".
std::string rfc3339_seconds(std::chrono::system_clock::time_point at);

// The first reply scripted for `op`, taken off its queue; nothing when none
// waits.
template <class Op>
std::optional<HttpReply> take_scripted(std::map<Op, std::vector<HttpReply>>& scripted, Op op) {
  auto it = scripted.find(op);
  if (it == scripted.end() || it->second.empty()) return std::nullopt;
  HttpReply reply = std::move(it->second.front());
  it->second.erase(it->second.begin());
  return reply;
}

}  // namespace sorvanel::fakes

#pragma once

// Request addresses under a fixed base, shared by the clients of the hosted
// functions: an outside identifier as exactly one path segment, and the join
// of a base address and a relative path.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace sorvanel::net {

// `text` as one path segment: every byte outside RFC 3986's unreserved set
// becomes %XX, so a "/", "?" or "#" stays inside the segment and a line break
// cannot reach a diagnostic line. No value for "", "." and "..": they are
// unreserved and would survive as an empty or dot segment, moving the request
// (and its credentials) to another path.
std::optional<std::string> path_segment(std::string_view text);

// The absolute address of `path` under `base`: the base without its query
// and fragment, then the path. `path` is relative, already encoded and holds
// no dot segment, so this plain merge is what RFC 3986 resolution gives.
// Boost.URL's resolver is not used because it decodes "%2F" and "%2E" in the
// reference, which would undo a segment's encoding. The error is a
// description of the fault.
std::expected<std::string, std::string> join_path(std::string_view base, std::string_view path);

}  // namespace sorvanel::net

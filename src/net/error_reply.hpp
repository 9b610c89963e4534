#pragma once

// The error replies of the hosted functions, read alike by their clients.

#include <string>
#include <string_view>

namespace sorvanel::net {

struct ErrorReply {
  std::string code;
  std::string message;
};

// The code and message of an error reply, from {"error":{...}} or else from
// the top level. Each is taken only when it is a string (an empty one
// included) and falls back to its part of `defaults` on its own; a body that
// is not JSON gives `defaults`.
ErrorReply read_error_reply(std::string_view body, ErrorReply defaults);

}  // namespace sorvanel::net

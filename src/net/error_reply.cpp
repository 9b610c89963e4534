#include "net/error_reply.hpp"

#include <utility>

#include "util/json_strict.hpp"

namespace sorvanel::net {

ErrorReply read_error_reply(std::string_view body, ErrorReply defaults) {
  util::json value = nullptr;  // a body that is not JSON counts as null
  if (auto read = util::strict::read(body, util::strict::any())) value = std::move(*read);
  const util::json* e = &value;
  if (value.is_object()) {
    if (auto it = value.find("error"); it != value.end()) e = &*it;
  }
  ErrorReply out = std::move(defaults);
  if (e->is_object()) {
    if (auto it = e->find("code"); it != e->end() && it->is_string()) {
      out.code = it->get<std::string>();
    }
    if (auto it = e->find("message"); it != e->end() && it->is_string()) {
      out.message = it->get<std::string>();
    }
  }
  return out;
}

}  // namespace sorvanel::net

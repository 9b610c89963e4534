/*
 * Serialises both JSON types alike: -1 turns indentation off, and false leaves non-ASCII
 * characters unescaped.
 */
#include "util/json.hpp"

namespace sorvanel::util {

std::string to_json_text(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string to_json_text(const ordered_json& value) {
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace sorvanel::util

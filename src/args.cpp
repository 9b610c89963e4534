#include "args.hpp"

#include <charconv>
#include <cmath>

namespace sorvanel::args {

namespace {

// Shortest text that reads back as the same double, with ".0" added to a
// plain integer so that it still reads as a floating-point number.
std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, r.ptr);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::string:
      return "string " + util::to_json_text(v);
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + float_text(v.get<double>()) + "`";
    case Json::value_t::object:
      return "map";
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::binary:
      return "byte array";
    case Json::value_t::discarded:
      break;
  }
  return "value";
}

std::string missing_field(std::string_view key) {
  return "missing field `" + std::string(key) + "`";
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

std::string invalid_value(const Json& value, std::string_view expected) {
  return "invalid value: " + describe(value) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string unknown_variant(std::string_view name, std::initializer_list<std::string_view> names) {
  std::string out = "unknown variant `" + std::string(name) + "`, ";
  if (names.size() == 0) return out + "there are no variants";
  out += "expected ";
  if (names.size() > 2) out += "one of ";
  std::size_t i = 0;
  for (const auto n : names) {
    if (i > 0) out += names.size() == 2 ? " or " : ", ";
    out += "`" + std::string(n) + "`";
    ++i;
  }
  return out;
}

Read<std::size_t> read_unit_variant(const Json& value,
                                    std::initializer_list<std::string_view> names) {
  const Json* name = &value;
  if (value.is_object()) {
    if (value.size() != 1) return std::unexpected(invalid_value(value, "map with a single key"));
    const auto it = value.begin();
    if (!it.value().is_null()) return std::unexpected(invalid_type(it.value(), "unit variant"));
    const std::string& key = it.key();
    std::size_t i = 0;
    for (const auto n : names) {
      if (n == key) return i;
      ++i;
    }
    return std::unexpected(unknown_variant(key, names));
  }
  if (!name->is_string()) return std::unexpected(invalid_type(value, "string or map"));
  const auto& s = name->get_ref<const std::string&>();
  std::size_t i = 0;
  for (const auto n : names) {
    if (n == s) return i;
    ++i;
  }
  return std::unexpected(unknown_variant(s, names));
}

Read<std::string> Reader<std::string>::read(const Json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}

Read<bool> Reader<bool>::read(const Json& v) {
  if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

Read<double> Reader<double>::read(const Json& v) {
  if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
  return v.get<double>();
}

namespace detail {

Read<std::uint64_t> read_unsigned(const Json& v, std::uint64_t max, std::string_view name) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > max) return std::unexpected(invalid_value(v, name));
    return n;
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n < 0 || static_cast<std::uint64_t>(n) > max) {
      return std::unexpected(invalid_value(v, name));
    }
    return static_cast<std::uint64_t>(n);
  }
  return std::unexpected(invalid_type(v, name));
}

Read<std::int64_t> read_signed(const Json& v, std::int64_t min, std::int64_t max,
                               std::string_view name) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(max)) return std::unexpected(invalid_value(v, name));
    return static_cast<std::int64_t>(n);
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n < min || n > max) return std::unexpected(invalid_value(v, name));
    return n;
  }
  return std::unexpected(invalid_type(v, name));
}

}  // namespace detail

std::string CommandArgs::missing_key(std::string_view key) const {
  return wrap(key, "command " + command_ + " missing required key " + std::string(key));
}

std::string CommandArgs::wrap(std::string_view key, std::string_view reason) const {
  return "invalid args `" + std::string(key) + "` for command `" + command_ +
         "`: " + std::string(reason);
}

std::string CommandArgs::bytes_payload(std::string_view key) const {
  return wrap(key, "command " + command_ + " expected a value for key " + std::string(key) +
                       " but the IPC call used a bytes payload");
}

const Json* CommandArgs::find(std::string_view key) const {
  if (!payload_.is_object()) return nullptr;
  const auto it = payload_.find(key);
  return it == payload_.end() ? nullptr : &*it;
}

}  // namespace sorvanel::args

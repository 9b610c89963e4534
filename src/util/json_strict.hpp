#pragma once

// Strict reading of JSON replies from remote services.
//
// A reply is described once as a schema (a `Value`, usually a `record` of
// `Field`s) and read in one streaming pass over nlohmann's SAX interface, so
// that faults a DOM parse would hide are caught: a listed key given twice,
// integers written with a fraction or exponent, integers out of range, nesting
// deeper than the limit, anything but white space after the value.
//
// The result is an nlohmann::json tree of the accepted value in a normal form:
//  - a record becomes an object holding its listed fields that were given
//    (whether it came as an object or in its array form); unlisted keys are
//    dropped; an absent field, or a null one that the schema allows, is left
//    out unless the field has a default, which is then filled in;
//  - unsigned integers are number_unsigned, signed integers number_integer,
//    `number` values number_float (integers converted);
//  - a `one_of` value becomes its string;
//  - `any` values are kept as given (a repeated key inside them keeps its last
//    value).
// Error messages describe the fault and where it is (listed keys and indices
// only); they never quote the input.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace sorvanel::util::strict {

struct Record;

enum class Kind : std::uint8_t {
  text,              // a JSON string
  boolean,           // true or false
  unsigned_integer,  // an integer literal from 0 to `max_unsigned`
  signed_integer,    // an integer literal from `min_signed` to `max_signed`
  number,            // any JSON number, read as a double
  record,            // an object (or array form) described by `record`
  list,              // an array whose elements are each `element`
  one_of,            // one of `variants`, as a string or as {"variant":null}
  any,               // any JSON value, null included
};

// What one JSON value must be. Build it with the functions below; copies are
// cheap because nested schemas are shared.
struct Value {
  Kind kind = Kind::any;
  std::uint64_t max_unsigned = 0;
  std::int64_t min_signed = 0;
  std::int64_t max_signed = 0;
  std::shared_ptr<const Record> record;
  std::shared_ptr<const Value> element;
  std::vector<std::string> variants;
};

// One listed key of a record. A required field must be given and must not be
// null. An optional field may be missing; when `nullable`, null reads as
// missing too (otherwise null is a type error). `when_absent` fills a missing
// optional field in the result.
struct Field {
  std::string key;
  Value value;
  bool required = false;
  bool nullable = false;
  std::optional<json> when_absent;

  [[nodiscard]] Field or_null() const;
  [[nodiscard]] Field defaults_to(json value) const;
};

enum class Unlisted : std::uint8_t { ignore, refuse };

enum class ArrayForm : std::uint8_t {
  refused,  // only the object form
  exact,    // also an array holding exactly one value per field, in field order
  leading,  // also an array of the first fields' values; missing trailing ones are absent
};

// Keys are matched exactly and case-sensitively. An unlisted key's value is
// skipped whatever it is (so unlisted duplicates do not matter).
struct Record {
  std::vector<Field> fields;
  Unlisted unlisted = Unlisted::ignore;
  ArrayForm array_form = ArrayForm::refused;
  bool refuse_repeated_keys = true;  // false: a repeated listed key keeps its last value
};

Value text();
Value boolean();
Value number();
Value unsigned_integer(std::uint64_t max);
Value u8();
Value u16();
Value u32();
Value u64();
Value signed_integer(std::int64_t min, std::int64_t max);
Value i32();
Value i64();
Value record(Record r);
Value list_of(Value element);
Value one_of(std::vector<std::string> variants);
Value any();

Field required(std::string key, Value value);
Field optional(std::string key, Value value);

enum class ErrorKind : std::uint8_t {
  syntax,    // not JSON, a byte order mark, or more than white space after the value
  too_deep,  // arrays and objects nested deeper than the limit
  mismatch,  // valid JSON that does not fit the schema
};

struct Error {
  ErrorKind kind = ErrorKind::mismatch;
  std::string message;
};

struct Options {
  // Objects and arrays may be nested this deep; the outermost one is level 1.
  std::size_t max_depth = 128;
};

// Reads all of `text` as one value fitting `schema`. A syntax fault anywhere
// in the text is reported in preference to a schema mismatch. Never throws.
std::expected<json, Error> read(std::string_view text, const Value& schema,
                                const Options& options = {});

}  // namespace sorvanel::util::strict

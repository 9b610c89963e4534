/*
 * Checks JSON text against a schema while parsing it, and builds the accepted value in the same
 * pass. The builder functions assemble a tree of Value, Record and Field objects, and read() runs
 * nlohmann's SAX parser with a Reader that walks this tree. For a value, next_slot() tells what
 * the schema wants at that place, and deliver() or place() hands the checked value to the
 * container on top of the frame stack; a closing container is handed to its parent in the same
 * way. The first mismatch is kept while parsing goes on, and a later syntax fault replaces it.
 */
#include "util/json_strict.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace sorvanel::util::strict {

// Works on a copy, so calls can be chained: optional("n", u8()).or_null().defaults_to(3) takes 7
// as it is, and gives 3 both for null and for a missing key.
Field Field::or_null() const {
  Field f = *this;
  f.nullable = true;
  return f;
}

// The default enters the result as given; it is not checked against the field's own schema.
Field Field::defaults_to(json value) const {
  Field f = *this;
  f.when_absent = std::move(value);
  return f;
}

namespace {

// Sets the kind alone; limits, variants and nested schemas are left for the caller to fill in.
Value of_kind(Kind k) {
  Value v;
  v.kind = k;
  return v;
}

}  // namespace

Value text() { return of_kind(Kind::text); }
Value boolean() { return of_kind(Kind::boolean); }
Value number() { return of_kind(Kind::number); }
Value any() { return of_kind(Kind::any); }

// `max` itself is accepted: u8() takes 255 and refuses 256.
Value unsigned_integer(std::uint64_t max) {
  Value v = of_kind(Kind::unsigned_integer);
  v.max_unsigned = max;
  return v;
}
Value u8() { return unsigned_integer(std::numeric_limits<std::uint8_t>::max()); }
Value u16() { return unsigned_integer(std::numeric_limits<std::uint16_t>::max()); }
Value u32() { return unsigned_integer(std::numeric_limits<std::uint32_t>::max()); }
Value u64() { return unsigned_integer(std::numeric_limits<std::uint64_t>::max()); }

// Both ends are accepted, and the whole range may lie below zero.
Value signed_integer(std::int64_t min, std::int64_t max) {
  Value v = of_kind(Kind::signed_integer);
  v.min_signed = min;
  v.max_signed = max;
  return v;
}
Value i32() {
  return signed_integer(std::numeric_limits<std::int32_t>::min(),
                        std::numeric_limits<std::int32_t>::max());
}
Value i64() {
  return signed_integer(std::numeric_limits<std::int64_t>::min(),
                        std::numeric_limits<std::int64_t>::max());
}

// The shared pointer lets a Value contain a Record whose fields are Values again. Copies of the
// Value share one Record, which is const and so cannot be changed through them.
Value record(Record r) {
  Value v = of_kind(Kind::record);
  v.record = std::make_shared<const Record>(std::move(r));
  return v;
}

Value list_of(Value element) {
  Value v = of_kind(Kind::list);
  v.element = std::make_shared<const Value>(std::move(element));
  return v;
}

// A listed name is accepted as a plain string or as the single key of an object whose value is
// null: "a" and {"a":null} both read as "a".
Value one_of(std::vector<std::string> variants) {
  Value v = of_kind(Kind::one_of);
  v.variants = std::move(variants);
  return v;
}

Field required(std::string key, Value value) {
  Field f;
  f.key = std::move(key);
  f.value = std::move(value);
  f.required = true;
  return f;
}

Field optional(std::string key, Value value) {
  Field f;
  f.key = std::move(key);
  f.value = std::move(value);
  return f;
}

namespace {

std::string expected_text(const Value& v) {
  switch (v.kind) {
    case Kind::text:
      return "a string";
    case Kind::boolean:
      return "a boolean";
    case Kind::unsigned_integer:
      return "an unsigned integer";
    case Kind::signed_integer:
      return "an integer";
    case Kind::number:
      return "a number";
    case Kind::record:
      // Relies on `record` being set, as record() does for this kind.
      return v.record->array_form == ArrayForm::refused ? "an object" : "an object or array";
    case Kind::list:
      return "an array";
    case Kind::one_of:
      return "one of the listed strings";
    case Kind::any:
      return "any value";
  }
  return "a value";
}

// The parser also reports an integer too large for 64 bits as a floating-point number, so only the
// literal shows the difference: 18446744073709551616 has none of these characters, 1e3 has one.
bool has_fraction_or_exponent(const std::string& literal) {
  return literal.find_first_of(".eE") != std::string::npos;
}

// nlohmann's messages end with "; last read: '...'" quoting the input; only
// the part before it (position and the lexer's fixed reason) is kept.
std::string describe_syntax_error(const nlohmann::detail::exception& ex) {
  // The library's text for this error quotes the number itself, so it is replaced as a whole.
  if (ex.id == 406) return "number out of range";
  std::string m = ex.what();
  if (auto close = m.find("] "); m.starts_with("[json.exception.") && close != std::string::npos) {
    m.erase(0, close + 2);
  }
  if (auto quote = m.find("; last read:"); quote != std::string::npos) m.erase(quote);
  return m;
}

// Receives the parser's events. Callbacks return true even after a mismatch, because false would
// stop the parser before a later syntax fault; once error_ is set, the other events return without
// touching the stack. The schema and options are held by reference and must outlive the Reader.
class Reader {
 public:
  Reader(const Value& schema, const Options& options) : schema_(schema), options_(options) {}

  // Moves the outcome out, so it can be called once, after the parse. An error takes precedence
  // over anything in result_.
  std::expected<json, Error> finish() {
    if (error_) return std::unexpected(std::move(*error_));
    return std::move(result_);
  }

  // --- nlohmann SAX interface ---
  bool null() {
    if (error_) return true;
    return scalar(nullptr, "null");
  }
  bool boolean(bool b) {
    if (error_) return true;
    return scalar(b, "a boolean");
  }
  bool number_integer(json::number_integer_t i) {
    if (error_) return true;
    // nlohmann reports non-negative literals as unsigned; this is a negative
    // literal or "-0", which reads as 0.
    if (i >= 0) return integer_literal(false, static_cast<std::uint64_t>(i), 0);
    return integer_literal(true, 0, i);
  }
  bool number_unsigned(json::number_unsigned_t u) {
    if (error_) return true;
    return integer_literal(false, u, 0);
  }
  bool number_float(json::number_float_t d, const std::string& literal) {
    if (error_) return true;
    Slot s = next_slot();
    // A value under an unlisted key is dropped and one inside an `any` container is kept as it is;
    // neither is compared with a schema.
    if (s.mode != Mode::check) return s.mode == Mode::skip ? deliver(std::nullopt) : place(json(d));
    if (s.value == nullptr) return slot_without_schema(false);
    const Value& v = *s.value;
    if (v.kind == Kind::number || v.kind == Kind::any) return deliver(json(d));
    // An integer slot refuses 5.0 although its fraction is zero. A literal without fraction or
    // exponent gets here only because it is too large for 64 bits.
    if (v.kind == Kind::unsigned_integer || v.kind == Kind::signed_integer) {
      return has_fraction_or_exponent(literal)
                 ? fail("found a number with a fraction or exponent, expected an integer")
                 : fail(range_text(v));
    }
    return mismatch("a number", v);
  }
  bool string(std::string& s) {
    if (error_) return true;
    Slot slot = next_slot();
    if (slot.mode != Mode::check) {
      return slot.mode == Mode::skip ? deliver(std::nullopt) : place(json(std::move(s)));
    }
    if (slot.value == nullptr) return slot_without_schema(false);
    const Value& v = *slot.value;
    if (v.kind == Kind::text || v.kind == Kind::any) return deliver(json(std::move(s)));
    if (v.kind == Kind::one_of) {
      if (std::find(v.variants.begin(), v.variants.end(), s) == v.variants.end()) {
        return fail("unknown variant");
      }
      return deliver(json(std::move(s)));
    }
    return mismatch("a string", v);
  }
  bool binary(json::binary_t&) { return fail("binary value"); }

  bool start_object(std::size_t) { return start_container(true); }
  bool start_array(std::size_t) { return start_container(false); }
  bool end_object() { return end_container(); }
  bool end_array() { return end_container(); }

  // Only notes where the coming value belongs. The value arrives with the next event, when
  // next_slot() and deliver() use f.field or f.key.
  bool key(std::string& k) {
    if (error_) return true;
    Frame& f = stack_.back();
    switch (f.kind) {
      case FrameKind::record_object: {
        const auto& fields = f.schema->record->fields;
        auto it = std::find_if(fields.begin(), fields.end(),
                               [&](const Field& field) { return field.key == k; });
        if (it == fields.end()) {
          if (f.schema->record->unlisted == Unlisted::refuse) return fail("unknown field");
          // Makes next_slot() answer skip, so the value is still parsed for syntax but not stored.
          f.field = -1;
          return true;
        }
        f.field = it - fields.begin();
        // `seen` is kept apart from `out` because a null in a nullable field stores nothing, yet
        // {"a":null,"a":1} still repeats a key.
        if (f.seen[f.field]) {
          if (f.schema->record->refuse_repeated_keys) return fail("duplicate field `" + k + "`");
          // The last value wins. The earlier one is removed now, so that a null coming second
          // leaves the field absent instead of keeping the old value.
          f.out.erase(k);
        }
        f.seen[f.field] = true;
        return true;
      }
      case FrameKind::one_of_object: {
        // `position` rises when a value is accepted, so it is 0 at the first key and 1 at the
        // second: {"a":null,"b":null} fails here.
        if (f.position != 0) return fail("expected an object with a single key");
        const auto& vs = f.schema->variants;
        if (std::find(vs.begin(), vs.end(), k) == vs.end()) return fail("unknown variant");
        f.key = std::move(k);
        return true;
      }
      case FrameKind::any_object:
        f.key = std::move(k);
        return true;
      default:
        return true;  // skipped value
    }
  }

  // This replaces a nesting error as well. Returning false ends the parse.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // A syntax fault outranks a schema mismatch found earlier in the text.
    error_ = Error{ErrorKind::syntax, describe_syntax_error(ex)};
    return false;
  }

 private:
  // A record has two kinds because keys select the field in one and positions in the other.
  enum class FrameKind : std::uint8_t {
    record_object,
    record_array,
    list,
    one_of_object,
    any_object,
    any_array,
    skip,
  };
  // Compare with the schema, parse and drop, or copy unchecked into an `any` container.
  enum class Mode : std::uint8_t { check, skip, build };

  // One open container. `schema` points into the caller's schema and is null for skipped and `any`
  // containers. `out` is an object for both record kinds, so the array form comes out with named
  // fields too.
  struct Frame {
    explicit Frame(FrameKind k, const Value* s = nullptr, json o = json())
        : kind(k), schema(s), out(std::move(o)) {}
    FrameKind kind;
    const Value* schema = nullptr;
    json out;
    std::vector<bool> seen;     // record_object
    std::ptrdiff_t field = -1;  // record_object: the field of the current key, -1 when unlisted
    std::size_t position = 0;   // record_array / list index; one_of_object key count
    std::string key;            // any_object / one_of_object
  };

  // `field` is set only for members of a record, since being nullable belongs to the field and not
  // to its value.
  struct Slot {
    Mode mode = Mode::check;
    const Value* value = nullptr;
    const Field* field = nullptr;
  };

  // What the next value in the text must be.
  Slot next_slot() {
    if (stack_.empty()) return {Mode::check, &schema_, nullptr};
    Frame& f = stack_.back();
    switch (f.kind) {
      case FrameKind::record_object: {
        if (f.field < 0) return {Mode::skip};
        const Field& field = f.schema->record->fields[f.field];
        return {Mode::check, &field.value, &field};
      }
      case FrameKind::record_array: {
        const auto& fields = f.schema->record->fields;
        // The array already holds a value for each field; the missing schema makes
        // slot_without_schema() report one too many.
        if (f.position >= fields.size()) return {Mode::check, nullptr, nullptr};
        const Field& field = fields[f.position];
        return {Mode::check, &field.value, &field};
      }
      case FrameKind::list:
        return {Mode::check, f.schema->element.get(), nullptr};
      case FrameKind::one_of_object:
        return {Mode::check, nullptr, nullptr};
      case FrameKind::any_object:
      case FrameKind::any_array:
        return {Mode::build};
      case FrameKind::skip:
        return {Mode::skip};
    }
    return {Mode::skip};
  }

  // A check slot without a schema is an array-form value past the last field
  // or the value inside {"variant":...}; both are handled here.
  bool slot_without_schema(bool is_null) {
    Frame& f = stack_.back();
    if (f.kind == FrameKind::one_of_object) {
      if (!is_null) return fail("expected null as the value of a variant");
      ++f.position;
      return true;
    }
    return fail("too many values in the array form (at most " +
                std::to_string(f.schema->record->fields.size()) + ")");
  }

  // Serves null and booleans; `found` is the wording for a mismatch.
  bool scalar(json v, const char* found) {
    Slot s = next_slot();
    if (s.mode == Mode::skip) return deliver(std::nullopt);
    if (s.mode == Mode::build) return place(std::move(v));
    if (s.value == nullptr) return slot_without_schema(v.is_null());
    const Value& val = *s.value;
    if (v.is_null()) {
      if (val.kind == Kind::any) return deliver(std::move(v));
      // Null counts as absent here: nothing is stored, and end_container() then applies the
      // default or reports a required field as missing.
      if (s.field != nullptr && s.field->nullable) return deliver(std::nullopt);
      return mismatch(found, val);
    }
    if (val.kind == Kind::any || (val.kind == Kind::boolean && v.is_boolean())) {
      return deliver(std::move(v));
    }
    return mismatch(found, val);
  }

  // `negative` selects which argument holds the value: `i` if true, otherwise `u`. The other one
  // is 0.
  bool integer_literal(bool negative, std::uint64_t u, std::int64_t i) {
    Slot s = next_slot();
    json as_json = negative ? json(i) : json(u);
    if (s.mode == Mode::skip) return deliver(std::nullopt);
    if (s.mode == Mode::build) return place(std::move(as_json));
    if (s.value == nullptr) return slot_without_schema(false);
    const Value& v = *s.value;
    switch (v.kind) {
      case Kind::unsigned_integer:
        if (negative) return fail("found a negative integer, expected an unsigned integer");
        if (u > v.max_unsigned) return fail(range_text(v));
        return deliver(json(u));
      case Kind::signed_integer: {
        // A negative upper limit is ruled out before the cast, since -1 would turn into
        // 18446744073709551615 and admit every `u`. Likewise `u` is known to fit before it is cast
        // to a signed type.
        const bool in_range = negative ? i >= v.min_signed && i <= v.max_signed
                                       : v.max_signed >= 0 &&
                                             u <= static_cast<std::uint64_t>(v.max_signed) &&
                                             static_cast<std::int64_t>(u) >= v.min_signed;
        if (!in_range) return fail(range_text(v));
        return deliver(json(negative ? i : static_cast<std::int64_t>(u)));
      }
      case Kind::number:
        // Stored as a double, so 3 becomes 3.0 and integers beyond 2^53 may lose precision.
        return deliver(json(negative ? static_cast<double>(i) : static_cast<double>(u)));
      case Kind::any:
        return deliver(std::move(as_json));
      default:
        return mismatch("an integer", v);
    }
  }

  static std::string range_text(const Value& v) {
    if (v.kind == Kind::unsigned_integer) {
      return "integer out of range, expected 0 to " + std::to_string(v.max_unsigned);
    }
    return "integer out of range, expected " + std::to_string(v.min_signed) + " to " +
           std::to_string(v.max_signed);
  }

  // Pushes a frame only if the container is accepted. After a failure there is none to pop, which
  // works because end_container() returns early once error_ is set.
  bool start_container(bool object) {
    if (error_) return true;
    // Skipped and `any` containers count too. With a limit of 2, [[1]] is within it and the third
    // bracket of [[[1]]] is not.
    if (++depth_ > options_.max_depth) {
      error_ = Error{ErrorKind::too_deep,
                     "nesting deeper than " + std::to_string(options_.max_depth) + " levels"};
      return true;
    }
    Slot s = next_slot();
    if (s.mode == Mode::skip) {
      stack_.push_back(Frame(FrameKind::skip));
      return true;
    }
    if (s.mode == Mode::build) {
      push_any(object);
      return true;
    }
    // Always a failure here: a container is neither the null a variant needs nor a value for a
    // further field.
    if (s.value == nullptr) return slot_without_schema(false);
    const Value& v = *s.value;
    switch (v.kind) {
      case Kind::any:
        push_any(object);
        return true;
      case Kind::record: {
        if (!object && v.record->array_form == ArrayForm::refused) {
          return mismatch("an array", v);
        }
        Frame f(object ? FrameKind::record_object : FrameKind::record_array, &v, json::object());
        // One flag for each field, indexed like the record's list of fields.
        if (object) f.seen.assign(v.record->fields.size(), false);
        stack_.push_back(std::move(f));
        return true;
      }
      case Kind::list:
        if (object) return mismatch("an object", v);
        stack_.push_back(Frame(FrameKind::list, &v, json::array()));
        return true;
      case Kind::one_of:
        if (!object) return mismatch("an array", v);
        stack_.push_back(Frame(FrameKind::one_of_object, &v));
        return true;
      default:
        return mismatch(object ? "an object" : "an array", v);
    }
  }

  void push_any(bool object) {
    stack_.push_back(Frame(object ? FrameKind::any_object : FrameKind::any_array, nullptr,
                           object ? json::object() : json::array()));
  }

  bool end_container() {
    if (error_) return true;
    --depth_;
    // Taken off the stack first, so that deliver() and place() see the parent, and errors raised
    // below carry the path of the container itself.
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    switch (f.kind) {
      case FrameKind::skip:
        return deliver(std::nullopt);
      case FrameKind::any_object:
      case FrameKind::any_array:
        return place(std::move(f.out));
      case FrameKind::list:
        return deliver(std::move(f.out));
      case FrameKind::one_of_object:
        // Reached by {}: no key came, so no value was counted.
        if (f.position == 0) return fail("expected an object with a single key");
        return deliver(json(std::move(f.key)));
      case FrameKind::record_array:
      case FrameKind::record_object: {
        const Record& r = *f.schema->record;
        // With three fields, [1,2] fails here with "expected 3 values in the array form, found 2".
        // Other array forms let the missing tail fall through to the loop below.
        if (f.kind == FrameKind::record_array && r.array_form == ArrayForm::exact &&
            f.position != r.fields.size()) {
          return fail("expected " + std::to_string(r.fields.size()) +
                      " values in the array form, found " + std::to_string(f.position));
        }
        // Goes by what was stored, so a field that was never given and one given as an accepted
        // null are treated alike.
        for (const Field& field : r.fields) {
          if (f.out.contains(field.key)) continue;
          if (field.required) return fail("missing field `" + field.key + "`");
          if (field.when_absent) f.out[field.key] = *field.when_absent;
        }
        return deliver(std::move(f.out));
      }
    }
    return true;
  }

  // Hands a checked value (or nothing, for a skipped or null-as-absent one)
  // to the enclosing container.
  bool deliver(std::optional<json> v) {
    // The top-level value is complete.
    if (stack_.empty()) {
      result_ = v ? std::move(*v) : json();
      return true;
    }
    Frame& f = stack_.back();
    switch (f.kind) {
      case FrameKind::record_object:
        if (f.field >= 0 && v) f.out[f.schema->record->fields[f.field].key] = std::move(*v);
        // Clears the field so that an error at the next key does not carry this field's name in
        // its path.
        f.field = -1;
        return true;
      case FrameKind::record_array:
        // The index is in range, because next_slot() gives no schema past the last field and such
        // a value fails before this point.
        if (v) f.out[f.schema->record->fields[f.position].key] = std::move(*v);
        ++f.position;
        return true;
      case FrameKind::list:
        if (v) f.out.push_back(std::move(*v));
        ++f.position;
        return true;
      case FrameKind::any_object:
      case FrameKind::any_array:
        return place(v ? std::move(*v) : json());
      case FrameKind::one_of_object:
      case FrameKind::skip:
        return true;
    }
    return true;
  }

  // Puts a value into an `any` container as given.
  bool place(json v) {
    // A closed `any` container may belong to a record or a list, which deliver() handles. The two
    // functions call each other, but the kind of the top frame settles it after one step.
    if (stack_.empty() || (stack_.back().kind != FrameKind::any_object &&
                           stack_.back().kind != FrameKind::any_array)) {
      return deliver(std::move(v));
    }
    Frame& f = stack_.back();
    if (f.kind == FrameKind::any_object) {
      f.out[f.key] = std::move(v);
    } else {
      f.out.push_back(std::move(v));
    }
    return true;
  }

  // Joins the places of the open frames, outermost first: field `id` in the third element of the
  // list `items` gives "items[2].id". Frames for variants, `any` and skipped values add nothing.
  std::string path() const {
    std::string p;
    for (const Frame& f : stack_) {
      switch (f.kind) {
        case FrameKind::record_object:
          if (f.field >= 0) p += "." + f.schema->record->fields[f.field].key;
          break;
        case FrameKind::record_array:
          if (f.position < f.schema->record->fields.size()) {
            p += "." + f.schema->record->fields[f.position].key;
          }
          break;
        case FrameKind::list:
          p += "[" + std::to_string(f.position) + "]";
          break;
        default:
          break;
      }
    }
    if (!p.empty() && p.front() == '.') p.erase(0, 1);
    return p;
  }

  bool mismatch(const std::string& found, const Value& v) {
    return fail("invalid type: found " + found + ", expected " + expected_text(v));
  }

  bool fail(std::string what) {
    // The first mismatch stands; later ones are dropped.
    if (error_) return true;
    const std::string where = path();
    error_ = Error{ErrorKind::mismatch, where.empty() ? std::move(what) : where + ": " + what};
    // Keep going so that a later syntax fault is still reported as such.
    return true;
  }

  const Value& schema_;
  const Options& options_;
  std::vector<Frame> stack_;
  std::size_t depth_ = 0;
  json result_;
  std::optional<Error> error_;
};

}  // namespace

std::expected<json, Error> read(std::string_view text, const Value& schema,
                                const Options& options) {
  // nlohmann skips a UTF-8 byte order mark; a reply must start with its value.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(Error{ErrorKind::syntax, "byte order mark before the value"});
  }
  // nlohmann takes a NUL byte for the end of the input, which would let text
  // after it through. JSON has no raw NUL anywhere (not even in strings).
  if (text.find('\0') != std::string_view::npos) {
    return std::unexpected(Error{ErrorKind::syntax, "NUL byte in the text"});
  }
  // Anything derived from std::exception that is thrown while parsing, such as a failed
  // allocation, comes back as a syntax error.
  try {
    Reader reader(schema, options);
    // The true makes text after the value a fault, as in "1 2"; the false makes comments one. The
    // returned flag is not needed, since a fault reaches parse_error() and is kept in error_.
    json::sax_parse(text.begin(), text.end(), &reader, json::input_format_t::json, true, false);
    return reader.finish();
  } catch (const std::exception& e) {
    return std::unexpected(
        Error{ErrorKind::syntax, std::string("JSON reader failed: ") + e.what()});
  }
}

}  // namespace sorvanel::util::strict

/*
 * Feeds tables of inputs to the strict JSON reader and compares what comes back. A test builds a
 * schema, `check` reads each input against it, and `outcome` turns the accepted tree or the error
 * into one string to compare with the expected one. Accepted trees must match as compact text,
 * which fixes the kept keys, the filled-in defaults and whether a number is written as a double.
 * Faults are matched by kind and a fragment, so the rest of the message is left open. Tests that
 * need the stored number type or the raw message call `read` directly.
 */
#include "util/json_strict.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sorvanel::util::strict {
namespace {

// A case expects either the compact text of the accepted tree ("{...}") or a
// fault: "syntax", "too_deep" or "mismatch", then ": " and a fragment of the
// message.
struct Case {
  // Holds a length, so a case can carry a NUL byte inside or at the end of its input.
  std::string input;
  std::string expected;
};

// The prefixes written here must stay in step with the ones `check` looks for, or a fault case
// would be compared as a tree. A compact JSON text cannot begin with one of them, so the two
// results never look alike.
std::string outcome(const std::expected<json, Error>& r) {
  if (r) return to_json_text(*r);
  switch (r.error().kind) {
    case ErrorKind::syntax:
      return "syntax: " + r.error().message;
    case ErrorKind::too_deep:
      return "too_deep: " + r.error().message;
    case ErrorKind::mismatch:
      return "mismatch: " + r.error().message;
  }
  // The switch names each enumerator and has no default, so this line is reached only by a value
  // outside the enum.
  return "?";
}

// Uses non-fatal expectations, so one failing case does not hide the cases after it.
void check(const Value& schema, const std::vector<Case>& cases, const Options& options = {}) {
  for (const auto& c : cases) {
    const std::string got = outcome(read(c.input, schema, options));
    const bool is_fault = c.expected.starts_with("syntax: ") ||
                          c.expected.starts_with("too_deep: ") ||
                          c.expected.starts_with("mismatch: ");
    if (is_fault) {
      // The first ": " ends the kind; the fragment may hold more of them. "mismatch: n: integer
      // out of range" splits into "mismatch: ", which must open the result, and "n: integer out of
      // range", which may stand anywhere in it. An empty fragment is found in any message, so
      // "syntax: " alone accepts every syntax fault.
      const auto colon = c.expected.find(": ");
      EXPECT_TRUE(got.starts_with(c.expected.substr(0, colon + 2)) &&
                  got.find(c.expected.substr(colon + 2)) != std::string::npos)
          << "input " << c.input << "\n  got " << got << "\n  want " << c.expected;
    } else {
      EXPECT_EQ(got, c.expected) << "input " << c.input;
    }
  }
}

// The field is optional but not nullable, so a null `n` is a type fault unless the value's own
// schema takes null. The key also gives the "n: " path that the expected messages start with.
Value holder(Value v) { return record({.fields = {optional("n", std::move(v))}}); }

TEST(StrictJsonIntegers, WidthsSignsAndLiteralForms) {
  // The spelling of the literal decides, not its value: 1e3, 2000.0 and 5E0 are whole numbers and
  // still refused. -0 is accepted and becomes plain 0. The largest accepted value is 2^64 - 1, and
  // one more is out of range.
  check(holder(u64()), {
                           {R"({"n":0})", R"({"n":0})"},
                           {R"({"n":18446744073709551615})", R"({"n":18446744073709551615})"},
                           {R"({"n":18446744073709551616})", "mismatch: n: integer out of range"},
                           {R"({"n":1e3})", "mismatch: n: found a number with a fraction"},
                           {R"({"n":2000.0})", "mismatch: n: found a number with a fraction"},
                           {R"({"n":5E0})", "mismatch: n: found a number with a fraction"},
                           {R"({"n":-1})", "mismatch: n: found a negative integer"},
                           {R"({"n":-0})", R"({"n":0})"},
                           {R"({"n":"5"})", "mismatch: n: invalid type: found a string"},
                           {R"({"n":true})", "mismatch: n: invalid type: found a boolean"},
                           {R"({"n":null})", "mismatch: n: invalid type: found null"},
                       });
  // The fragment includes the bounds, so this case also fixes that the message names the allowed
  // range.
  check(holder(u8()), {
                          {R"({"n":255})", R"({"n":255})"},
                          {R"({"n":256})", "mismatch: n: integer out of range, expected 0 to 255"},
                      });
  check(holder(u32()), {
                           {R"({"n":4294967295})", R"({"n":4294967295})"},
                           {R"({"n":4294967296})", "mismatch: n: integer out of range"},
                       });
  // 9223372036854775808 still fits an unsigned 64-bit integer, so it must be checked before
  // conversion to signed or it would wrap to a negative value. -9223372036854775809 fits neither
  // 64-bit type, yet must be reported as out of range, not as a number with a fraction.
  check(holder(i64()), {
                           {R"({"n":-9223372036854775808})", R"({"n":-9223372036854775808})"},
                           {R"({"n":9223372036854775807})", R"({"n":9223372036854775807})"},
                           {R"({"n":9223372036854775808})", "mismatch: n: integer out of range"},
                           {R"({"n":-9223372036854775809})", "mismatch: n: integer out of range"},
                           {R"({"n":-1.5})", "mismatch: n: found a number with a fraction"},
                       });
  // The refused values fit 64 bits easily, so only the schema's own bounds can stop them.
  check(holder(i32()), {
                           {R"({"n":-2147483648})", R"({"n":-2147483648})"},
                           {R"({"n":2147483648})", "mismatch: n: integer out of range"},
                           {R"({"n":-2147483649})", "mismatch: n: integer out of range"},
                       });
  // A range that leaves out zero and the negatives: -7 is reported as out of range here, whereas
  // the unsigned kind calls it a negative integer.
  check(holder(signed_integer(5, 10)), {
                                           {R"({"n":4})", "mismatch: n: integer out of range"},
                                           {R"({"n":5})", R"({"n":5})"},
                                           {R"({"n":-7})", "mismatch: n: integer out of range"},
                                       });
}

// Looks at the tree itself because compact text prints a signed and an unsigned 7 alike.
TEST(StrictJsonIntegers, ValuesKeepTheirWidthInTheTree) {
  auto r = read(R"({"n":18446744073709551615})", holder(u64()));
  // Must be fatal: the lines below dereference the result, which holds no tree after a fault.
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->at("n").is_number_unsigned());
  EXPECT_EQ(r->at("n").get<std::uint64_t>(), UINT64_MAX);

  auto s = read(R"({"n":7})", holder(i64()));
  ASSERT_TRUE(s);
  // In nlohmann's library `is_number_integer` is true for unsigned values too, so the second check
  // is what proves the value was stored as signed.
  EXPECT_TRUE(s->at("n").is_number_integer());
  EXPECT_FALSE(s->at("n").is_number_unsigned());
}

TEST(StrictJsonNumbers, AnyNumberBecomesADouble) {
  // 18446744073709551616 is one more than `u64` accepts, but here it is read as a double. 1e400 is
  // beyond the largest finite double and is reported as a syntax fault, not as a mismatch.
  check(holder(number()), {
                              {R"({"n":1e3})", R"({"n":1000.0})"},
                              {R"({"n":5})", R"({"n":5.0})"},
                              {R"({"n":-2})", R"({"n":-2.0})"},
                              {R"({"n":0.25})", R"({"n":0.25})"},
                              {R"({"n":18446744073709551616})", R"({"n":1.8446744073709552e+19})"},
                              {R"({"n":"1"})", "mismatch: n: invalid type: found a string"},
                              {R"({"n":1e400})", "syntax: number out of range"},
                          });
}

// The order of the fields matters: in the array form the first value is `api_key` and the second
// is `expires_at`. Both are required and neither may be null.
Value pair_record(Unlisted unlisted = Unlisted::ignore, bool refuse_repeated = true) {
  return record({.fields = {required("api_key", text()), required("expires_at", text())},
                 .unlisted = unlisted,
                 .array_form = ArrayForm::exact,
                 .refuse_repeated_keys = refuse_repeated});
}

TEST(StrictJsonKeys, RepeatedListedKeysFailUnlistedOnesAreSkipped) {
  // A repeated listed key fails even when both values are equal, while `x` may come twice with
  // different types. `API_KEY` counts as an unlisted key and is skipped, which is why the fault
  // names `api_key` as missing.
  check(pair_record(),
        {
            {R"({"api_key":"k","expires_at":"e"})", R"({"api_key":"k","expires_at":"e"})"},
            {R"({"api_key":"k","api_key":"k","expires_at":"e"})",
             "mismatch: duplicate field `api_key`"},
            {R"({"x":1,"api_key":"k","x":{"deep":[1,2]},"expires_at":"e"})",
             R"({"api_key":"k","expires_at":"e"})"},
            {R"({"API_KEY":"k","expires_at":"e"})", "mismatch: missing field `api_key`"},
            {R"({"api_key":"k"})", "mismatch: missing field `expires_at`"},
            {R"({"api_key":null,"expires_at":"e"})",
             "mismatch: api_key: invalid type: found null, expected a string"},
            {R"({"api_key":5,"expires_at":"e"})", "mismatch: api_key: invalid type"},
            // Escapes are undone before keys are compared.
            {R"({"api\u005fkey":"k","expires_at":"e"})", R"({"api_key":"k","expires_at":"e"})"},
        });
  check(pair_record(Unlisted::refuse),
        {
            {R"({"api_key":"k","expires_at":"e","x":1})", "mismatch: unknown field"},
            {R"({"api_key":"k","expires_at":"e"})", R"({"api_key":"k","expires_at":"e"})"},
        });
  // With the check for repeats off, "a" is replaced by "b" and the field still counts as given.
  check(pair_record(Unlisted::ignore, false),
        {
            {R"({"api_key":"a","api_key":"b","expires_at":"e"})",
             R"({"api_key":"b","expires_at":"e"})"},
        });
}

TEST(StrictJsonKeys, ErrorsNeverQuoteTheInput) {
  // The word stands in a different place in each input: an unlisted key, text after the value, a
  // bare word as a value, and an unterminated string.
  for (const char* input : {R"({"secret-name":1})", R"({"api_key":"k","expires_at":"e"} secret)",
                            R"({"api_key":secret})", "\"secret"}) {
    // Refusing unlisted keys makes the first input's own key the subject of the fault.
    auto r = read(input, pair_record(Unlisted::refuse));
    ASSERT_FALSE(r) << input;
    EXPECT_EQ(r.error().message.find("secret"), std::string::npos) << r.error().message;
  }
}

TEST(StrictJsonArrayForm, ExactLeadingAndRefused) {
  // A fault in the array form is named by the field at that position: the 7 at index 1 is reported
  // under `expires_at`, not under an index.
  check(pair_record(), {
                           {R"(["k","e"])", R"({"api_key":"k","expires_at":"e"})"},
                           {R"(["k"])", "mismatch: expected 2 values in the array form, found 1"},
                           {R"(["k","e","x"])", "mismatch: too many values in the array form"},
                           {R"(["k",7])", "mismatch: expires_at: invalid type: found an integer"},
                           {R"([])", "mismatch: expected 2 values"},
                       });

  // Each field has a default, so every shorter array, down to the empty one, still gives a full
  // object.
  Value leading = record({.fields = {optional("tokens", list_of(text())).defaults_to(json::array()),
                                     optional("total", u64()).defaults_to(0),
                                     optional("finished", boolean()).defaults_to(false)},
                          .array_form = ArrayForm::leading});
  // Values fill the fields in schema order, but the tree prints its keys sorted, so `finished`
  // comes first. In `[["a"],9]` the third value is absent and becomes false. The surplus value is
  // tried both as a scalar and as an array, since both must be refused.
  check(leading,
        {
            {R"([])", R"({"finished":false,"tokens":[],"total":0})"},
            {R"([["a"],9])", R"({"finished":false,"tokens":["a"],"total":9})"},
            {R"([["a"],9,true])", R"({"finished":true,"tokens":["a"],"total":9})"},
            {R"([["a"],9,true,1])", "mismatch: too many values in the array form (at most 3)"},
            {R"([["a"],9,true,[1]])", "mismatch: too many values"},
            {R"({})", R"({"finished":false,"tokens":[],"total":0})"},
        });

  // The array form is refused by default. A fault in the outermost value has no path before its
  // message.
  Value object_only = record({.fields = {optional("a", text())}});
  check(object_only, {
                         {R"(["x"])", "mismatch: invalid type: found an array, expected an object"},
                         {R"("x")", "mismatch: invalid type: found a string, expected an object"},
                         {R"(null)", "mismatch: invalid type: found null"},
                         {R"(12)", "mismatch: invalid type: found an integer"},
                     });
}

TEST(StrictJsonFields, NullAbsentAndDefaults) {
  // Covers both ways to treat a missing value: `text` and `confidence` have defaults but do not
  // accept null, while `start_ms` and `speaker` accept null and have no default, so they are left
  // out.
  Value token = record(
      {.fields = {optional("text", text()).defaults_to(""), optional("start_ms", u64()).or_null(),
                  optional("confidence", number()).defaults_to(0.0),
                  optional("speaker", text()).or_null()},
       .array_form = ArrayForm::exact});
  // A null still takes up its position in the array form: `["t",null,1,null]` holds the four
  // values the exact form needs, and two of them then count as absent. A default does not make
  // null acceptable, as the `text` cases show.
  check(token, {
                   {R"({})", R"({"confidence":0.0,"text":""})"},
                   {R"({"start_ms":null,"speaker":null})", R"({"confidence":0.0,"text":""})"},
                   {R"({"start_ms":3,"speaker":"s"})",
                    R"({"confidence":0.0,"speaker":"s","start_ms":3,"text":""})"},
                   {R"({"text":null})", "mismatch: text: invalid type: found null"},
                   {R"({"confidence":null})", "mismatch: confidence: invalid type: found null"},
                   {R"(["t",null,1,null])", R"({"confidence":1.0,"text":"t"})"},
                   {R"([null,null,1,null])", "mismatch: text: invalid type: found null"},
               });
}

TEST(StrictJsonNesting, ListsOfRecordsNamePathOfFault) {
  Value token = record({.fields = {optional("text", text()), optional("is_final", boolean())}});
  Value result = record({.fields = {optional("tokens", list_of(token))}});
  // Indices in a path count from 0, so `tokens[1].is_final` is in the second record. Fields
  // without a default stay out, so each element keeps only the keys it was given.
  check(result,
        {
            {R"({"tokens":[{"text":"a"},{"is_final":true}]})",
             R"({"tokens":[{"text":"a"},{"is_final":true}]})"},
            {R"({"tokens":[{"text":"a"},{"is_final":null}]})",
             "mismatch: tokens[1].is_final: invalid type: found null"},
            {R"({"tokens":null})", "mismatch: tokens: invalid type: found null, expected an array"},
            {R"({"tokens":{}})", "mismatch: tokens: invalid type: found an object"},
            {R"({"tokens":[1]})", "mismatch: tokens[0]: invalid type: found an integer"},
        });

  Value account = record({.fields = {required("display", text())}});
  // `account` may be null or missing, but once an object is given its own required field applies,
  // so `{}` fails inside it.
  Value reply =
      record({.fields = {required("access_token", text()), optional("account", account).or_null()},
              .array_form = ArrayForm::exact});
  // The forms can be mixed: the outer record comes as an array while the account inside it is an
  // object.
  check(reply,
        {
            {R"({"access_token":"t","account":{}})", "mismatch: account: missing field `display`"},
            {R"({"access_token":"t","account":"x"})", "mismatch: account: invalid type"},
            {R"({"access_token":"t","account":null})", R"({"access_token":"t"})"},
            {R"(["t",{"display":"d"}])", R"({"access_token":"t","account":{"display":"d"}})"},
            {R"(["t",null])", R"({"access_token":"t"})"},
        });
}

TEST(StrictJsonOneOf, StringOrUnitObject) {
  Value state = holder(one_of({"active", "tombstone"}));
  // In the object form the key is the variant and its value must be null; both a scalar and an
  // object are tried in its place. No key and two keys give the same fault. Names are matched with
  // case, so "Active" is unknown.
  check(state, {
                   {R"({"n":"active"})", R"({"n":"active"})"},
                   {R"({"n":{"tombstone":null}})", R"({"n":"tombstone"})"},
                   {R"({"n":"Active"})", "mismatch: n: unknown variant"},
                   {R"({"n":{"active":1}})", "mismatch: n: expected null"},
                   {R"({"n":{"active":{}}})", "mismatch: n: expected null"},
                   {R"({"n":{}})", "mismatch: n: expected an object with a single key"},
                   {R"({"n":{"active":null,"tombstone":null}})",
                    "mismatch: n: expected an object with a single key"},
                   {R"({"n":["active"]})", "mismatch: n: invalid type: found an array"},
                   {R"({"n":null})", "mismatch: n: invalid type: found null"},
               });
}

TEST(StrictJsonAny, KeepsValuesAsGiven) {
  // Keys come out sorted, so `a` is printed before `b`. An exponent makes a number a double, hence
  // -1000.0 for -1e3. Empty text holds no value at all and is a syntax fault even here.
  check(any(), {
                   {R"(null)", "null"},
                   {R"( {"b":[1,-2,2.5,"x",{"c":null}],"a":true} )",
                    R"({"a":true,"b":[1,-2,2.5,"x",{"c":null}]})"},
                   {R"({"a":1,"a":2})", R"({"a":2})"},
                   {"2.5", "2.5"},
                   {"-1e3", "-1000.0"},
                   {"", "syntax: "},
               });
  // Null is a value like others to `any`, so the field keeps it instead of counting as absent.
  check(holder(any()), {{R"({"n":null})", R"({"n":null})"},
                        {R"({"n":[[]]})", R"({"n":[[]]})"},
                        {R"({"n":0.5})", R"({"n":0.5})"}});
}

TEST(StrictJsonSyntax, WholeTextIsOneValue) {
  Value v = holder(u64());
  // The key `s` is not in the schema, yet its invalid byte and its lone surrogate are still syntax
  // faults: skipping a value does not skip its checks. The NUL cases give a length because a plain
  // literal would end at the NUL; the first is 7 characters of JSON plus the NUL, hence 8.
  check(v, {
               {" \t\r\n{\"n\":1} \n\t\r ", R"({"n":1})"},
               {R"({"n":1} x)", "syntax: "},
               {R"({"n":1}{})", "syntax: "},
               {R"({"n":1},)", "syntax: "},
               {"{\"n\":1}\x0c", "syntax: "},  // form feed is not JSON white space
               {"", "syntax: "},
               {"   ", "syntax: "},
               {R"({"n":1,})", "syntax: "},
               {R"({"n":01})", "syntax: "},
               {R"({'n':1})", "syntax: "},
               {R"({"n":1} // note)", "syntax: "},
               {"\xEF\xBB\xBF{\"n\":1}", "syntax: byte order mark"},
               {"{\"s\":\"\xff\"}", "syntax: "},
               {R"({"s":"\ud800"})", "syntax: "},
               {std::string("{\"n\":1}\0", 8), "syntax: NUL byte"},
               {std::string("{\"n\":1}\0{}", 10), "syntax: NUL byte"},
               // A syntax fault later in the text outranks an earlier mismatch.
               {R"({"n":-1} x)", "syntax: "},
               {R"({"n":"x",})", "syntax: "},
           });
}

// `nested(3)` gives `[[[]]]`, whose outermost array is level 1 and whose innermost is level 3.
std::string nested(int levels, const std::string& inner = "") {
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

TEST(StrictJsonDepth, LimitCountsEveryContainerIncludingSkippedOnes) {
  // 128 is the default limit: that many levels pass and one more fails.
  check(any(), {{nested(128), nested(128)}, {nested(129), "too_deep: nesting deeper than 128"}});

  // The record itself is level 1, so an unlisted value may hold 127 more.
  Value r = record({.fields = {optional("a", text())}});
  // 1 level for the record plus 127 makes 128 and passes; 1 plus 128 makes 129 and fails, although
  // the value would be dropped from the result.
  check(r, {
               {"{\"x\":" + nested(127) + "}", "{}"},
               {"{\"x\":" + nested(128) + "}", "too_deep: "},
           });
  check(any(), {{nested(3), nested(3)}, {nested(4), "too_deep: nesting deeper than 3"}},
        {.max_depth = 3});
  // Very deep input is refused without exhausting the stack, and an
  // unterminated one is still a syntax fault.
  check(any(), {{nested(100000), "too_deep: "}, {std::string(100000, '['), "syntax: "}});
}

}  // namespace
}  // namespace sorvanel::util::strict

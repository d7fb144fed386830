/*
 * Turns a caller's options object into key and value pairs, then reads single values with a strict
 * type check instead of JavaScript coercion. option_entries does the walk, and each typed reader
 * takes one value plus its key, which it needs only for the error message. Every refusal throws
 * through fail, so these functions belong inside a guard body.
 */
#include "options.h"

#include <cmath>

#include "module.h"
#include "values.h"

namespace tandrel::node {

namespace {

napi_valuetype type_of(napi_env env, napi_value value) {
  napi_valuetype type;
  check(env, napi_typeof(env, value, &type));
  return type;
}

}  // namespace

void bad_option(const std::string& message) { fail(napi_invalid_arg, message); }

std::vector<std::pair<std::string, napi_value>> option_entries(napi_env env, napi_value object) {
  std::vector<std::pair<std::string, napi_value>> entries;
  if (is_nullish(env, object)) return entries;
  bool is_array = false;
  check(env, napi_is_array(env, object, &is_array));
  // typeof reports an array as an object too, hence the separate array test.
  if (type_of(env, object) != napi_object || is_array) bad_option("Options must be an object");
  napi_value names;
  check(env, napi_get_property_names(env, object, &names));
  std::uint32_t length = 0;
  check(env, napi_get_array_length(env, names, &length));
  // No HandleScope per pass: the returned values must outlive the loop.
  for (std::uint32_t i = 0; i < length; ++i) {
    napi_value name;
    napi_value value;
    check(env, napi_get_element(env, names, i, &name));
    check(env, napi_get_property(env, object, name, &value));
    if (type_of(env, value) == napi_undefined) continue;
    entries.emplace_back(read_string(env, name), value);
  }
  return entries;
}

std::uint64_t positive_integer_option(napi_env env, napi_value value, const std::string& key) {
  // A non-number becomes -1 and fails the test below just as 0 does. The negated comparison also
  // catches NaN, trunc refuses 2.5, and the upper bound is 2^53 - 1, the last integer before
  // doubles start to skip some.
  double number = type_of(env, value) == napi_number ? read_number(env, value) : -1;
  if (!(number >= 1) || number > 9007199254740991.0 || std::trunc(number) != number) {
    bad_option("Option `" + key + "` must be a positive integer");
  }
  return static_cast<std::uint64_t>(number);
}

bool boolean_option(napi_env env, napi_value value, const std::string& key) {
  if (type_of(env, value) != napi_boolean) bad_option("Option `" + key + "` must be a boolean");
  return read_bool(env, value);
}

std::string string_option(napi_env env, napi_value value, const std::string& key) {
  if (type_of(env, value) != napi_string) bad_option("Option `" + key + "` must be a string");
  return read_string(env, value);
}

napi_value function_option(napi_env env, napi_value value, const std::string& key) {
  if (type_of(env, value) != napi_function) bad_option("Option `" + key + "` must be a function");
  return value;
}

}  // namespace tandrel::node

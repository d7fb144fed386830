#pragma once
// Options objects of the JavaScript methods: one walk over a caller's keys and the typed reads
// of their values, so that every method refuses the same mistakes in the same words.

#include <node_api.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tandrel::node {

// Throws the InvalidArg error every option mistake is reported as.
[[noreturn]] void bad_option(const std::string& message);

// The keys of an options object in property order, each with its value; a key whose value is
// undefined counts as absent. null and undefined give no keys; anything but a plain object is
// refused with "Options must be an object".
std::vector<std::pair<std::string, napi_value>> option_entries(napi_env env, napi_value object);

std::uint64_t positive_integer_option(napi_env env, napi_value value, const std::string& key);
bool boolean_option(napi_env env, napi_value value, const std::string& key);
std::string string_option(napi_env env, napi_value value, const std::string& key);
napi_value function_option(napi_env env, napi_value value, const std::string& key);

}  // namespace tandrel::node

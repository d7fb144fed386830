#pragma once
// A JSON reader for one line of a JSON-lines file: the whole value as a small tree, numbers
// kept as their text so that 64-bit integers and doubles are read exactly.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace tandrel::db::interchange {

struct JsonValue {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // a string's value or a number's text
  std::vector<JsonValue> items;
  // An object's members as parallel name and value lists (a pair would need JsonValue complete).
  std::vector<std::string> names;
  std::vector<JsonValue> values;
  std::size_t offset = 0;  // where the value starts in the line (0-based byte)

  const JsonValue* find(std::string_view key) const;
};

// On failure `error_offset` says where the text stops being JSON.
Result<JsonValue> parse_json(std::string_view text, std::size_t& error_offset);

}  // namespace tandrel::db::interchange

#pragma once
// The text forms the interchange files share: RFC 4180 CSV fields, JSON strings, XML text,
// base64, and numbers written so that reading them back gives the same value.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/bytes.h"

namespace tandrel::db::interchange {

// A field needs quotes when it holds a separator, a quote or a line break, or when it is empty
// and must still read as present (an empty string, not a missing value).
void append_csv_field(std::string& out, std::string_view text, bool quote_if_empty);
// A JSON string literal, quotes included. `text` is valid UTF-8.
void append_json_string(std::string& out, std::string_view text);
// XML character data or an attribute value; characters XML cannot carry become U+FFFD.
void append_xml_text(std::string& out, std::string_view text);

void append_base64(std::string& out, ByteSpan bytes);
std::optional<Bytes> decode_base64(std::string_view text);

void append_int(std::string& out, std::int64_t value);
void append_uint(std::string& out, std::uint64_t value);
// The shortest text that reads back as the same double; "NaN", "Infinity", "-Infinity" for the
// values JSON and CSV have no number for.
void append_float(std::string& out, double value);

std::optional<std::int64_t> parse_int(std::string_view text);
std::optional<std::uint64_t> parse_uint(std::string_view text);
// Decimal or exponent notation, and the non-finite words append_float writes (any case).
std::optional<double> parse_float(std::string_view text);
// "true" or "false", any case.
std::optional<bool> parse_bool(std::string_view text);

// Offset of the first byte that does not belong to valid UTF-8, or npos.
std::size_t first_invalid_utf8(std::string_view text);

}  // namespace tandrel::db::interchange

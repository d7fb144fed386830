/*
 * Writes strings, bytes and numbers as text for CSV, JSON and XML, and reads numbers, booleans and
 * base64 back. The append functions add to the end of the caller's string and leave what it
 * already holds, so a record can be built up in one buffer. The parse and decode functions answer
 * nullopt unless the text is consumed to its last character, so a trailing space or letter fails
 * the call. The UTF-8 check stands apart from both: append_json_string copies bytes from 0x80 up
 * as they are and relies on its caller for their validity.
 */
#include "db/interchange/text.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

// libc++ (clang on macOS) has no floating-point from_chars yet; there strtod_l in the C locale
// stands in for it.
#if !defined(__cpp_lib_to_chars)
#include <cerrno>
#include <clocale>
#include <cstdlib>
#if defined(__APPLE__)
#include <xlocale.h>
#endif
#endif

namespace tandrel::db::interchange {

namespace {

// A character's position is its six-bit value; base64_value is the inverse, so the two change
// together.
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  // The padding sign '=' ends up here too, which makes decode_base64 reject it wherever it was not
  // counted as padding.
  return -1;
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Adding 32 turns an ASCII capital into its small letter, 'N' (78) into 'n' (110). Other bytes
    // must match exactly, and the locale plays no part.
    char x = a[i] >= 'A' && a[i] <= 'Z' ? char(a[i] + 32) : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? char(b[i] + 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

// Length of the UTF-8 sequence starting at `i`, or 0 when it is not a valid one.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t n = 0;
  std::uint32_t cp = 0;
  // C0 and C1 could only begin overlong forms, and F5 upwards would pass U+10FFFF, so neither
  // counts as a lead byte. A stray continuation byte (80 to BF) also falls through to 0.
  if (c >= 0xC2 && c <= 0xDF) n = 2, cp = c & 0x1F;
  else if (c >= 0xE0 && c <= 0xEF) n = 3, cp = c & 0x0F;
  else if (c >= 0xF0 && c <= 0xF4) n = 4, cp = c & 0x07;
  else return 0;
  // Must come before the loop, which reads the continuation bytes without a bounds check.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Rejects what the lead byte alone cannot show: E0 80 80 is an overlong 0, and F4 90 80 80 gives
  // 0x110000, beyond the last code point.
  if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF) return 0;
  // UTF-16 surrogates are not characters, so their three-byte forms are invalid UTF-8.
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  return n;
}

}  // namespace

void append_csv_field(std::string& out, std::string_view text, bool quote_if_empty) {
  bool quote = text.empty() ? quote_if_empty : text.find_first_of(",\"\r\n") != std::string_view::npos;
  if (!quote) {
    out.append(text);
    return;
  }
  out.push_back('"');
  for (char c : text) {
    // A quote inside a quoted field is doubled: a"b becomes "a""b".
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the c < 0x20 test below
    // as control characters.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

void append_xml_text(std::string& out, std::string_view text) {
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '&': out.append("&amp;"); break;
      case '<': out.append("&lt;"); break;
      case '>': out.append("&gt;"); break;
      case '"': out.append("&quot;"); break;
      // Written as references because an XML parser turns a literal tab or line break in an
      // attribute value into a space, and a literal carriage return in text into a line feed.
      case '\t': out.append("&#9;"); break;
      case '\n': out.append("&#10;"); break;
      case '\r': out.append("&#13;"); break;
      default:
        if (c < 0x20) out.append("\xEF\xBF\xBD");
        else out.push_back(ch);
    }
  }
}

void append_base64(std::string& out, ByteSpan bytes) {
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (std::uint32_t(bytes[i]) << 16) | (std::uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
    // v holds 24 bits, so its top six need no mask.
    out.push_back(kBase64[v >> 18]);
    out.push_back(kBase64[(v >> 12) & 63]);
    out.push_back(kBase64[(v >> 6) & 63]);
    out.push_back(kBase64[v & 63]);
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 0) return;
  // One or two bytes are left. The missing low bits stay zero and '=' fills the group up to four
  // characters: 4D gives "TQ==", 4D 61 gives "TWE=".
  std::uint32_t v = std::uint32_t(bytes[i]) << 16;
  if (rest == 2) v |= std::uint32_t(bytes[i + 1]) << 8;
  out.push_back(kBase64[v >> 18]);
  out.push_back(kBase64[(v >> 12) & 63]);
  out.push_back(rest == 2 ? kBase64[(v >> 6) & 63] : '=');
  out.push_back('=');
}

std::optional<Bytes> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    // Padding is looked for in the last group only; "TQ==TQ==" fails because the first group's '='
    // has no value.
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      // Padded places count as zero bits, so v is 24 bits wide in each case: "TWE=" gives
      // 0x4D6100, of which the first two bytes are kept.
      int d = k >= 4 - pad ? 0 : base64_value(text[i + k]);
      if (d < 0) return std::nullopt;
      v = (v << 6) | std::uint32_t(d);
    }
    out.push_back(std::uint8_t(v >> 16));
    if (pad < 2) out.push_back(std::uint8_t(v >> 8));
    if (pad < 1) out.push_back(std::uint8_t(v));
  }
  return out;
}

void append_int(std::string& out, std::int64_t value) {
  // The longest 64-bit integer text is 20 characters, so to_chars cannot run out of room and ec
  // goes unchecked.
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, end);
}

void append_uint(std::string& out, std::uint64_t value) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, end);
}

void append_float(std::string& out, double value) {
  if (std::isnan(value)) {
    out.append("NaN");
  } else if (std::isinf(value)) {
    out.append(value < 0 ? "-Infinity" : "Infinity");
  } else {
    // The shortest round-trip form of a double takes at most 24 characters, such as
    // -2.2250738585072014e-308.
    char buffer[32];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, end);
  }
}

std::optional<std::int64_t> parse_int(std::string_view text) {
  std::int64_t value = 0;
  const char* begin = text.data();
  // from_chars does not accept a leading plus sign.
  if (!text.empty() && text[0] == '+') ++begin;
  auto [end, ec] = std::from_chars(begin, text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so "12x" reads as 12 with end short of
  // the text; comparing end is what rejects it.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> parse_uint(std::string_view text) {
  std::uint64_t value = 0;
  // For an unsigned type from_chars takes no sign at all, so "+5" and "-5" both fail.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<double> parse_float(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  // The sign is dropped for NaN, while the infinities below keep theirs.
  if (equals_ignore_case(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  if (equals_ignore_case(body, "infinity") || equals_ignore_case(body, "inf")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  // The sign is already gone, so this refuses a second one, as in "--5". It also refuses the
  // leading spaces strtod would skip.
  if (body.empty() || !((body[0] >= '0' && body[0] <= '9') || body[0] == '.')) return std::nullopt;
  double value = 0;
#if defined(__cpp_lib_to_chars)
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  // Out of range: from_chars leaves the value alone; the text still names a number.
  if (ec == std::errc::result_out_of_range) return std::nullopt;
  if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
#else
  // strtod also reads hexadecimal floats, which from_chars (general format) does not.
  if (body.find_first_of("xX") != std::string_view::npos) return std::nullopt;
  // Created once, on the first call, and kept for the life of the process. The C locale fixes the
  // decimal point as '.', whatever locale the process has set.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  // strtod_l needs a terminating zero, which a string_view does not promise.
  const std::string copy(body);
  char* end = nullptr;
  errno = 0;
  value = strtod_l(copy.c_str(), &end, c_locale);
  if (errno == ERANGE || end != copy.c_str() + copy.size()) return std::nullopt;
#endif
  return negative ? -value : value;
}

std::optional<bool> parse_bool(std::string_view text) {
  if (equals_ignore_case(text, "true")) return true;
  if (equals_ignore_case(text, "false")) return false;
  return std::nullopt;
}

std::size_t first_invalid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Runs of ASCII are the common case: eight bytes at a time.
    while (i + 8 <= text.size()) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      // A set high bit in one of the eight bytes marks a non-ASCII byte. The test is the same for
      // either byte order, and memcpy allows an unaligned start.
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    // The word loop may have consumed the text exactly, as with 16 ASCII bytes; text[i] would then
    // be out of range.
    if (i >= text.size()) break;
    // Steps singly over ASCII bytes that precede a non-ASCII one in the word, or over a tail
    // shorter than eight bytes.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = utf8_sequence(text, i);
    if (n == 0) return i;
    i += n;
  }
  return std::string_view::npos;
}

}  // namespace tandrel::db::interchange

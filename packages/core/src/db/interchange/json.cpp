/*
 * Turns one JSON text into a tree of JsonValue nodes by recursive descent. A single cursor, i_,
 * runs forward over the text: value() looks at the next character and hands over to the object,
 * array, string or number method, which leaves the cursor just past what it consumed. The first
 * error ends the parse through the TRY macros, with the cursor left at or near the fault, and
 * parse_json passes that position to the caller as a byte offset.
 */
#include "db/interchange/json.h"

namespace tandrel::db::interchange {

// Linear scan in the order members were written. Duplicate names are all kept by the parser, so
// the first one wins here. The pointer refers into values and dies with this object.
const JsonValue* JsonValue::find(std::string_view key) const {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == key) return &values[i];
  }
  return nullptr;
}

namespace {

// Deep enough for our shapes; a hostile line cannot exhaust the stack.
constexpr int kMaxDepth = 64;

// Holds only a view, so the text must outlive the parser. i_ never passes s_.size(), which keeps
// the substr calls from throwing.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Status parse_document(JsonValue& out) {
    skip_space();
    TRY_STATUS(value(out, 0));
    skip_space();
    // Also catches leftovers that the value methods do not consume, such as the 1 in "01" or the x
    // in "truex".
    if (i_ != s_.size()) return fail("unexpected text after the JSON value");
    return ok_status();
  }
  std::size_t position() const { return i_; }

 private:
  Status fail(const char* what) { return GraphError::invalid_argument(what); }
  void skip_space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' || s_[i_] == '\n')) ++i_;
  }
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  Status value(JsonValue& out, int depth) {
    // The top value has depth 0, so 65 nested arrays pass and the 66th fails.
    if (depth > kMaxDepth) return fail("JSON nested too deeply");
    // Byte offset of the value's first character, after any whitespace.
    out.offset = i_;
    if (i_ >= s_.size()) return fail("unexpected end of line");
    char c = s_[i_];
    if (c == '{') return object(out, depth);
    if (c == '[') return array(out, depth);
    if (c == '"') {
      out.kind = JsonValue::Kind::String;
      return string(out.text);
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number(out);
    if (literal("true")) {
      out.kind = JsonValue::Kind::Bool;
      out.boolean = true;
      return ok_status();
    }
    if (literal("false")) {
      out.kind = JsonValue::Kind::Bool;
      return ok_status();
    }
    if (literal("null")) {
      out.kind = JsonValue::Kind::Null;
      return ok_status();
    }
    return fail("unexpected character");
  }

  Status object(JsonValue& out, int depth) {
    out.kind = JsonValue::Kind::Object;
    ++i_;
    skip_space();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return ok_status();
    }
    for (;;) {
      skip_space();
      if (i_ >= s_.size() || s_[i_] != '"') return fail("expected a member name");
      std::string key;
      TRY_STATUS(string(key));
      skip_space();
      // A name must be followed by a colon, with optional whitespace on either side.
      if (i_ >= s_.size() || s_[i_] != ':') return fail("expected ':'");
      ++i_;
      skip_space();
      out.names.push_back(std::move(key));
      // names and values grow together, since find() pairs them by index. The reference to back()
      // stays valid during the recursion because the nested call grows only the child's own
      // vectors.
      out.values.emplace_back();
      TRY_STATUS(value(out.values.back(), depth + 1));
      skip_space();
      if (i_ < s_.size() && s_[i_] == ',') {
        ++i_;
        // After a comma another member is required, so {"a":1,} fails with "expected a member
        // name".
        continue;
      }
      if (i_ < s_.size() && s_[i_] == '}') {
        ++i_;
        return ok_status();
      }
      return fail("expected ',' or '}'");
    }
  }

  Status array(JsonValue& out, int depth) {
    out.kind = JsonValue::Kind::Array;
    ++i_;
    skip_space();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return ok_status();
    }
    for (;;) {
      skip_space();
      out.items.emplace_back();
      // An element is required here, so [1,] fails inside value() at the closing bracket.
      TRY_STATUS(value(out.items.back(), depth + 1));
      skip_space();
      if (i_ < s_.size() && s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (i_ < s_.size() && s_[i_] == ']') {
        ++i_;
        return ok_status();
      }
      return fail("expected ',' or ']'");
    }
  }

  Status number(JsonValue& out) {
    out.kind = JsonValue::Kind::Number;
    std::size_t start = i_;
    if (s_[i_] == '-') ++i_;
    auto digits = [&] {
      std::size_t from = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      return i_ > from;
    };
    // A leading zero stands alone: "0.5" goes on to the fraction, while "01" ends after the 0 and
    // the caller rejects the rest.
    if (i_ < s_.size() && s_[i_] == '0') ++i_;
    else if (!digits()) return fail("invalid number");
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (!digits()) return fail("invalid number");
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digits()) return fail("invalid number");
    }
    // The number stays as written, with no conversion, so long integers lose no digits here.
    out.text.assign(s_.substr(start, i_ - start));
    return ok_status();
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  // Reads four hex digits, moving the cursor only once all are valid; on failure it still points
  // at the first digit.
  Result<std::uint32_t> hex4() {
    if (i_ + 4 > s_.size()) return GraphError::invalid_argument("invalid \\u escape");
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      int d = hex(s_[i_ + k]);
      if (d < 0) return GraphError::invalid_argument("invalid \\u escape");
      v = v * 16 + std::uint32_t(d);
    }
    i_ += 4;
    return v;
  }
  // Encodes one code point as one to four bytes, for example 0xE9 as C3 A9. Surrogates must not
  // get here; string() rejects unpaired ones and joins pairs first.
  static void put_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(char(cp));
    } else if (cp < 0x800) {
      out.push_back(char(0xC0 | (cp >> 6)));
      out.push_back(char(0x80 | (cp & 63)));
    } else if (cp < 0x10000) {
      out.push_back(char(0xE0 | (cp >> 12)));
      out.push_back(char(0x80 | ((cp >> 6) & 63)));
      out.push_back(char(0x80 | (cp & 63)));
    } else {
      out.push_back(char(0xF0 | (cp >> 18)));
      out.push_back(char(0x80 | ((cp >> 12) & 63)));
      out.push_back(char(0x80 | ((cp >> 6) & 63)));
      out.push_back(char(0x80 | (cp & 63)));
    }
  }

  // Expects the cursor on the opening quote and appends the decoded text to out, without clearing
  // it.
  Status string(std::string& out) {
    ++i_;
    for (;;) {
      if (i_ >= s_.size()) return fail("unterminated string");
      char c = s_[i_];
      if (c == '"') {
        ++i_;
        return ok_status();
      }
      // The cast matters where char is signed: UTF-8 bytes from 0x80 up would otherwise be
      // negative and count as control characters.
      if (static_cast<unsigned char>(c) < 0x20) return fail("control character in string");
      if (c != '\\') {
        out.push_back(c);
        ++i_;
        continue;
      }
      ++i_;
      if (i_ >= s_.size()) return fail("unterminated string");
      char e = s_[i_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          // Position of the backslash, as i_ is already past the u; surrogate errors are reported
          // there.
          std::size_t at = i_ - 2;
          TRY_ASSIGN(std::uint32_t cp, hex4());
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (!literal("\\u")) {
              i_ = at;
              return fail("unpaired surrogate in \\u escape");
            }
            TRY_ASSIGN(std::uint32_t low, hex4());
            if (low < 0xDC00 || low > 0xDFFF) {
              i_ = at;
              return fail("unpaired surrogate in \\u escape");
            }
            // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            i_ = at;
            return fail("unpaired surrogate in \\u escape");
          }
          put_utf8(out, cp);
          break;
        }
        default:
          // Steps back so the reported position is the unknown escape character itself.
          --i_;
          return fail("invalid escape in string");
      }
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

// error_offset is written only on failure; a partly built tree is then dropped.
Result<JsonValue> parse_json(std::string_view text, std::size_t& error_offset) {
  Parser parser(text);
  JsonValue value;
  Status status = parser.parse_document(value);
  if (!status) {
    error_offset = parser.position();
    return std::move(status).error();
  }
  return value;
}

}  // namespace tandrel::db::interchange

// The text forms of the interchange files: CSV quoting and records, base64, numbers that read
// back exactly, UTF-8 checking, and where the JSON reader says a line stops being JSON.

#include "db/interchange/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "db/interchange/files.h"
#include "db/interchange/json.h"
#include "support/temp_dir.h"

namespace tandrel::db::interchange {
namespace {

// A comma, a double quote, LF or CR forces quotes, and a quote inside is doubled; surrounding
// spaces alone do not. An empty field is written bare unless quote_if_empty asks for `""`, a
// difference the reader reports back through CsvField::quoted.
TEST(CsvField, QuotesOnlyWhatNeedsIt) {
  struct Case { const char* text; bool quote_if_empty; const char* written; };
  const Case cases[] = {
      {"plain", false, "plain"},     {"a,b", false, "\"a,b\""},        {"say \"hi\"", false, "\"say \"\"hi\"\"\""},
      {"two\nlines", false, "\"two\nlines\""}, {"cr\r", false, "\"cr\r\""}, {"", false, ""},
      {"", true, "\"\""},           {" padded ", false, " padded "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out;
    append_csv_field(out, c.text, c.quote_if_empty);
    EXPECT_EQ(out, c.written);
  }
}

TEST(CsvRecords, ReadQuotedFieldsAcrossLinesWithTheirPositions) {
  testing::TempDir dir;
  std::string file = dir.file("x.csv");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the reader opens it.
  std::ofstream(file) << "a,\"b,\"\"c\"\"\",\r\n\"multi\nline\",\"\",x\nlast";
  auto reader = TextReader::open(file);
  ASSERT_TRUE(reader);
  std::vector<CsvField> fields;
  std::size_t count = 0;
  struct Want { std::vector<std::string> texts; std::vector<bool> quoted; std::vector<std::uint64_t> lines, columns; };
  const Want wants[] = {
      {{"a", "b,\"c\"", ""}, {false, true, false}, {1, 1, 1}, {1, 3, 13}},
      {{"multi\nline", "", "x"}, {true, true, false}, {2, 3, 3}, {1, 7, 10}},
      {{"last"}, {false}, {4}, {1}},
  };
  for (const Want& want : wants) {
    auto more = reader->next_record(fields, count);
    ASSERT_TRUE(more && *more);
    // Fatal on purpose: the loop below indexes both fields and the expected vectors up to count.
    ASSERT_EQ(count, want.texts.size());
    for (std::size_t i = 0; i < count; ++i) {
      SCOPED_TRACE(want.texts[i]);
      EXPECT_EQ(fields[i].text, want.texts[i]);
      EXPECT_EQ(fields[i].quoted, want.quoted[i]);
      EXPECT_EQ(fields[i].line, want.lines[i]);
      EXPECT_EQ(fields[i].column, want.columns[i]);
    }
  }
  // The end of the input is a successful result holding false, distinct from the failed result
  // that broken quoting gives.
  auto end = reader->next_record(fields, count);
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

// Plain lines (whole in the buffer, no quote, no CR) are split in one pass; a line with a quote
// or a CR anywhere, or the last one without a line break, is read byte by byte. Both give the
// same fields and columns.
TEST(CsvRecords, SplitPlainLinesAsEveryOtherLine) {
  struct Want { std::vector<std::string> texts; std::vector<std::uint64_t> columns; };
  // An empty line is a record of one empty field, not skipped. A quote that does not open its
  // field is plain text, and so is a CR without an LF after it: `x\ry` stays one field of three
  // bytes, which puts z at column 5.
  const Want wants[] = {
      {{"12", "345", "", "KNOWS"}, {1, 4, 8, 9}},
      {{""}, {1}},
      {{"a\"b", "c"}, {1, 5}},
      {{"", ""}, {1, 2}},
      {{"x\ry", "z"}, {1, 5}},
      {{"tail", "end"}, {1, 6}},
  };
  testing::TempDir dir;
  std::ofstream(dir.file("x.csv")) << "12,345,,KNOWS\n\na\"b,c\n,\nx\ry,z\ntail,end";
  auto reader = TextReader::open(dir.file("x.csv"));
  ASSERT_TRUE(reader);
  std::vector<CsvField> fields;
  std::size_t count = 0;
  // No field here spans lines, so the record's number is also its line number.
  std::uint64_t line = 0;
  for (const Want& want : wants) {
    auto more = reader->next_record(fields, count);
    ASSERT_TRUE(more && *more);
    ++line;
    ASSERT_EQ(count, want.texts.size());
    for (std::size_t i = 0; i < count; ++i) {
      SCOPED_TRACE(want.texts[i]);
      EXPECT_EQ(fields[i].text, want.texts[i]);
      EXPECT_FALSE(fields[i].quoted);
      EXPECT_EQ(fields[i].line, line);
      EXPECT_EQ(fields[i].column, want.columns[i]);
    }
  }
  auto end = reader->next_record(fields, count);
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

TEST(CsvRecords, RefuseBrokenQuoting) {
  struct Case { const char* text; const char* message; std::uint64_t line, column; };
  const Case cases[] = {
      {"a,\"open\nstill open", "unterminated quoted field", 1, 3},
      {"\"closed\"x,b", "text after a closing quote", 1, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    testing::TempDir dir;
    std::ofstream(dir.file("x.csv")) << c.text;
    auto reader = TextReader::open(dir.file("x.csv"));
    ASSERT_TRUE(reader);
    std::vector<CsvField> fields;
    std::size_t count = 0;
    auto more = reader->next_record(fields, count);
    ASSERT_FALSE(more);
    EXPECT_EQ(more.error().detail(), c.message);
    EXPECT_EQ(reader->line_number(), c.line);
    EXPECT_EQ(reader->error_column(), c.column);
  }
}

TEST(Base64, RoundTripsAndRefusesWhatIsNotBase64) {
  // The cases cover both lengths of padding and the last two symbols of the alphabet: 251, 255,
  // 191 splits into the six-bit values 62, 63, 62, 63, hence `+/+/`.
  const std::pair<Bytes, const char*> cases[] = {
      {{}, ""}, {{0}, "AA=="}, {{0, 255}, "AP8="}, {{1, 2, 3}, "AQID"}, {{251, 255, 191, 0}, "+/+/AA=="},
  };
  for (const auto& [bytes, text] : cases) {
    std::string out;
    append_base64(out, bytes);
    EXPECT_EQ(out, text);
    EXPECT_EQ(decode_base64(text), bytes);
  }
  // Refused are lengths that are no multiple of four, a lone symbol before padding (six bits
  // cannot fill a byte), a character outside the alphabet, and padding at the front.
  for (const char* bad : {"A", "AA=", "A===", "AA*A", "=AAA"}) EXPECT_FALSE(decode_base64(bad)) << bad;
}

TEST(Numbers, FloatsReadBackAsTheSameDouble) {
  const double values[] = {0.0, -0.0, 0.1, -2.5, 1e-300, 5e-324, 1.7976931348623157e308, 1e21, 123456789.125,
                           std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
  for (double v : values) {
    std::string text;
    append_float(text, v);
    auto back = parse_float(text);
    ASSERT_TRUE(back) << text;
    // Compares bytes because -0.0 == 0.0 would hide a lost sign.
    EXPECT_EQ(std::memcmp(&*back, &v, sizeof v), 0) << text;
  }
  std::string nan;
  append_float(nan, std::nan(""));
  EXPECT_EQ(nan, "NaN");
  // NaN equals nothing, itself included, so it is tested apart from the values above.
  EXPECT_TRUE(std::isnan(*parse_float("nan")));
  // An overflowing number such as 1e999 is refused rather than read as infinity, though a written
  // infinity does read back.
  for (const char* bad : {"", "-", "1.5x", "0x10", "e5", "1e999", " 1"}) EXPECT_FALSE(parse_float(bad)) << bad;
}

TEST(Numbers, IntegersAreExactOrRefused) {
  EXPECT_EQ(parse_int("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(parse_int("+42"), 42);
  // 9223372036854775808 is one past the largest int64 and must fail, not wrap or clamp. 1.0 is
  // refused even though its value is whole.
  for (const char* bad : {"", "9223372036854775808", "1.0", "12a", "--1", "+"}) EXPECT_FALSE(parse_int(bad)) << bad;
  EXPECT_EQ(parse_bool("TRUE"), true);
  EXPECT_FALSE(parse_bool("yes"));
}

TEST(Utf8, FindsTheFirstInvalidByte) {
  // The expected offset is where the bad sequence starts, not the byte that breaks it: for the
  // surrogate it is 1, the 0xED, although only the following 0xA0 rules it out.
  const std::pair<std::string, std::size_t> cases[] = {
      {"plain", std::string::npos},
      {"\xC3\xA9t\xC3\xA9", std::string::npos},
      {"\xF0\x9F\x98\x80", std::string::npos},
      {"ab\xFF", 2},
      {"\xC0\xAF", 0},          // overlong
      {"x\xED\xA0\x80", 1},     // surrogate
      {"\xE2\x82", 0},          // cut short
      {"\xF4\x90\x80\x80", 0},  // past U+10FFFF
  };
  for (const auto& [text, at] : cases) EXPECT_EQ(first_invalid_utf8(text), at) << text;
}

TEST(Json, ReadsValuesAndSaysWhereALineStopsBeingJson) {
  std::size_t offset = 0;
  auto value = parse_json(R"( {"a":[1,-2.5e3,"\u00e9\ud83d\ude00"],"b":null,"c":true} )", offset);
  ASSERT_TRUE(value);
  // Numbers keep their source spelling, so the reader itself loses no precision.
  EXPECT_EQ(value->find("a")->items[1].text, "-2.5e3");
  // The two surrogate escapes join into one code point, written as four UTF-8 bytes.
  EXPECT_EQ(value->find("a")->items[2].text, "\xC3\xA9\xF0\x9F\x98\x80");
  // Offsets count from 0 at the start of the input, leading space included, and a string's offset
  // is that of its opening quote.
  EXPECT_EQ(value->find("a")->items[2].offset, 16u);
  struct Bad { const char* text; std::size_t offset; const char* message; };
  // Where the offset points depends on the error. Input that ends early gives its length, so the
  // unterminated string is at 7, not at its quote. A bad escape gives the character after the
  // backslash, an unpaired surrogate the backslash itself. In `01` the number ends after the zero,
  // so the 1 at offset 6 is what is unexpected.
  const Bad bad[] = {
      {R"({"a":1)", 6, "expected ',' or '}'"},   {R"({"a":01})", 6, "expected ',' or '}'"},
      {R"({"a":"x)", 7, "unterminated string"},  {R"({"a":"\x"})", 7, "invalid escape in string"},
      {R"({"a":"\ud800"})", 6, "unpaired surrogate in \\u escape"}, {R"({"a":tru})", 5, "unexpected character"},
      {R"({} x)", 3, "unexpected text after the JSON value"}, {"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[", 65, "JSON nested too deeply"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.text);
    auto parsed = parse_json(b.text, offset);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().detail(), b.message);
    EXPECT_EQ(offset, b.offset);
  }
}

}  // namespace
}  // namespace tandrel::db::interchange

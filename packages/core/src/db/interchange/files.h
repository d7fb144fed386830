#pragma once
// Buffered sequential files for the interchange formats: a writer that keeps at most one
// buffer of text before it reaches the file, and a reader that hands out one line or one CSV
// record at a time with the line and column where each field starts.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace tandrel::db::interchange {

class TextWriter {
 public:
  // Creates or truncates `path`.
  static Result<TextWriter> create(const std::string& path);
  TextWriter() = default;
  ~TextWriter();
  TextWriter(TextWriter&& other) noexcept;
  TextWriter& operator=(TextWriter&& other) noexcept;
  TextWriter(const TextWriter&) = delete;
  TextWriter& operator=(const TextWriter&) = delete;

  // The text to append to; written out once it passes the buffer size.
  std::string& buffer() { return buffer_; }
  Status maybe_flush() { return buffer_.size() >= kFlushAt ? flush() : ok_status(); }
  // Writes what is buffered, forces it to stable storage and closes the file.
  Status finish();

 private:
  static constexpr std::size_t kFlushAt = 1 << 20;
  Status flush();
  int fd_ = -1;
  std::string path_;
  std::string buffer_;
};

// A field of a CSV record with where it starts (1-based line and byte column).
struct CsvField {
  std::string text;
  bool quoted = false;
  std::uint64_t line = 0;
  std::uint64_t column = 0;
};

class TextReader {
 public:
  static Result<TextReader> open(const std::string& path);
  TextReader() = default;
  ~TextReader();
  TextReader(TextReader&& other) noexcept;
  TextReader& operator=(TextReader&& other) noexcept;
  TextReader(const TextReader&) = delete;
  TextReader& operator=(const TextReader&) = delete;

  // The next line without its line break (a CR before the LF is dropped too); false at the end.
  // `line_number` is then the line's number.
  Result<bool> next_line(std::string& line);
  // The next RFC 4180 record into `fields` (reusing their storage); false at the end. A quoted
  // field may span lines. Fails with the position of a quote that is never closed or of text
  // after a closing quote; `error_column` and `line_number` then say where.
  Result<bool> next_record(std::vector<CsvField>& fields, std::size_t& count);
  std::uint64_t line_number() const { return line_; }
  std::uint64_t error_column() const { return error_column_; }
  // Bytes consumed so far and the file's size, for progress.
  std::uint64_t position() const { return consumed_ + pos_; }
  std::uint64_t size() const { return size_; }

 private:
  // -1 at the end of the file.
  int peek();
  int get() {
    if (pos_ == end_ && !refill()) return -1;
    return static_cast<unsigned char>(buffer_[pos_++]);
  }
  bool refill();

  int fd_ = -1;
  std::vector<char> buffer_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  std::uint64_t consumed_ = 0;
  std::uint64_t size_ = 0;
  std::uint64_t line_ = 0;
  std::uint64_t error_column_ = 0;
  bool failed_ = false;
  int error_ = 0;
};

}  // namespace tandrel::db::interchange

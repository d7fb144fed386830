/*
 * Reads and writes interchange files through raw POSIX descriptors and 1 MiB buffers. On the
 * writing side, callers append to a string that is flushed past a threshold, and finish() must be
 * called for the last text to reach the file. On the reading side, lines and CSV records are taken
 * from a window that refill() replaces once it is used up. A read error is remembered and reported
 * by the call that met it, because the byte-level calls can return only -1.
 */
#include "db/interchange/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tandrel::db::interchange {

Result<TextWriter> TextWriter::create(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return GraphError::io_from_errno(errno);
  TextWriter writer;
  writer.fd_ = fd;
  writer.path_ = path;
  // The 64 KiB beyond the flush threshold leave room for the append that crosses it, so the string
  // seldom has to grow.
  writer.buffer_.reserve(kFlushAt + (64 << 10));
  return writer;
}

// Closes without writing: text still in the buffer is lost unless finish() ran.
TextWriter::~TextWriter() {
  if (fd_ >= 0) ::close(fd_);
}

// The source's descriptor becomes -1, so only one of the two objects closes it.
TextWriter::TextWriter(TextWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), buffer_(std::move(other.buffer_)) {}

TextWriter& TextWriter::operator=(TextWriter&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

Status TextWriter::flush() {
  std::size_t done = 0;
  while (done < buffer_.size()) {
    // write may take only part of the data, so the loop goes on from `done`; a call interrupted by
    // a signal is repeated.
    ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return GraphError::io_from_errno(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  buffer_.clear();
  return ok_status();
}

Status TextWriter::finish() {
  TRY_STATUS(flush());
  if (::fsync(fd_) != 0) return GraphError::io_from_errno(errno);
  // The descriptor is given up before close is called, so the destructor doesn't close it a second
  // time when close reports an error.
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return GraphError::io_from_errno(errno);
  return ok_status();
}

Result<TextReader> TextReader::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return GraphError::io_from_errno(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // errno is saved first because close may change it.
    int e = errno;
    ::close(fd);
    return GraphError::io_from_errno(e);
  }
  // Opening a directory for reading succeeds on POSIX systems, so it is refused here and not at
  // the first read.
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return GraphError::io_from_errno(EISDIR);
  }
  TextReader reader;
  reader.fd_ = fd;
  reader.size_ = static_cast<std::uint64_t>(st.st_size);
  reader.buffer_.resize(1 << 20);
  return reader;
}

TextReader::~TextReader() {
  if (fd_ >= 0) ::close(fd_);
}

TextReader::TextReader(TextReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)),
      pos_(other.pos_),
      end_(other.end_),
      consumed_(other.consumed_),
      size_(other.size_),
      line_(other.line_) {}

TextReader& TextReader::operator=(TextReader&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
    pos_ = other.pos_;
    end_ = other.end_;
    consumed_ = other.consumed_;
    size_ = other.size_;
    line_ = other.line_;
  }
  return *this;
}

// Replaces the whole window, so it may be called only when pos_ has reached end_. The old window's
// length goes into consumed_ first, which keeps position() right.
bool TextReader::refill() {
  if (failed_) return false;
  consumed_ += end_;
  pos_ = 0;
  end_ = 0;
  for (;;) {
    ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed_ = true;
      error_ = errno;
      return false;
    }
    end_ = static_cast<std::size_t>(n);
    return n > 0;
  }
}

int TextReader::peek() {
  if (pos_ == end_ && !refill()) return -1;
  // The cast keeps byte 0xFF at 255, apart from the -1 that means the end.
  return static_cast<unsigned char>(buffer_[pos_]);
}

Result<bool> TextReader::next_line(std::string& line) {
  line.clear();
  if (peek() < 0) {
    if (failed_) return GraphError::io_from_errno(error_);
    return false;
  }
  ++line_;
  for (;;) {
    if (pos_ == end_ && !refill()) break;
    const char* start = buffer_.data() + pos_;
    const void* nl = std::memchr(start, '\n', end_ - pos_);
    if (nl != nullptr) {
      std::size_t n = static_cast<const char*>(nl) - start;
      line.append(start, n);
      pos_ += n + 1;
      break;
    }
    // No line break in this window: the part is kept and the next window continues it, so a line
    // may be longer than the buffer. A last line without a break is returned too.
    line.append(start, end_ - pos_);
    pos_ = end_;
  }
  if (failed_) return GraphError::io_from_errno(error_);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

Result<bool> TextReader::next_record(std::vector<CsvField>& fields, std::size_t& count) {
  count = 0;
  int c = peek();
  if (c < 0) {
    if (failed_) return GraphError::io_from_errno(error_);
    return false;
  }
  ++line_;
  std::uint64_t column = 1;
  // Entries beyond `count` are leftovers of longer records. Adding an entry may move the vector,
  // so callers use the reference returned last.
  auto next_field = [&]() -> CsvField& {
    if (count == fields.size()) fields.emplace_back();
    CsvField& f = fields[count++];
    f.text.clear();
    f.quoted = false;
    f.line = line_;
    f.column = column;
    return f;
  };
  // Nearly every line is whole in the buffer and holds no quote and no CR: it is split at its
  // commas in one pass. Any other line takes the byte-by-byte path below from its start.
  if (const char* start = buffer_.data() + pos_, *nl = static_cast<const char*>(std::memchr(start, '\n', end_ - pos_));
      nl != nullptr) {
    const char* field_start = start;
    bool plain = true;
    for (const char* q = start;; ++q) {
      if (q == nl || *q == ',') {
        // In `ab,c` the second field begins at offset 3, so its column is 4.
        column = std::uint64_t(field_start - start) + 1;
        next_field().text.assign(field_start, q);
        if (q == nl) break;
        field_start = q + 1;
      } else if (*q == '"' || *q == '\r') {
        plain = false;
        break;
      }
    }
    if (plain) {
      pos_ += std::size_t(nl - start) + 1;
      return true;
    }
    // pos_ hasn't moved yet, so dropping the fields split so far is enough to start the record
    // again.
    count = 0;
    column = 1;
  }
  CsvField* field = &next_field();
  for (;;) {
    c = get();
    if (c < 0 || c == '\n') break;
    ++column;
    // Only a CR right before an LF is dropped; any other CR outside quotes is data.
    if (c == '\r' && peek() == '\n') continue;
    if (c == ',') {
      field = &next_field();
      continue;
    }
    // A quote opens a quoted field only at its start; in `a"b` it is an ordinary character.
    if (c == '"' && field->text.empty() && !field->quoted) {
      field->quoted = true;
      for (;;) {
        c = get();
        if (c < 0) {
          // Reports the opening of the field, since the end of the file says little about where
          // the quote is missing.
          error_column_ = field->column;
          line_ = field->line;
          return GraphError::invalid_argument("unterminated quoted field");
        }
        ++column;
        if (c == '\n') {
          ++line_;
          column = 1;
        }
        // Two quotes stand for one, so `"a""b"` yields a"b; a single one closes the field.
        if (c == '"') {
          if (peek() == '"') {
            get();
            ++column;
          } else {
            break;
          }
        }
        field->text.push_back(static_cast<char>(c));
      }
      int after = peek();
      if (after >= 0 && after != ',' && after != '\n' && after != '\r') {
        error_column_ = column;
        return GraphError::invalid_argument("text after a closing quote");
      }
      continue;
    }
    field->text.push_back(static_cast<char>(c));
    // The rest of an unquoted field up to the next separator, quote or line end, in one append.
    const char* start = buffer_.data() + pos_;
    const char* stop = start;
    const char* end = buffer_.data() + end_;
    while (stop < end && *stop != ',' && *stop != '\n' && *stop != '\r' && *stop != '"') ++stop;
    field->text.append(start, stop);
    column += static_cast<std::uint64_t>(stop - start);
    pos_ += static_cast<std::size_t>(stop - start);
  }
  if (failed_) return GraphError::io_from_errno(error_);
  return true;
}

}  // namespace tandrel::db::interchange

#pragma once
// The data records of a CSV file, read and checked on a thread of their own a few thousand
// records ahead of the caller, so that reading and inserting overlap. Checked here: the
// record's width against the header's, and that every field is valid UTF-8. Blank lines are
// skipped.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "db/interchange/files.h"
#include "util/result.h"

namespace tandrel::db::interchange {

// Where and why a record is refused (1-based line and byte column).
struct Refusal {
  std::uint64_t line = 0;
  std::uint64_t column = 0;
  std::string reason;
};

class CsvRecordStream {
 public:
  struct Batch {
    std::vector<CsvField> fields;  // records × width, record after record
    std::size_t records = 0;
    // After the records: the first refused one, or a read failure; then the stream ends.
    std::optional<Refusal> refusal;
    std::optional<GraphError> failure;
    bool end = false;
    std::uint64_t position = 0;  // bytes of the file read so far
  };

  // Reads from `reader`, whose header has been read, until the end or the first refusal. The
  // reader is the stream's until it is destroyed.
  static Result<std::unique_ptr<CsvRecordStream>> start(TextReader& reader, std::size_t width);
  ~CsvRecordStream();
  CsvRecordStream(const CsvRecordStream&) = delete;
  CsvRecordStream& operator=(const CsvRecordStream&) = delete;

  // The next batch, valid until the next call. After a batch with `end` set, no more come.
  const Batch& next();
  std::span<const CsvField> record(const Batch& batch, std::size_t i) const {
    return std::span<const CsvField>(batch.fields).subspan(i * width_, width_);
  }

 private:
  static constexpr std::size_t kBatchRecords = 4096;
  CsvRecordStream(TextReader& reader, std::size_t width) : reader_(reader), width_(width) {}
  void run();
  void fill(Batch& batch);

  TextReader& reader_;
  std::size_t width_;
  std::vector<CsvField> record_;
  Batch working_;  // the reading thread's
  Batch ready_;    // handed over, not yet taken
  Batch current_;  // the caller's
  bool has_ready_ = false;
  bool stop_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread thread_;
};

}  // namespace tandrel::db::interchange

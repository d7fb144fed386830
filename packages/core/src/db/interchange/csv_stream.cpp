/*
 * Reads CSV records on a background thread and passes them to the caller in batches through a
 * one-place handover. The thread fills working_ without the lock, swaps it with ready_ once that
 * slot is free, and next() swaps ready_ with current_. The three batches rotate, so their buffers
 * are reused, and only has_ready_, stop_ and ready_ need the mutex. A refusal, a read failure or
 * the end of the file closes the last batch, after which the thread returns.
 */
#include "db/interchange/csv_stream.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "db/interchange/text.h"

namespace tandrel::db::interchange {

Result<std::unique_ptr<CsvRecordStream>> CsvRecordStream::start(TextReader& reader, std::size_t width) {
  std::unique_ptr<CsvRecordStream> stream(new CsvRecordStream(reader, width));
  try {
    stream->thread_ = std::thread([s = stream.get()] { s->run(); });
  } catch (const std::system_error& e) {
    return GraphError::io_other(std::string("could not start the CSV reading thread: ") + e.what());
  }
  return stream;
}

// The thread looks at stop_ only between batches, so this may wait for the batch being filled.
CsvRecordStream::~CsvRecordStream() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// Must not be called again after a batch with `end` set: the thread has returned by then and the
// wait would not finish.
const CsvRecordStream::Batch& CsvRecordStream::next() {
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return has_ready_; });
    std::swap(current_, ready_);
    has_ready_ = false;
  }
  changed_.notify_all();
  return current_;
}

void CsvRecordStream::run() {
  for (;;) {
    fill(working_);
    // Read before the swap, after which working_ holds an older batch.
    bool last = working_.end;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return !has_ready_ || stop_; });
      if (stop_) return;
      std::swap(working_, ready_);
      has_ready_ = true;
    }
    changed_.notify_all();
    if (last) return;
  }
}

void CsvRecordStream::fill(Batch& batch) {
  batch.records = 0;
  batch.refusal.reset();
  batch.failure.reset();
  batch.end = false;
  std::size_t count = 0;
  while (batch.records < kBatchRecords) {
    auto more = reader_.next_record(record_, count);
    if (!more) {
      if (more.error().is(ErrorKind::Io)) batch.failure = std::move(more).error();
      else batch.refusal = Refusal{reader_.line_number(), reader_.error_column(), more.error().detail()};
      batch.end = true;
      break;
    }
    if (!*more) {
      batch.end = true;
      break;
    }
    // A lone empty field without quotes is a blank line; a quoted one is a real record.
    if (count == 1 && record_[0].text.empty() && !record_[0].quoted) continue;
    if (count != width_) {
      // With too few fields this points just past the last one: "abc" at column 5 gives column 8.
      // With too many it points at the last field the header covers.
      const CsvField& f = record_[std::min(count, width_) - 1];
      batch.refusal = Refusal{f.line, f.column + (count < width_ ? f.text.size() : 0),
                              "the row has " + std::to_string(count) + " fields, the header " + std::to_string(width_)};
      batch.end = true;
      break;
    }
    bool refused = false;
    for (std::size_t i = 0; i < count && !refused; ++i) {
      if (std::size_t bad = first_invalid_utf8(record_[i].text); bad != std::string_view::npos) {
        batch.refusal = Refusal{record_[i].line, record_[i].column + bad + (record_[i].quoted ? 1 : 0), "invalid UTF-8"};
        refused = true;
      }
    }
    if (refused) {
      batch.end = true;
      break;
    }
    // With a width of 3, record 2 fills fields 6 to 8. The vector only grows, so entries past
    // records × width may be left from earlier batches.
    std::size_t base = batch.records * width_;
    if (batch.fields.size() < base + width_) batch.fields.resize(base + width_);
    // Swapped, not copied: both sides keep their string buffers for the next records.
    for (std::size_t i = 0; i < width_; ++i) {
      CsvField& to = batch.fields[base + i];
      std::swap(to.text, record_[i].text);
      to.quoted = record_[i].quoted;
      to.line = record_[i].line;
      to.column = record_[i].column;
    }
    ++batch.records;
  }
  batch.position = reader_.position();
}

}  // namespace tandrel::db::interchange

#pragma once
// Paces the progress reports of a long export or import: one every step of the work, never one
// claiming the whole before the work is done, and exactly one with done equal to total, at the end.

#include <algorithm>
#include <cstdint>

#include "db/interchange/exporter.h"

namespace tandrel::db::interchange {

class ProgressPacer {
 public:
  // A step is a hundredth of the total, held within [min_step, max_step].
  ProgressPacer(const Progress& progress, std::uint64_t total, std::uint64_t min_step, std::uint64_t max_step)
      : progress_(progress), total_(total), step_(std::clamp<std::uint64_t>(total / 100, min_step, max_step)),
        next_(step_) {}

  // The work has reached `done` of the total.
  Status at(std::uint64_t done) {
    if (!progress_ || done < next_ || done >= total_) return ok_status();
    next_ = done + step_;
    return progress_(done, total_);
  }
  // One more unit of the work is done.
  Status tick() { return at(++done_); }
  Status finish() { return progress_ ? progress_(total_, total_) : ok_status(); }

 private:
  const Progress& progress_;
  std::uint64_t total_;
  std::uint64_t step_;
  std::uint64_t next_;
  std::uint64_t done_ = 0;
};

}  // namespace tandrel::db::interchange

/*
 * Hands log events to one process-wide sink that can be swapped at run time. An emitted event is
 * dropped early when no sink is installed; otherwise it is built and written on the calling
 * thread. The scoped capture swaps in a sink that stores events and later puts the former one
 * back, so nested captures must end in reverse order.
 */
#include "util/log.h"

namespace tandrel::log {

namespace {

struct SinkSlot {
  std::mutex mutex;
  std::shared_ptr<Sink> sink;
  std::atomic<bool> installed{false};
};

SinkSlot& slot() {
  static SinkSlot s;
  return s;
}

}  // namespace

const FieldValue* Event::field(std::string_view name) const {
  // With duplicate names the first field wins.
  for (const auto& f : fields)
    if (f.name == name) return &f.value;
  return nullptr;
}

std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink) {
  auto& s = slot();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto previous = std::move(s.sink);
  s.sink = std::move(sink);
  s.installed.store(s.sink != nullptr, std::memory_order_release);
  return previous;
}

bool enabled() { return slot().installed.load(std::memory_order_acquire); }

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  if (!enabled()) return;
  std::shared_ptr<Sink> sink;
  {
    auto& s = slot();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The shared copy keeps the sink alive if another thread replaces it, and writing outside the
    // lock lets a sink log or swap sinks itself. Writes may therefore overlap, so a sink does its
    // own locking.
    sink = s.sink;
  }
  if (!sink) return;
  sink->write(Event{level, std::string(target), std::string(message), std::vector<Field>(fields)});
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?";
}

void CapturingSink::write(const Event& event) {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back(event);
}

std::vector<Event> CapturingSink::events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns a copy, which later writes cannot invalidate.
  return events_;
}

std::vector<Event> CapturingSink::find(std::string_view message) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Event> out;
  for (const auto& e : events_)
    if (e.message == message) out.push_back(e);
  return out;
}

void CapturingSink::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.clear();
}

ScopedCapture::ScopedCapture() : sink_(std::make_shared<CapturingSink>()) { previous_ = set_sink(sink_); }
ScopedCapture::~ScopedCapture() { set_sink(std::move(previous_)); }

}  // namespace tandrel::log

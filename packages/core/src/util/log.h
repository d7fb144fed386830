#pragma once
// Structured logging facade: level, target, message and named fields. With no sink installed
// (the default) events are discarded; the host or a test installs one.

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace tandrel::log {

enum class Level : std::uint8_t { Error, Warn, Info, Debug, Trace };

inline constexpr std::string_view kTargetError = "tandrel::error";
inline constexpr std::string_view kTargetPager = "tandrel::pager";
inline constexpr std::string_view kTargetGraphDb = "tandrel::db::core::graphdb";
inline constexpr std::string_view kTargetIndex = "tandrel::db::core::index";
inline constexpr std::string_view kTargetPropertyIndexPersistence =
    "tandrel::db::core::property_index_persistence";
inline constexpr std::string_view kTargetTransactionSupport = "tandrel::db::core::transaction_support";

using FieldValue = std::variant<std::uint64_t, std::int64_t, double, bool, std::string>;

template <class V>
FieldValue to_field_value(V v) {
  if constexpr (std::is_same_v<V, bool>) return FieldValue(v);
  else if constexpr (std::is_integral_v<V> && std::is_unsigned_v<V>) return FieldValue(std::uint64_t(v));
  else if constexpr (std::is_integral_v<V>) return FieldValue(std::int64_t(v));
  else if constexpr (std::is_floating_point_v<V>) return FieldValue(double(v));
  else return FieldValue(std::string(v));
}

struct Field {
  template <class V>
  Field(std::string n, V v) : name(std::move(n)), value(to_field_value(v)) {}
  std::string name;
  FieldValue value;
};

struct Event {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;

  // The field's value, or nullptr when the event has no such field.
  const FieldValue* field(std::string_view name) const;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Event& event) = 0;
};

// Installs the process-wide sink; nullptr restores the discarding default. Returns the previous one.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink);

// True when a sink is installed, so callers can skip building costly fields.
bool enabled();

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

std::string_view level_name(Level level);

// Keeps every event in memory; for tests.
class CapturingSink : public Sink {
 public:
  void write(const Event& event) override;
  std::vector<Event> events() const;
  // Events whose message equals `message`.
  std::vector<Event> find(std::string_view message) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

// Installs a CapturingSink for the lifetime of the object and restores the previous sink after.
class ScopedCapture {
 public:
  ScopedCapture();
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  CapturingSink& sink() { return *sink_; }

 private:
  std::shared_ptr<CapturingSink> sink_;
  std::shared_ptr<Sink> previous_;
};

}  // namespace tandrel::log

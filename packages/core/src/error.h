#pragma once
// The engine's single error type and the lock helper of the commit path.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tandrel {

enum class ErrorKind : std::uint8_t {
  Io = 0,
  Serialization = 1,
  Corruption = 2,
  NotFound = 3,
  InvalidArgument = 4,
  UnsupportedFeature = 5,
};

// An operating-system I/O failure, kept as the OS reported it.
struct IoError {
  std::string kind;              // short name of the failure class, e.g. "NotFound", "Other"
  std::optional<int> os_code;    // errno, when the OS gave one
  std::string description;       // the failure's own description
};

// One pointer wide: every engine call returns a Result that may hold one, and a failure is rare,
// so its details live on the heap and a success moves and checks a single word.
class GraphError {
 public:
  // An OS error from errno, as a file operation reports it.
  static GraphError io_from_errno(int os_code);
  // An I/O failure with no OS code (short write, injected fault).
  static GraphError io_other(std::string description);
  static GraphError serialization(std::string text);
  static GraphError corruption(std::string text);
  // `what` is a constant naming the missing thing: "node", "edge", ...
  static GraphError not_found(const char* what);
  static GraphError invalid_argument(std::string text);
  static GraphError unsupported(const char* what);

  GraphError(const GraphError& other) : state_(std::make_unique<State>(other.state())) {}
  GraphError& operator=(const GraphError& other) {
    if (this != &other) state_ = std::make_unique<State>(other.state());
    return *this;
  }
  GraphError(GraphError&&) noexcept = default;
  GraphError& operator=(GraphError&&) noexcept = default;
  ~GraphError() = default;

  ErrorKind kind() const { return state().kind; }
  bool is(ErrorKind k) const { return state().kind == k; }
  // The payload text (for Io the description).
  const std::string& detail() const { return state().text; }
  const IoError* io() const { return state().io ? &*state().io : nullptr; }

  // "corruption detected: x", "node not found", ...
  std::string display() const;
  // Variant name with the payload in parentheses: Corruption("bad page").
  std::string debug() const;

  friend bool operator==(const GraphError& a, const GraphError& b) {
    return a.kind() == b.kind() && a.detail() == b.detail();
  }

 private:
  struct State {
    ErrorKind kind;
    std::string text;
    std::optional<IoError> io;
  };
  GraphError(ErrorKind kind, std::string text) : state_(std::make_unique<State>(State{kind, std::move(text), {}})) {}
  // A moved-from error reads as an empty one instead of faulting.
  const State& state() const;

  std::unique_ptr<State> state_;
};

std::string_view error_kind_name(ErrorKind kind);

}  // namespace tandrel

/*
 * Builds GraphError values and turns them into text. Each factory fills a State with a kind and a
 * detail string, and the two I/O factories add an IoError record. display gives a readable
 * sentence, debug the variant name with its payload, and both read through state(), so they also
 * work on a moved-from error.
 */
#include "error.h"

#include <cerrno>
#include <cstring>

#include "util/log.h"

namespace tandrel {

namespace {

const char* io_kind_for(int code) {
  switch (code) {
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case EEXIST: return "AlreadyExists";
    case EINTR: return "Interrupted";
    case EINVAL: return "InvalidInput";
    case ENOSPC: return "StorageFull";
    case EWOULDBLOCK: return "WouldBlock";
    default: return "Other";
  }
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Only quotes and backslashes are escaped; other characters, line breaks included, pass
    // unchanged.
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

GraphError GraphError::io_from_errno(int os_code) {
  // Copied into a string at once, because strerror may return a buffer that a later call
  // overwrites.
  std::string description = std::strerror(os_code);
  description += " (os error " + std::to_string(os_code) + ")";
  GraphError e(ErrorKind::Io, description);
  // The record's description leaves out the "(os error N)" suffix, as the code has its own field
  // here.
  e.state_->io = IoError{io_kind_for(os_code), os_code, std::strerror(os_code)};
  return e;
}

GraphError GraphError::io_other(std::string description) {
  GraphError e(ErrorKind::Io, description);
  // The constructor above took a copy of description, so the original can be moved now.
  e.state_->io = IoError{"Other", std::nullopt, std::move(description)};
  return e;
}

GraphError GraphError::serialization(std::string text) { return {ErrorKind::Serialization, std::move(text)}; }
GraphError GraphError::corruption(std::string text) { return {ErrorKind::Corruption, std::move(text)}; }
GraphError GraphError::not_found(const char* what) { return {ErrorKind::NotFound, what}; }
GraphError GraphError::invalid_argument(std::string text) { return {ErrorKind::InvalidArgument, std::move(text)}; }
GraphError GraphError::unsupported(const char* what) { return {ErrorKind::UnsupportedFeature, what}; }

std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Io: return "Io";
    case ErrorKind::Serialization: return "Serialization";
    case ErrorKind::Corruption: return "Corruption";
    case ErrorKind::NotFound: return "NotFound";
    case ErrorKind::InvalidArgument: return "InvalidArgument";
    case ErrorKind::UnsupportedFeature: return "UnsupportedFeature";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "Unknown";
}

const GraphError::State& GraphError::state() const {
  // Static, so the references that detail() and io() hand out stay valid after the call.
  static const State kEmpty{ErrorKind::Io, {}, {}};
  return state_ ? *state_ : kEmpty;
}

std::string GraphError::display() const {
  const std::string& text = detail();
  switch (kind()) {
    case ErrorKind::Io: return "I/O error: " + text;
    case ErrorKind::Serialization: return "serialization error: " + text;
    case ErrorKind::Corruption: return "corruption detected: " + text;
    // Here the payload comes first: "containing file" reads as "containing file not found".
    case ErrorKind::NotFound: return text + " not found";
    case ErrorKind::InvalidArgument: return "invalid argument: " + text;
    case ErrorKind::UnsupportedFeature: return "unsupported feature: " + text;
  }
  return text;
}

std::string GraphError::debug() const {
  const IoError* io_error = io();
  std::string payload;
  // A moved-from error has kind Io but no IoError record, so it takes the other branch and prints
  // Io("").
  if (kind() == ErrorKind::Io && io_error) {
    payload = "kind: " + io_error->kind;
    if (io_error->os_code) payload += ", code: " + std::to_string(*io_error->os_code);
    payload += ", message: " + quoted(io_error->description);
  } else {
    payload = quoted(detail());
  }
  return std::string(error_kind_name(kind())) + "(" + payload + ")";
}

}  // namespace tandrel

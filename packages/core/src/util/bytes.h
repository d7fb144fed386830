#pragma once
// Little-endian access to on-disk fields, in one place. Writers take the buffer and an offset;
// the reader checks every length against what remains and never reads past its span.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tandrel {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;
using MutableByteSpan = std::span<std::uint8_t>;

// Fixed-offset access; the caller has checked that [offset, offset + width) lies in `data`.
inline std::uint16_t get_u16(ByteSpan data, std::size_t offset) {
  return std::uint16_t(data[offset] | (std::uint16_t(data[offset + 1]) << 8));
}
inline std::uint32_t get_u32(ByteSpan data, std::size_t offset) {
  return std::uint32_t(data[offset]) | (std::uint32_t(data[offset + 1]) << 8) |
         (std::uint32_t(data[offset + 2]) << 16) | (std::uint32_t(data[offset + 3]) << 24);
}
inline std::uint64_t get_u64(ByteSpan data, std::size_t offset) {
  return std::uint64_t(get_u32(data, offset)) | (std::uint64_t(get_u32(data, offset + 4)) << 32);
}
inline void put_u16(MutableByteSpan out, std::size_t offset, std::uint16_t v) {
  out[offset] = std::uint8_t(v);
  out[offset + 1] = std::uint8_t(v >> 8);
}
inline void put_u32(MutableByteSpan out, std::size_t offset, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[offset + i] = std::uint8_t(v >> (8 * i));
}
inline void put_u64(MutableByteSpan out, std::size_t offset, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[offset + i] = std::uint8_t(v >> (8 * i));
}

// Appending writers for variable-length encodings.
inline void append_u8(Bytes& out, std::uint8_t v) { out.push_back(v); }
// One size change per field: a push_back per byte tests the capacity each time.
inline void append_u16(Bytes& out, std::uint16_t v) {
  const std::size_t at = out.size();
  out.resize(at + 2);
  put_u16(out, at, v);
}
inline void append_u32(Bytes& out, std::uint32_t v) {
  const std::size_t at = out.size();
  out.resize(at + 4);
  put_u32(out, at, v);
}
inline void append_u64(Bytes& out, std::uint64_t v) {
  const std::size_t at = out.size();
  out.resize(at + 8);
  put_u64(out, at, v);
}
inline void append_bytes(Bytes& out, ByteSpan data) { out.insert(out.end(), data.begin(), data.end()); }
inline void append_bytes(Bytes& out, std::string_view text) {
  out.insert(out.end(), reinterpret_cast<const std::uint8_t*>(text.data()),
             reinterpret_cast<const std::uint8_t*>(text.data()) + text.size());
}

inline std::string_view as_text(ByteSpan data) {
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}

inline ByteSpan as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Sequential reader. Each read returns nothing when fewer bytes remain than it needs; the
// decoder maps that to its own error text.
class ByteReader {
 public:
  explicit ByteReader(ByteSpan data) : data_(data) {}

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return data_.size() - pos_; }
  bool at_end() const { return pos_ == data_.size(); }

  std::optional<std::uint8_t> u8() {
    if (remaining() < 1) return std::nullopt;
    return data_[pos_++];
  }
  std::optional<std::uint16_t> u16() { return fixed<std::uint16_t>(2, get_u16); }
  std::optional<std::uint32_t> u32() { return fixed<std::uint32_t>(4, get_u32); }
  std::optional<std::uint64_t> u64() { return fixed<std::uint64_t>(8, get_u64); }
  std::optional<ByteSpan> take(std::size_t n) {
    if (remaining() < n) return std::nullopt;
    ByteSpan out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }

 private:
  template <class T, class F>
  std::optional<T> fixed(std::size_t width, F get) {
    if (remaining() < width) return std::nullopt;
    T v = get(data_, pos_);
    pos_ += width;
    return v;
  }
  ByteSpan data_;
  std::size_t pos_ = 0;
};

// True when `data` is well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool is_valid_utf8(ByteSpan data);

}  // namespace tandrel

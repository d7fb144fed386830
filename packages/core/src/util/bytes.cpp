/*
 * Decodes one sequence at a time: the lead byte gives the length, continuation bytes rebuild the
 * code point, and its range is checked last; empty input passes.
 */
#include "util/bytes.h"

namespace tandrel {

bool is_valid_utf8(ByteSpan data) {
  std::size_t i = 0;
  const std::size_t n = data.size();
  while (i < n) {
    std::uint8_t c = data[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Keeps the loop below from reading past the end on a truncated sequence.
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      std::uint8_t cc = data[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // C1 81 rebuilds to 0x41, which fits in one byte, so it is refused.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace tandrel

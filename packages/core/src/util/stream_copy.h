#pragma once
// Copies a block that will not be read again soon without pulling its destination through the
// processor's caches: a page leaving the cache for the log is read back, if ever, long after
// the cache lines would have been evicted, and on the way it would push out the hot data (the
// page cache's own pages, the indexes) that the next operations need.

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>

#if defined(__x86_64__) && defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tandrel {

inline void copy_streaming(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
#if defined(__x86_64__) && defined(__SSE2__)
  // Stores of 16 aligned bytes bypass the caches; the unaligned head and tail go the usual way.
  const std::size_t head = std::min<std::size_t>(n, (16 - (reinterpret_cast<std::uintptr_t>(dst) & 15)) & 15);
  std::memcpy(dst, src, head);
  std::size_t done = head;
  for (; done + 64 <= n; done += 64) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + done));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + done + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + done + 32));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + done + 48));
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + done), a);
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + done + 16), b);
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + done + 32), c);
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + done + 48), d);
  }
  for (; done + 16 <= n; done += 16) {
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + done),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + done)));
  }
  std::memcpy(dst + done, src + done, n - done);
  // Streaming stores are ordered by nothing else: fence them before anything that follows.
  _mm_sfence();
#else
  std::memcpy(dst, src, n);
#endif
}

}  // namespace tandrel

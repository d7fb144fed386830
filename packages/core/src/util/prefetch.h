#pragma once
// A hint that memory will be read soon. A bulk write touches a dozen unrelated places per
// record; asking for them all up front lets their cache misses overlap instead of queueing.

namespace tandrel {

inline void prefetch(const void* address) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  // As an instruction the compiler must keep: g++ 12 drops __builtin_prefetch when the address
  // comes out of a hash computation, which is where most of these addresses come from.
  // The address goes in a register: a prefetch never faults, even on a null or stale address.
  asm volatile("prefetcht0 (%0)" : : "r"(address));
#else
  __builtin_prefetch(address, 0, 3);
#endif
}

}  // namespace tandrel

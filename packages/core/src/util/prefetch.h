#pragma once
// A hint that memory will be read soon. A bulk write touches a dozen unrelated places per
// record; asking for them all up front lets their cache misses overlap instead of queueing.

namespace tandrel {

inline void prefetch(const void* address) { __builtin_prefetch(address, 0, 3); }

}  // namespace tandrel

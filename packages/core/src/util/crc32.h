#pragma once
// The standard CRC-32 (reflected IEEE 802.3 polynomial, all-ones start, final inversion).

#include <cstdint>
#include <span>

namespace tandrel {

std::uint32_t crc32(std::span<const std::uint8_t> data);

// Continues a running CRC; start with crc32_update(0, ...) for a fresh computation.
std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> data);

// The table-driven computation every processor can run; crc32_update uses carry-less
// multiplication instead where the processor has it. Both give the same values.
std::uint32_t crc32_update_portable(std::uint32_t crc, std::span<const std::uint8_t> data);

}  // namespace tandrel

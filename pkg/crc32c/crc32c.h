#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vt::crc32c {

// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78) as used by Kafka record batches and
// segment files. Extend continues a checksum over more bytes: Extend(Value(a), b) == Value(a+b).
uint32_t Extend(uint32_t crc, const void* data, size_t n);
inline uint32_t Value(const void* data, size_t n) { return Extend(0, data, n); }
inline uint32_t Value(std::string_view s) { return Extend(0, s.data(), s.size()); }

// The portable table-driven form and the SSE4.2 form; Extend picks the fastest available.
uint32_t ExtendPortable(uint32_t crc, const void* data, size_t n);
uint32_t ExtendHardware(uint32_t crc, const void* data, size_t n);
bool HardwareAvailable();

}  // namespace vt::crc32c

/*
 * Reads and writes unsigned integers of a stated byte order, one byte at a time, so the result
 * depends neither on the processor's own order nor on the alignment of the pointer. The caller
 * must supply a buffer of the full width, as no length is checked.
 */
#pragma once
// Fixed-order integers in byte buffers (Art-Net mixes both orders).

#include <cstdint>

namespace corvid {

inline std::uint16_t load_le16(const void* p)
{
    const auto* b = static_cast<const std::uint8_t*>(p);
    return static_cast<std::uint16_t>(b[0] | b[1] << 8);
}

inline std::uint16_t load_be16(const void* p)
{
    const auto* b = static_cast<const std::uint8_t*>(p);
    return static_cast<std::uint16_t>(b[0] << 8 | b[1]);
}

inline std::uint32_t load_le32(const void* p)
{
    const auto* b = static_cast<const std::uint8_t*>(p);
    // Each byte is widened before its shift: as a plain int, a top byte of 0x80 or more would not
    // fit when shifted by 24.
    return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 |
           std::uint32_t(b[3]) << 24;
}

inline std::uint32_t load_be32(const void* p)
{
    const auto* b = static_cast<const std::uint8_t*>(p);
    return std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3];
}

inline void store_le16(void* p, std::uint16_t v)
{
    auto* b = static_cast<std::uint8_t*>(p);
    b[0] = static_cast<std::uint8_t>(v);
    b[1] = static_cast<std::uint8_t>(v >> 8);
}

inline void store_be16(void* p, std::uint16_t v)
{
    auto* b = static_cast<std::uint8_t*>(p);
    b[0] = static_cast<std::uint8_t>(v >> 8);
    b[1] = static_cast<std::uint8_t>(v);
}

inline void store_le64(void* p, std::uint64_t v)
{
    auto* b = static_cast<std::uint8_t*>(p);
    // Lowest byte first: 0x0102 is stored as 02 01 and six zero bytes.
    for (int i = 0; i < 8; ++i)
        b[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

} // namespace corvid

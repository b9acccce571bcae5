#pragma once

// Tar headers for the archive tests, written from the ustar layout: octal
// fields, base-256 for sizes beyond them, the checksum over the header.

#include <algorithm>
#include <cstdint>
#include <string>

namespace tarfix {

inline std::string octal(uint64_t v, std::size_t width) {
    std::string s(width - 1, '0');
    for (std::size_t i = width - 1; i-- > 0 && v; v >>= 3) s[i] = static_cast<char>('0' + (v & 7));
    return s + '\0';
}

// One ustar header; `link` is the link target, `prefix` the ustar name prefix.
inline std::string header(const std::string &name, char type, uint64_t size, const std::string &link = "",
                          const std::string &prefix = "") {
    std::string h(512, '\0');
    h.replace(0, std::min<std::size_t>(name.size(), 100), name.substr(0, 100));
    h.replace(100, 8, octal(type == '5' ? 0755 : 0644, 8));
    h.replace(108, 8, octal(0, 8));
    h.replace(116, 8, octal(0, 8));
    if (size < (1ull << 33)) {
        h.replace(124, 12, octal(size, 12));
    } else { // base-256
        h[124] = static_cast<char>(0x80);
        for (int i = 0; i < 8; ++i) h[135 - i] = static_cast<char>((size >> (8 * i)) & 0xff);
    }
    h.replace(136, 12, octal(0, 12));
    h.replace(148, 8, "        ");
    h[156] = type;
    h.replace(157, std::min<std::size_t>(link.size(), 100), link.substr(0, 100));
    h.replace(257, 8, std::string("ustar\0" "00", 8));
    h.replace(345, std::min<std::size_t>(prefix.size(), 155), prefix.substr(0, 155));
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    h.replace(148, 8, octal(sum, 7) + " ");
    return h;
}

} // namespace tarfix

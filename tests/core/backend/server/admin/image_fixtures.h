#pragma once

// Small image files made in memory for the icon upload tests.

#include <QBuffer>
#include <QByteArray>
#include <QImage>

#include <cstdint>
#include <string>

namespace fixtures {

inline std::string encodeImage(int w, int h, const char *format)
{
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(0x336699);
    for (int i = 0; i < w && i < h; ++i)
        img.setPixel(i, i, 0xffffff);
    QByteArray out;
    QBuffer buf(&out);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, format);
    return std::string(out.constData(), static_cast<size_t>(out.size()));
}

inline std::string png(int w, int h) { return encodeImage(w, h, "PNG"); }
inline std::string jpeg(int w, int h) { return encodeImage(w, h, "JPG"); }
inline std::string bmp(int w, int h) { return encodeImage(w, h, "BMP"); }

// An uncompressed-style GIF: logical screen w x h, one frame at (left, top) of
// fw x fh, two-colour palette, pixel data as LZW with a clear code before
// every pixel (valid and simple).
inline std::string gif(int w, int h, int left = 0, int top = 0, int fw = -1, int fh = -1)
{
    if (fw < 0)
        fw = w - left;
    if (fh < 0)
        fh = h - top;
    std::string d = "GIF89a";
    auto u16 = [&](int v) {
        d += static_cast<char>(v & 0xff);
        d += static_cast<char>((v >> 8) & 0xff);
    };
    u16(w);
    u16(h);
    d += static_cast<char>(0x80); // global table of 2 colours
    d += '\0';
    d += '\0';
    d += std::string("\x00\x00\x00\xff\xff\xff", 6);
    d += ',';
    u16(left);
    u16(top);
    u16(fw);
    u16(fh);
    d += '\0';
    d += static_cast<char>(2); // minimum code size
    // Codes are 3 bits: clear (4), pixel 0, repeated; then end (5).
    std::string bits;
    uint32_t acc = 0;
    int nbits = 0;
    auto put = [&](uint32_t code) {
        acc |= code << nbits;
        nbits += 3;
        while (nbits >= 8) {
            bits += static_cast<char>(acc & 0xff);
            acc >>= 8;
            nbits -= 8;
        }
    };
    long pixels = static_cast<long>(fw) * fh;
    for (long i = 0; i < pixels; ++i) {
        put(4);
        put(static_cast<uint32_t>(i & 1));
    }
    put(5);
    if (nbits > 0)
        bits += static_cast<char>(acc & 0xff);
    for (size_t i = 0; i < bits.size(); i += 255) {
        size_t n = std::min<size_t>(255, bits.size() - i);
        d += static_cast<char>(n);
        d += bits.substr(i, n);
    }
    d += '\0';
    d += ';';
    return d;
}

} // namespace fixtures

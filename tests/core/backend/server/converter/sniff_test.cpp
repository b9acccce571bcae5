// Content-type sniffing of downloads: one case per rule family, the order of
// the rules, and the binary-byte test that decides between text and bytes.

#include "util/sniff.h"

#include <gtest/gtest.h>

#include <string>

using namespace std::string_literals;

namespace {

// Runs samples through contentType and compares the full type, including the charset where there
// is one.
TEST(Sniff, TypesByTheStandardRules) {
    struct Case {
        std::string data;
        const char *type;
    };
    // The s suffix keeps zero bytes inside a sample, which a plain literal would end at. Some
    // literals are split, as in "\x00" "asm", because a hex escape would otherwise swallow the
    // letter a as a further digit. In the MP4 sample the leading 0x18 is the box size: 4 + 4 + 4 +
    // 4 + 8 = 24 bytes. The "qt  " sample has the same layout but no mp4 brand, so it falls
    // through to plain bytes.
    const Case cases[] = {
        {"", "text/plain; charset=utf-8"},
        {"plain text\r\n\twith tabs", "text/plain; charset=utf-8"},
        {"  \n<!DOCTYPE html><p>x", "text/html; charset=utf-8"},
        {"<html>", "text/html; charset=utf-8"},
        {"<HtMl lang=en>", "text/html; charset=utf-8"},
        {"<br>", "text/html; charset=utf-8"},
        {"<!-- c -->", "text/html; charset=utf-8"},
        {"<htmlx>", "text/plain; charset=utf-8"}, // no tag-terminating byte
        {"<h1", "text/plain; charset=utf-8"},     // cut before the terminator
        {"\t<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
        {"%PDF-1.7", "application/pdf"},
        {"%!PS-Adobe-3.0", "application/postscript"},
        {"\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
        {"\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
        {"\xEF\xBB\xBFtext", "text/plain; charset=utf-8"},
        {"\x00\x00\x01\x00\x01"s, "image/x-icon"},
        {"BM\x00\x00"s, "image/bmp"},
        {"GIF89a....", "image/gif"},
        {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
        {"\x89PNG\r\n\x1a\n\x00\x00"s, "image/png"},
        {"\xFF\xD8\xFF\xE0"s, "image/jpeg"},
        {"FORM\x00\x00\x00\x00" "AIFF"s, "audio/aiff"},
        {"ID3\x03", "audio/mpeg"},
        {"OggS\x00\x02"s, "application/ogg"},
        {"MThd\x00\x00\x00\x06\x00"s, "audio/midi"},
        {"RIFF\x00\x00\x00\x00" "AVI LIST"s, "video/avi"},
        {"RIFF\x00\x00\x00\x00WAVEfmt "s, "audio/wave"},
        {"\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00isommp41"s, "video/mp4"},
        {"\x00\x00\x00\x18" "ftypqt  \x00\x00\x00\x00qt  qt  "s, "application/octet-stream"},
        {"\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm"s, "video/webm"},
        {"\x00\x01\x00\x00\x00"s, "font/ttf"},
        {"OTTO\x00"s, "font/otf"},
        {"wOFF\x00"s, "font/woff"},
        {"wOF2\x00"s, "font/woff2"},
        {"\x1F\x8B\x08\x00"s, "application/x-gzip"},
        {"PK\x03\x04\x14"s, "application/zip"},
        {"Rar!\x1A\x07\x00\x00"s, "application/x-rar-compressed"},
        {"\x00" "asm\x01\x00"s, "application/wasm"},
        {std::string(34, '\x01') + "LP", "application/vnd.ms-fontobject"},
        {"text with a NUL\x00"s, "application/octet-stream"},
        {"ESC is text \x1B[0m", "text/plain; charset=utf-8"},
        {"FS is binary \x1C"s, "application/octet-stream"},
        {"VT is binary \x0B"s, "application/octet-stream"},
        {"form feed \x0C and \x0D are text", "text/plain; charset=utf-8"},
    };
    for (const auto &c : cases) {
        // Names the failing sample by its own bytes, as the cases have no separate name.
        SCOPED_TRACE(c.data);
        EXPECT_EQ(vx::sniff::contentType(c.data), c.type);
    }
}

// Checks both sides of the limit, the first byte that no longer counts and the last one that does.
TEST(Sniff, OnlyTheFirstBufferCounts) {
    // A binary byte after the sniffed length does not change the answer.
    std::string text(vx::sniff::kSniffLen, 'a');
    // The zero byte stands at index kSniffLen, just behind the sniffed part. The s suffix matters,
    // since a plain "\x00" would append nothing.
    EXPECT_EQ(vx::sniff::contentType(text + "\x00"s), "text/plain; charset=utf-8");
    // Replaces the byte at index kSniffLen - 1, the last one looked at, so a limit that is one too
    // short would be noticed.
    text.back() = '\x01';
    EXPECT_EQ(vx::sniff::contentType(text), "application/octet-stream");
}

} // namespace

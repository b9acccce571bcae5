/*
 * Guesses a MIME type from the first bytes of some data. contentType runs its tests in a fixed
 * order and the first hit wins: HTML tags, XML and document prefixes, byte order marks, then
 * media, font and archive signatures. What matches nothing is split into text and binary by
 * looking for control bytes. The helpers check lengths before they index, so short or empty data
 * simply fails to match. No state is kept between calls.
 */
#include "util/sniff.h"

#include <cstdint>

namespace vx::sniff {
namespace {

bool isWs(unsigned char c) { return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20; }
// Only a space or ">" ends a tag, so "<b>" matches but "<br" at the very end of the data does not.
bool isTagEnd(unsigned char c) { return c == 0x20 || c == 0x3E; }

unsigned char at(std::string_view d, std::size_t i) { return static_cast<unsigned char>(d[i]); }

std::size_t skipWs(std::string_view d) {
    std::size_t i = 0;
    while (i < d.size() && isWs(at(d, i))) ++i;
    return i;
}

// Case-insensitive (ASCII letters) match of an HTML tag start after leading
// white space, followed by a tag-terminating byte.
bool htmlTag(std::string_view d, std::string_view tag) {
    std::size_t i = skipWs(d);
    // i is at most the size, so the subtraction cannot wrap; the extra byte is the terminator read
    // at the end.
    if (d.size() - i < tag.size() + 1) return false;
    for (std::size_t k = 0; k < tag.size(); ++k) {
        unsigned char c = at(d, i + k);
        unsigned char t = static_cast<unsigned char>(tag[k]);
        // Clearing bit 0x20 turns a lower-case letter into its capital: "h" (0x68) becomes "H"
        // (0x48). Only positions where the tag has a letter are folded, so "<", "!" and digits
        // must match exactly. The tags must therefore be given in capitals.
        if (t >= 'A' && t <= 'Z') c = static_cast<unsigned char>(c & 0xDF);
        if (c != t) return false;
    }
    return isTagEnd(at(d, i + tag.size()));
}

// Exact prefix match with a mask ("\xFF" bytes compare, "\x00" bytes are
// ignored); with skipLeadingWs the match starts after white space.
bool masked(std::string_view d, std::string_view pattern, std::string_view mask, bool skipLeadingWs = false) {
    // The data is masked but the pattern is not, so a pattern needs a zero byte wherever its mask
    // has one; otherwise it can never match. The mask must be at least as long as the pattern.
    std::size_t i = skipLeadingWs ? skipWs(d) : 0;
    if (d.size() - i < pattern.size()) return false;
    for (std::size_t k = 0; k < pattern.size(); ++k)
        if ((at(d, i + k) & static_cast<unsigned char>(mask[k])) != static_cast<unsigned char>(pattern[k]))
            return false;
    return true;
}

bool exact(std::string_view d, std::string_view pattern) {
    return d.size() >= pattern.size() && d.substr(0, pattern.size()) == pattern;
}

uint32_t be32(std::string_view d, std::size_t i) {
    return (uint32_t(at(d, i)) << 24) | (uint32_t(at(d, i + 1)) << 16) | (uint32_t(at(d, i + 2)) << 8) |
           uint32_t(at(d, i + 3));
}

// The MP4 signature: a box of type "ftyp" whose major or compatible brands
// start with "mp4".
bool isMp4(std::string_view d) {
    if (d.size() < 12) return false;
    uint32_t boxSize = be32(d, 0);
    // The whole box must lie within the bytes looked at, which bounds the loop below.
    if (boxSize % 4 != 0 || d.size() < boxSize || boxSize < 12) return false;
    if (d.substr(4, 4) != "ftyp") return false;
    // Brands are four bytes each and only their first three are compared. A box of 20 bytes has
    // its brands at 8 and 16, with offset 12 skipped.
    for (std::size_t i = 8; i + 3 <= boxSize; i += 4) {
        if (i == 12) continue; // the minor version
        if (d.substr(i, 3) == "mp4") return true;
    }
    return false;
}

// A variable-size integer of the EBML format: its length in bytes.
std::size_t vintLength(std::string_view d, std::size_t i) {
    // The leading zero bits give the length: 0x84 has its top bit set and takes 1 byte, 0x40 takes
    // 2, 0x01 takes 8. A zero byte gives 9.
    unsigned char c = at(d, i);
    std::size_t n = 1;
    for (unsigned char mask = 0x80; n <= 8 && !(c & mask); mask >>= 1) ++n;
    return n;
}

// The WebM signature: an EBML header whose DocType element names "webm".
bool isWebm(std::string_view d) {
    if (d.size() < 4 || be32(d, 0) != 0x1A45DFA3) return false;
    // Looks for the DocType id 0x42 0x82 near the start without parsing the elements before it.
    for (std::size_t i = 4; i + 1 < d.size() && i < 38; ++i) {
        if (at(d, i) == 0x42 && at(d, i + 1) == 0x82) {
            i += 2;
            if (i >= d.size()) return false;
            // Skips the size field, so i lands on the text: in 42 82 84 "webm" the size is one
            // byte long. The first id found decides, and the search does not go on after it.
            i += vintLength(d, i);
            return i + 4 <= d.size() && d.substr(i, 4) == "webm";
        }
    }
    return false;
}

// Control bytes that do not occur in plain text. Tab, line feed, form feed, carriage return and
// escape (0x1B) are left out, and so are 0x7F and everything above it, which lets UTF-8 text pass.
bool isBinaryByte(unsigned char c) {
    return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

} // namespace

std::string contentType(std::string_view data) {
    std::string_view d = data.substr(0, std::min(data.size(), kSniffLen));

    static const char *const kHtml[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
                                        "<DIV",           "<FONT", "<TABLE", "<A",     "<STYLE",  "<TITLE",
                                        "<B",             "<BODY", "<BR",    "<P",     "<!--"};
    for (const char *tag : kHtml)
        if (htmlTag(d, tag)) return "text/html; charset=utf-8";
    if (masked(d, "<?xml", "\xFF\xFF\xFF\xFF\xFF", true)) return "text/xml; charset=utf-8";
    if (exact(d, "%PDF-")) return "application/pdf";
    if (exact(d, "%!PS-Adobe-")) return "application/postscript";

    // Byte order marks.
    if (masked(d, std::string_view("\xFE\xFF\x00\x00", 4), std::string_view("\xFF\xFF\x00\x00", 4)))
        return "text/plain; charset=utf-16be";
    // The mask ignores the last two bytes, but they must be there: a mark with fewer than four
    // bytes of data does not match.
    if (masked(d, std::string_view("\xFF\xFE\x00\x00", 4), std::string_view("\xFF\xFF\x00\x00", 4)))
        return "text/plain; charset=utf-16le";
    if (masked(d, std::string_view("\xEF\xBB\xBF\x00", 4), std::string_view("\xFF\xFF\xFF\x00", 4)))
        return "text/plain; charset=utf-8";

    struct Sig {
        std::string_view pattern, mask, type;
    };
    using namespace std::string_view_literals;
    // The sv suffix keeps the zero bytes inside the literals; a plain C string would end at the
    // first one. Zero mask bytes skip the size field of RIFF and FORM files, and the tag after it
    // tells the formats apart.
    static const Sig kSigs[] = {
        // Images.
        {"\x00\x00\x01\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"sv},
        {"\x00\x00\x02\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"sv},
        {"BM"sv, "\xFF\xFF"sv, "image/bmp"sv},
        {"GIF87a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"sv},
        {"GIF89a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"sv},
        {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"sv},
        {"\x89PNG\x0D\x0A\x1A\x0A"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/png"sv},
        {"\xFF\xD8\xFF"sv, "\xFF\xFF\xFF"sv, "image/jpeg"sv},
        // Audio and video.
        {"FORM\x00\x00\x00\x00" "AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"sv},
        {"ID3"sv, "\xFF\xFF\xFF"sv, "audio/mpeg"sv},
        {"OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/ogg"sv},
        {"MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "audio/midi"sv},
        {"RIFF\x00\x00\x00\x00" "AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"sv},
        {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"sv},
    };
    for (const auto &s : kSigs)
        if (masked(d, s.pattern, s.mask)) return std::string(s.type);
    if (isMp4(d)) return "video/mp4";
    if (isWebm(d)) return "video/webm";

    // Tried only after the media signatures and the two container checks have failed.
    static const Sig kLater[] = {
        // Fonts.
        {"\x00\x01\x00\x00"sv, "\xFF\xFF\xFF\xFF"sv, "font/ttf"sv},
        {"OTTO"sv, "\xFF\xFF\xFF\xFF"sv, "font/otf"sv},
        {"ttcf"sv, "\xFF\xFF\xFF\xFF"sv, "font/collection"sv},
        {"wOFF"sv, "\xFF\xFF\xFF\xFF"sv, "font/woff"sv},
        {"wOF2"sv, "\xFF\xFF\xFF\xFF"sv, "font/woff2"sv},
        // Archives.
        {"\x1F\x8B\x08"sv, "\xFF\xFF\xFF"sv, "application/x-gzip"sv},
        {"PK\x03\x04"sv, "\xFF\xFF\xFF\xFF"sv, "application/zip"sv},
        {"Rar!\x1A\x07\x00"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "application/x-rar-compressed"sv},
        {"Rar!\x1A\x07\x01\x00"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "application/x-rar-compressed"sv},
        {"\x00" "asm"sv, "\xFF\xFF\xFF\xFF"sv, "application/wasm"sv},
    };
    // The embedded OpenType font: "LP" at offset 34.
    if (d.size() >= 36 && d[34] == 'L' && d[35] == 'P') return "application/vnd.ms-fontobject";
    for (const auto &s : kLater)
        if (masked(d, s.pattern, s.mask)) return std::string(s.type);

    // Reached when no signature matched. One binary byte is enough for the generic type, while
    // empty data has none and counts as text.
    for (unsigned char c : d)
        if (isBinaryByte(c)) return "application/octet-stream";
    return "text/plain; charset=utf-8";
}

} // namespace vx::sniff

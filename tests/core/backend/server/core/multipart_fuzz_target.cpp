/*
 * Turns one byte string into two checks of the multipart parser. The first byte picks a boundary
 * and the rest is parsed as a raw body, whole and in pieces, and the outcomes must agree. Then
 * fieldsOf reads the same bytes as a list of form fields, encode writes them as a well-formed
 * body, and that body must parse back into the same fields under every segmentation. Failures
 * travel up as text, and an empty string means that the check passed. The seeds and tokens at the
 * end give raw bodies, field lists and fragments to build inputs from.
 */
#include "multipart_fuzz_target.h"

#include "http/multipart.h"

#include <algorithm>

namespace vx::fuzz {
namespace {

// The seeds pick a boundary by its position here, and checkMultipart takes the first byte modulo
// 4. Reordering or resizing the array means changing both.
const char *const kBoundaries[] = {"XyZ42", "----WebKitFormBoundary7MA4YWxkTrZu0gW", "a",
                                   "0123456789012345678901234567890123456789012345678901234567890123456789"};

struct Part {
    std::string name, filename, contentType, content;
    bool operator==(const Part &o) const {
        return name == o.name && filename == o.filename && contentType == o.contentType && content == o.content;
    }
};

// The two flags are independent: a body that is merely cut short has neither failed nor completed.
struct Outcome {
    std::vector<Part> parts;
    bool failed = false;
    bool complete = false;
    bool operator==(const Outcome &o) const {
        return parts == o.parts && failed == o.failed && complete == o.complete;
    }
};

// Parses `body` fed in the pieces that `cuts` (ascending offsets) make.
Outcome parse(const std::string &boundary, const std::string &body, const std::vector<std::size_t> &cuts) {
    Outcome out;
    http::MultipartParser p(
        boundary,
        [&](const http::PartHead &h) {
            // The content starts empty and is joined from the data calls. How many calls there are
            // may depend on the cuts, so only the joined bytes are compared.
            out.parts.push_back({h.name, h.filename, h.contentType, {}});
            return true;
        },
        [&](const char *d, std::size_t n) {
            // Content before any part head has nowhere to go, and back() on an empty vector would
            // be undefined.
            if (out.parts.empty()) return false;
            out.parts.back().content.append(d, n);
            return true;
        });
    std::size_t from = 0;
    // One more round than there are cuts: the last piece runs to the end of the body. A cut at 3
    // in 10 bytes feeds 0 to 3 and 3 to 10; no cuts feed everything at once.
    for (std::size_t i = 0; i <= cuts.size(); ++i) {
        const std::size_t to = i < cuts.size() ? cuts[i] : body.size();
        // Feeding goes on after a refused piece, so a parser that still reported parts or content
        // after failing would differ from the whole-body outcome.
        if (!p.feed(body.data() + from, to - from)) out.failed = true;
        from = to;
    }
    out.complete = p.complete();
    return out;
}

std::string describe(const Outcome &o) {
    // Content appears only as a byte count, so two outcomes can read alike here and still differ
    // in their bytes.
    std::string s = std::to_string(o.parts.size()) + " parts" + (o.failed ? ", failed" : "") +
                    (o.complete ? ", complete" : "");
    for (const Part &p : o.parts)
        s += " [" + vxfuzz::escaped(p.name, 40) + " " + vxfuzz::escaped(p.filename, 40) + " " + vxfuzz::escaped(p.contentType, 40) + " " +
             std::to_string(p.content.size()) + " bytes]";
    return s;
}

// Every segmentation gives what the whole body gives.
std::string segmentations(const std::string &boundary, const std::string &body, Outcome &whole) {
    // Handed back through the parameter, so that the caller can compare it with the expected
    // fields without parsing again.
    whole = parse(boundary, body, {});
    std::vector<std::size_t> points;
    // Short bodies are split at every offset, including 0 and the end, where one piece is empty.
    if (body.size() <= 600) {
        for (std::size_t k = 0; k <= body.size(); ++k) points.push_back(k);
    } else {
        // Longer bodies get 300 scattered offsets computed from k alone, so a failure repeats on
        // the same input. For 1000 bytes, k = 1 gives 2654435761 % 1001 = 978.
        for (std::size_t k = 0; k < 300; ++k) points.push_back((k * 2654435761u) % (body.size() + 1));
    }
    for (std::size_t k : points) {
        const Outcome two = parse(boundary, body, {k});
        if (!(two == whole))
            return "split at " + std::to_string(k) + ": " + describe(two) + " where the whole body gives " +
                   describe(whole);
    }
    std::vector<std::size_t> bytes;
    // The size limit sits in the loop condition: above 20000 bytes the list stays empty and the
    // pass is skipped, as it is for bodies of 0 or 1 byte, which have no inner cut.
    for (std::size_t k = 1; k < body.size() && body.size() <= 20000; ++k) bytes.push_back(k);
    if (!bytes.empty()) {
        const Outcome each = parse(boundary, body, bytes);
        if (!(each == whole))
            return "a byte at a time: " + describe(each) + " where the whole body gives " + describe(whole);
    }
    return {};
}

// The fields that the bytes describe: parts separated by NUL, each name,
// file name and content separated by 0x01; a field that a client could not
// send as written is left out.
std::vector<Part> fieldsOf(const std::string &text, const std::string &delimiter) {
    std::vector<Part> out;
    std::size_t at = 0;
    // The cap of 50 counts accepted parts, not items read. Since `at` may equal the size, empty
    // text yields one empty item, which is dropped below for lack of separators.
    while (at <= text.size() && out.size() < 50) {
        std::size_t end = text.find('\0', at);
        if (end == std::string::npos) end = text.size();
        const std::string item = text.substr(at, end - at);
        // After the last item this is one past the size, which ends the loop.
        at = end + 1;
        const std::size_t a = item.find('\x01');
        const std::size_t b = a == std::string::npos ? std::string::npos : item.find('\x01', a + 1);
        if (b == std::string::npos) continue;
        // "file\x01show.vx\x01data" has a = 4 and b = 12, giving "file", "show.vx" and "data".
        // Further 0x01 bytes stay in the content.
        Part p{item.substr(0, a), item.substr(a + 1, b - a - 1), "", item.substr(b + 1)};
        // encode puts names between quotes without escaping, so a quote or line break would end
        // the parameter or the header line early.
        auto headerSafe = [](const std::string &s) { return s.find_first_of("\"\r\n") == std::string::npos; };
        if (!headerSafe(p.name) || !headerSafe(p.filename)) continue;
        // The line break before the content counts too: content that starts with "--" and the
        // boundary would form a delimiter with it.
        if (("\r\n" + p.content + "\r\n").find(delimiter) != std::string::npos) continue;
        // Must match encode, which writes a Content-Type line only when the type is not empty;
        // plain fields therefore come back with an empty type.
        if (!p.filename.empty()) p.contentType = "application/octet-stream";
        out.push_back(std::move(p));
    }
    return out;
}

std::string encode(const std::string &boundary, const std::vector<Part> &parts) {
    std::string b;
    for (const Part &p : parts) {
        b += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
        if (!p.filename.empty()) b += "; filename=\"" + p.filename + "\"";
        b += "\r\n";
        if (!p.contentType.empty()) b += "Content-Type: " + p.contentType + "\r\n";
        // The line break after the content belongs to the next delimiter, so it must not come back
        // as content, even when the content is empty.
        b += "\r\n" + p.content + "\r\n";
    }
    // With no parts this is just the closing delimiter, which must parse as a complete form with
    // no parts.
    return b + "--" + boundary + "--\r\n";
}

} // namespace

std::string checkMultipart(const std::string &input) {
    // The cast keeps bytes above 127 from giving a negative index where char is signed: 0xFF picks
    // entry 3.
    const std::string boundary = kBoundaries[input.empty() ? 0 : static_cast<unsigned char>(input[0]) % 4];
    const std::string body = input.empty() ? std::string() : input.substr(1);
    Outcome whole;
    if (std::string f = segmentations(boundary, body, whole); !f.empty()) return "the body as sent: " + f;

    const std::vector<Part> fields = fieldsOf(body, "\r\n--" + boundary);
    const std::string encoded = encode(boundary, fields);
    Outcome got;
    if (std::string f = segmentations(boundary, encoded, got); !f.empty()) return "an encoded form: " + f;
    Outcome want;
    want.parts = fields;
    // `failed` keeps its default of false, so the encoded form must be accepted in full as well as
    // hold the right parts.
    want.complete = true;
    if (!(got == want)) return "an encoded form gives " + describe(got) + " where it holds " + describe(want);
    return {};
}

std::vector<std::string> multipartBodySeeds() {
    // Must equal the first entry of kBoundaries, since the seeds built with it start with a zero
    // byte.
    const std::string b = "XyZ42";
    // The leading byte is built with an explicit length because a zero byte would otherwise end
    // the literal. Literals are also split after some \x01 escapes: joined to "first", the escape
    // would take in the f and become 0x1f.
    return {
        std::string("\x00", 1) + "--" + b + "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nfirst cue\r\n--" +
            b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"show.vx\"\r\nContent-Type: " +
            "application/octet-stream\r\n\r\n" + std::string(40, 'c') + "\r\n--" + b + "--\r\n",
        std::string("\x00", 1) + "preamble\r\n--" + b + "  \r\ncontent-disposition: form-data; NAME=file; " +
            "FILENAME = \"a;b.vx\"\r\n\r\n--" + b + "-\r\n--" + b + "\r\n\r\n\r\n--" + b + "--epilogue",
        std::string("\x01", 1) + "note\x01\x01" "first cue" + std::string("\x00", 1) + "file\x01show.vx\x01" +
            "\r\n--not the boundary\r\n",
        std::string("\x02", 1) + "icon\x01icon.png\x01\x89PNG\r\n\x1a\n" + std::string("\x00", 1) + "a\x01\x01",
        std::string("\x03", 1) + "--0123456789012345678901234567890123456789012345678901234567890123456789\r\n" +
            "Content-Disposition: form-data; name=\"x\"\r\n\r\n\r\n\r\n--" +
            "0123456789012345678901234567890123456789012345678901234567890123456789--",
    };
}

// The zero byte needs the count constructor, as a "\0" literal would convert to an empty string.
std::vector<std::string> multipartBodyTokens() {
    return {"\r\n", "--", "--XyZ42", "\r\n--XyZ42", "\r\n--XyZ42--", "\r\n\r\n", "Content-Disposition: form-data",
            "; name=\"", "; filename=\"", "Content-Type: ", "\"", ";", "=", " ", "\t", std::string(1, '\0'),
            "\x01", "--a", "\r\n--a\r\n"};
}

} // namespace vx::fuzz

/*
 * Splits a multipart/form-data body into part heads and content while it is still arriving, and
 * picks the boundary out of the Content-Type. A caller takes the boundary first, builds a parser
 * from it and two callbacks, then feeds it reads of any size. Feeding appends to one buffer and
 * steps a state machine over it until the bytes left are too few to decide on. Part heads go
 * through the same parameter splitter as the Content-Type. The Done and Failed states are final,
 * so a parser serves one body.
 */
#include "http/multipart.h"

#include "util/format.h"

#include <utility>
#include <vector>

namespace vx::http {
namespace {

std::string trim(const std::string &s) {
    const std::size_t b = s.find_first_not_of(" \t");
    // A string of blanks has no first non-blank, and substr would throw on npos as its start.
    if (b == std::string::npos) return {};
    const std::size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// The parameters after the first ";" of a header value, names in lower case.
// A quoted value runs to the next quote, as browsers send them (they escape
// quotes and line breaks in names as %22, %0D and %0A).
std::vector<std::pair<std::string, std::string>> parameters(const std::string &value) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t i = value.find(';');
    while (i != std::string::npos && i < value.size()) {
        ++i;
        const std::size_t eq = value.find_first_of("=;", i);
        // A piece without "=" is skipped: "a; b; c=1" yields just the pair c and 1.
        if (eq == std::string::npos || value[eq] == ';') {
            i = eq;
            continue;
        }
        std::string key = lowerAscii(trim(value.substr(i, eq - i)));
        std::size_t v = value.find_first_not_of(" \t", eq + 1);
        std::string val;
        if (v != std::string::npos && value[v] == '"') {
            const std::size_t close = value.find('"', v + 1);
            val = value.substr(v + 1, close == std::string::npos ? std::string::npos : close - v - 1);
            // Scanning resumes at the first ";" after the closing quote, so the ";" in
            // filename="a;b.txt" does not end the value.
            i = close == std::string::npos ? std::string::npos : value.find(';', close);
        } else {
            const std::size_t end = value.find(';', eq + 1);
            val = trim(value.substr(eq + 1, end == std::string::npos ? std::string::npos : end - eq - 1));
            i = end;
        }
        out.emplace_back(std::move(key), std::move(val));
    }
    return out;
}

} // namespace

bool isMultipartForm(const std::string &contentType) {
    return lowerAscii(trim(contentType.substr(0, contentType.find(';')))) == "multipart/form-data";
}

bool beginsLikeMultipartForm(const std::string &contentType) {
    static const std::string kType = "multipart/form-data";
    const std::size_t b = contentType.find_first_not_of(" \t");
    return b != std::string::npos && lowerAscii(contentType.substr(b, kType.size())) == kType;
}

bool multipartBoundary(const std::string &contentType, std::string &boundary) {
    for (const auto &p : parameters(contentType)) {
        if (p.first != "boundary") continue;
        // The first boundary parameter decides; the output is left untouched when this one is
        // refused.
        if (p.second.empty() || p.second.size() > 70) return false;
        boundary = p.second;
        return true;
    }
    return false;
}

MultipartParser::MultipartParser(const std::string &boundary, PartFn onPart, DataFn onData)
    : delimiter_("\r\n--" + boundary), onPart_(std::move(onPart)), onData_(std::move(onData)) {
    // The first delimiter may open the body without a line break before it.
    buf_ = "\r\n";
}

bool MultipartParser::fail() {
    state_ = State::Failed;
    buf_.clear();
    return false;
}

bool MultipartParser::headerLine(const std::string &line) {
    const std::size_t colon = line.find(':');
    // A line without a name before a colon makes feed fail the whole body, while a well-formed
    // header of another name is passed over.
    if (colon == std::string::npos || colon == 0) return false;
    const std::string name = lowerAscii(trim(line.substr(0, colon)));
    const std::string value = trim(line.substr(colon + 1));
    if (name == "content-disposition") {
        for (const auto &p : parameters(value)) {
            if (p.first == "name") part_.name = p.second;
            else if (p.first == "filename") part_.filename = p.second;
        }
    } else if (name == "content-type") {
        part_.contentType = value;
    }
    return true;
}

bool MultipartParser::feed(const char *data, std::size_t n) {
    if (state_ == State::Done) return true;
    if (state_ == State::Failed) return false;
    buf_.append(data, n);
    // Bytes at the end that may begin a delimiter, kept for the next read.
    const std::size_t keep = delimiter_.size() - 1;
    // Each pass either returns or takes a delimiter or a header line off the buffer, so one call
    // can cross several parts.
    for (;;) {
        switch (state_) {
        case State::Preamble: {
            const std::size_t at = buf_.find(delimiter_);
            if (at == std::string::npos) {
                if (buf_.size() > keep) buf_.erase(0, buf_.size() - keep);
                return true;
            }
            buf_.erase(0, at + delimiter_.size());
            state_ = State::AfterDelimiter;
            break;
        }
        case State::AfterDelimiter: {
            // "--" closes the body; otherwise optional blanks, then a line break.
            if (buf_.size() < 2) return true;
            if (buf_[0] == '-' && buf_[1] == '-') {
                state_ = State::Done;
                buf_.clear();
                return true;
            }
            std::size_t i = buf_.find_first_not_of(" \t");
            // Only blanks so far: wait for more, but under a cap, so that an endless run of them
            // cannot grow the buffer.
            if (i == std::string::npos) return buf_.size() <= kMaxHeaderBytes || fail();
            if (buf_[i] != '\r') return fail();
            // A CR at the very end may be half of a line break; the next read decides.
            if (i + 1 == buf_.size()) return true;
            if (buf_[i + 1] != '\n') return fail();
            buf_.erase(0, i + 2);
            part_ = PartHead{};
            headerBytes_ = 0;
            state_ = State::Headers;
            break;
        }
        case State::Headers: {
            const std::size_t eol = buf_.find("\r\n");
            // The unfinished line counts together with the lines already taken, so the cap on the
            // block holds before a line break arrives.
            if (eol == std::string::npos) return headerBytes_ + buf_.size() <= kMaxHeaderBytes || fail();
            headerBytes_ += eol + 2;
            if (headerBytes_ > kMaxHeaderBytes) return fail();
            const std::string line = buf_.substr(0, eol);
            buf_.erase(0, eol + 2);
            if (line.empty()) {
                // The empty line ends the head, so the callback sees every header of the part
                // before any of its content.
                if (!onPart_(part_)) return fail();
                state_ = State::Content;
            } else if (!headerLine(line)) {
                return fail();
            }
            break;
        }
        case State::Content: {
            const std::size_t at = buf_.find(delimiter_);
            if (at == std::string::npos) {
                if (buf_.size() > keep) {
                    // With the boundary "abc" the delimiter has 7 bytes and keep is 6: of 20 bytes
                    // without a delimiter, 14 go out and 6 stay.
                    if (!onData_(buf_.data(), buf_.size() - keep)) return fail();
                    buf_.erase(0, buf_.size() - keep);
                }
                return true;
            }
            // A part without content gets its onPart call but no onData call.
            if (at > 0 && !onData_(buf_.data(), at)) return fail();
            buf_.erase(0, at + delimiter_.size());
            state_ = State::AfterDelimiter;
            break;
        }
        case State::Done: return true;
        case State::Failed: return false;
        }
    }
}

} // namespace vx::http

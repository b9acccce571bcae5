#pragma once

// Reading multipart/form-data bodies as they arrive. The parser keeps what it
// cannot decide yet (a delimiter or a header line cut between two reads), so
// its result never depends on how the body was segmented.

#include <cstddef>
#include <functional>
#include <string>

namespace vx::http {

// The head of one part.
struct PartHead {
    std::string name;        // the form field's name ("" when it has none)
    std::string filename;    // the client's file name; "" for a text field
    std::string contentType; // the part's Content-Type ("" when absent)
};

// True when a request's Content-Type is multipart/form-data (letter case aside):
// the one test of what is a multipart body, for the server and the HTTP library
// alike (the library is not shown any type that begins like one, see
// hidden_headers.h).
bool isMultipartForm(const std::string &contentType);

// True when a Content-Type begins with "multipart/form-data" (letter case and
// leading blanks aside), whatever follows: every type isMultipartForm takes, and
// those the library would take for one ("multipart/form-dataX",
// "multipart/form-data,boundary=x").
bool beginsLikeMultipartForm(const std::string &contentType);

// The boundary parameter of a multipart Content-Type; false when it is
// missing, empty or longer than 70 characters.
bool multipartBoundary(const std::string &contentType, std::string &boundary);

class MultipartParser {
public:
    // onPart runs at the start of each part, onData with pieces of its
    // content; either returns false to stop the parse.
    using PartFn = std::function<bool(const PartHead &)>;
    using DataFn = std::function<bool(const char *, std::size_t)>;

    MultipartParser(const std::string &boundary, PartFn onPart, DataFn onData);

    // Takes the next bytes of the body. False once the body is malformed or
    // a callback stopped it; bytes after the closing delimiter are ignored.
    bool feed(const char *data, std::size_t n);
    // True once the closing delimiter has come: the body is whole.
    bool complete() const { return state_ == State::Done; }

    // Most bytes of one part's header block.
    static constexpr std::size_t kMaxHeaderBytes = 16 * 1024;

private:
    enum class State { Preamble, AfterDelimiter, Headers, Content, Done, Failed };
    bool fail();
    bool headerLine(const std::string &line);

    std::string delimiter_; // CRLF "--" boundary
    PartFn onPart_;
    DataFn onData_;
    State state_ = State::Preamble;
    std::string buf_;       // bytes not yet consumed
    std::size_t headerBytes_ = 0;
    PartHead part_;
};

} // namespace vx::http

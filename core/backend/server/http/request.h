#pragma once

// The request and response objects that handlers see. They sit over the
// cpp-httplib transport (transport.h) and carry the router's variables.

#include "util/error.h"

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>

namespace vx::http {

// Body cap of the routes that do not stream; a larger body is answered 413
// before the handler (and so before the API lock).
constexpr std::size_t kMaxBodyBytes = 16u * 1024u * 1024u;

// One file part of a multipart form.
struct FormFile {
    std::string field;       // form field name
    std::string filename;    // the client's file name, as sent
    std::string contentType; // the part's Content-Type
    std::string content;     // the bytes
};

// Limits of a request body streamed into a file (Request::streamBodyTo).
struct StreamLimits {
    std::size_t maxBytes = 0;            // the route's cap on the body as sent
    std::chrono::milliseconds total{0};  // the whole body must be in by then
    std::string field;                   // multipart: the file part to keep ("" = the first)
};

// Cap on the text fields of a multipart body that is streamed into a file.
constexpr std::size_t kMaxStreamedFormBytes = 64u * 1024u;

// The outcome of streaming a body into a file.
struct StreamedBody {
    enum class Status {
        Ok,
        TooLarge,    // declared or sent beyond maxBytes (also the form fields' cap)
        TimedOut,    // not in by the total time limit
        Unreadable,  // cut off, malformed, or no progress within the connection's time-out
        WriteFailed, // the file could not be written (error says why)
    };
    Status status = Status::Ok;
    std::size_t bytes = 0;  // bytes written to the file
    std::string filename;   // multipart: the client's name of the kept part ("" when none came)
    Error error;            // set whenever status is not Ok
};

class Request {
public:
    std::string method;
    std::string path;       // decoded path
    std::string target;     // request target as received (path and query)
    std::string remoteAddr;
    httplib::Headers headers;

    // Variables of the matched route, by name.
    std::map<std::string, std::string> vars;

    // The whole body. Filled before the handler runs for routes that do not
    // stream; for a multipart body the parts are in `form` and `files` instead.
    std::string body;
    // Query parameters and the fields of URL-encoded or multipart bodies.
    std::multimap<std::string, std::string> form;
    std::multimap<std::string, FormFile> files;

    // A route variable; empty when the route has none of that name.
    const std::string &var(const std::string &name) const;
    // A request header (first value, case-insensitive name); empty when absent.
    std::string header(const std::string &name) const;
    // The first file part of that field, or nullptr.
    const FormFile *file(const std::string &field) const;
    // The first value of a form field or query parameter; empty when absent.
    std::string formValue(const std::string &name) const;

    // Streaming routes only: reads the body now (at most `limit` bytes), filling
    // `body` or, for a multipart body, `form` and `files`, and adds URL-encoded
    // body fields to `form`. Fails when the body is larger or cannot be read.
    // A body is read once; later calls return the first result.
    Error readBody(std::size_t limit);
    bool bodyRead() const { return bodyRead_; }

    // Streaming routes only: writes the body (for a multipart body the content
    // of the kept file part; its text fields go to `form`) to an open
    // descriptor as it arrives, so it is never held in memory. A declared
    // length beyond the cap is refused before anything is read. A body is read
    // once; a later call (or a call after readBody) answers Unreadable.
    StreamedBody streamBodyTo(int fd, const StreamLimits &limits);

    // The error of a body that could not be read whole (cut off, malformed,
    // or stalled), for routes whose body the transport reads: their handler
    // runs with what arrived in `body` and answers that case itself.
    const Error &readError() const { return bodyError_; }

    // Set by the transport.
    std::function<Error(Request &, std::size_t)> bodyReader;
    std::function<StreamedBody(Request &, int, const StreamLimits &)> bodyStreamer;
    bool bodyRead_ = false;
    bool bodyComplete_ = false; // the whole body was read (the connection stays in step)
    Error bodyError_;
};

class ResponseWriter {
public:
    explicit ResponseWriter(httplib::Response &res) : res_(res) {}

    // Replaces every value of the header.
    void setHeader(const std::string &name, const std::string &value);
    void addHeader(const std::string &name, const std::string &value);
    std::string header(const std::string &name) const;
    void removeHeader(const std::string &name);

    // Sets the status code; only the first call counts (like a status line
    // that has been sent).
    void writeHeader(int status);
    // Appends to the body; writes status 200 first when none was written.
    void write(const std::string &data);

    // Sends the reply from an open file instead of the body: the status (200
    // unless one was written), "Content-Type", and a "Content-Length" of the
    // file's size now, ahead of the bytes, which are read from the file as they
    // go out. Takes the descriptor over (closed once sent, also on failure).
    // A file that shrinks meanwhile cuts the connection.
    Error sendFile(int fd, const std::string &contentType);
    // Sends the reply as it is made, without a length (chunked): the status
    // (200 unless one was written), "Content-Type", then what `next` gives
    // while the reply goes out (after the handler has returned). `next`
    // appends the next bytes to its argument and returns true; nothing
    // appended ends the reply; false cuts the connection before the end, so
    // the client sees an unfinished reply.
    void sendStream(const std::string &contentType, std::function<bool(std::string &)> next);

    int status() const { return status_; }
    bool statusWritten() const { return status_ != 0; }

    // Runs fn once the reply has been written to the client (or the connection
    // has failed), on the connection's task. Used for delayed reboots.
    void afterWrite(std::function<void()> fn);

    httplib::Response &raw() { return res_; }

private:
    httplib::Response &res_;
    int status_ = 0;
};

// A plain-text error reply: "text/plain; charset=utf-8", "nosniff", the
// status and the body.
void textError(ResponseWriter &w, int status, const std::string &body);

using Handler = std::function<void(ResponseWriter &, Request &)>;

namespace detail {
// Runs and clears the after-write actions queued on this task (transport only).
void runAfterWrite();
} // namespace detail
using Middleware = std::function<Handler(Handler)>;

} // namespace vx::http

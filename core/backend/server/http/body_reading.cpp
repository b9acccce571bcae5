/*
 * Reads request bodies through cpp-httplib's content reader, into memory or into a file
 * descriptor. Both entry points run the reader under guarded; a multipart body goes through
 * MultipartParser, whose part callback picks the sink that the data callback then fills. A
 * callback stops the read by returning false and leaves the cause in a flag or status, which
 * becomes an error once the reader has returned. The read deadline is thread-local state, set
 * before the reader runs and cleared before the function returns.
 */
#include "http/body_reading.h"

#include "http/body_budget.h"
#include "http/multipart.h"
#include "util/files.h"
#include "util/syslog.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace vx::http::detail {

long long contentLength(const httplib::Request &q) {
    long long found = -1;
    auto range = q.headers.equal_range("Content-Length");
    for (auto it = range.first; it != range.second; ++it) {
        const std::string &v = it->second;
        // Eighteen digits are at most 999,999,999,999,999,999, which fits a long long, so
        // std::stoll below cannot throw. Signs, blanks and an empty value are turned down here
        // too.
        if (v.empty() || v.size() > 18 || v.find_first_not_of("0123456789") != std::string::npos) return -2;
        const long long n = std::stoll(v);
        // Repeated headers are accepted when they agree: "5" and "5" give 5, while "5" and "6"
        // give -2.
        if (found >= 0 && n != found) return -2;
        found = n;
    }
    return found;
}

namespace {

std::string urlDecode(const std::string &s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Decodes '+' and %XX. Both digits are checked before std::stoi, so it cannot throw, and
        // an incomplete escape is copied as it stands: "a%20b+c%4" becomes "a b c%4".
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

void parseUrlEncoded(const std::string &text, std::multimap<std::string, std::string> &form) {
    std::size_t i = 0;
    // The last piece ends at text.size(), which sets i one past it and ends the loop. "a=1&&b"
    // gives a with "1", skips the empty piece, and gives b with an empty value.
    while (i <= text.size()) {
        std::size_t j = text.find('&', i);
        if (j == std::string::npos) j = text.size();
        std::string kv = text.substr(i, j - i);
        if (!kv.empty()) {
            std::size_t eq = kv.find('=');
            // The pair is split before it is decoded, so an encoded %26 or %3D stays part of the
            // name or value. A repeated name adds another entry to the multimap.
            form.emplace(urlDecode(kv.substr(0, eq)), eq == std::string::npos ? "" : urlDecode(kv.substr(eq + 1)));
        }
        i = j + 1;
    }
}

// Runs a read of the body; a throw on the way (the library's or one of the
// callbacks') is logged and ends the read as failed, with `threw` set.
template <class Read>
bool guarded(const Request &r, bool &threw, Read &&read) {
    try {
        return read();
    } catch (const std::exception &e) {
        log::printf("[http] %s %s: reading the body failed: %s", r.method, r.path, e.what());
    } catch (...) {
        log::printf("[http] %s %s: reading the body failed", r.method, r.path);
    }
    // Reached from the two catch blocks alone. It lets the caller tell a throw from a read that
    // merely returned false.
    threw = true;
    return false;
}

// Reads a multipart body through the library's plain reader: false when it
// cannot be read, is malformed, a callback stops it, or it ends before its
// closing delimiter.
bool readMultipart(const httplib::ContentReader &reader, const Request &r, const MultipartParser::PartFn &onPart,
                   const MultipartParser::DataFn &onData) {
    std::string boundary;
    // Without a usable boundary this fails before anything is read from the connection.
    if (!multipartBoundary(r.header("Content-Type"), boundary)) return false;
    MultipartParser parser(boundary, onPart, onData);
    return reader([&parser](const char *data, std::size_t n) { return parser.feed(data, n); }) && parser.complete();
}

} // namespace

Error readBodyWith(const httplib::ContentReader &reader, const httplib::Request &hreq, Request &r,
                   std::size_t limit) {
    const bool multipart = isMultipartForm(r.header("Content-Type"));
    const long long declared = contentLength(hreq);
    // A declared length over the limit is refused before any reading. Absent (-1) and malformed
    // (-2) lengths pass this test and are held to the limit by the running count in keep.
    if (declared > 0 && static_cast<unsigned long long>(declared) > limit) return Error(kTooLarge);
    // The form may already hold entries, so a failed read puts this copy back instead of clearing
    // the form.
    const auto formBefore = r.form;
    PacedBody paced(t_bodyGrace);
    std::size_t total = 0;
    bool tooLarge = false;
    // What is kept is charged to the memory bound as it comes.
    auto keep = [&](std::string &sink, const char *data, std::size_t n) {
        total += n;
        // Past the cap the rest is read and dropped, so the client still gets
        // the 413 on a connection in step.
        if (total > limit) {
            // The chunk that crosses the limit is dropped whole. With a limit of 100 and chunks of
            // 60 and 50, the first 60 bytes are kept and charged, the 50 are neither. Returning
            // true keeps the reader going.
            tooLarge = true;
            return true;
        }
        if (!charge(n)) {
            t_budgetRefused = true;
            return false;
        }
        sink.append(data, n);
        return true;
    };
    bool threw = false;
    bool ok = guarded(r, threw, [&] {
        if (multipart) {
            // Points into a multimap element of r.form or r.files. Multimap nodes do not move, so
            // it stays valid while later parts are added.
            std::string *sink = nullptr;
            std::string dropped;
            return readMultipart(
                reader, r,
                [&](const PartHead &part) {
                    if (part.filename.empty()) {
                        auto it = r.form.emplace(part.name, std::string());
                        sink = &it->second;
                    } else {
                        FormFile f;
                        f.field = part.name;
                        f.filename = part.filename;
                        f.contentType = part.contentType;
                        auto it = r.files.emplace(part.name, std::move(f));
                        sink = &it->second.content;
                    }
                    return true;
                },
                [&](const char *data, std::size_t n) { return keep(sink ? *sink : dropped, data, n); });
        }
        const bool read = reader([&](const char *data, std::size_t n) { return keep(r.body, data, n); });
        const std::string type = hreq.get_header_value("Content-Type");
        // A prefix test, so a charset parameter after the type does no harm. A body past the limit
        // is incomplete and must not be parsed.
        if (read && !tooLarge && type.rfind("application/x-www-form-urlencoded", 0) == 0)
            parseUrlEncoded(r.body, r.form);
        return read;
    });
    // Must come before paced.end(), which resets t_readDeadline to the clock's epoch; after that
    // every failed read would count as late.
    const bool late = !ok && std::chrono::steady_clock::now() >= t_readDeadline;
    paced.end();
    if (ok && !tooLarge) {
        // From here the bytes this thread holds count as sure to come back, so other requests may
        // wait for them. A failed read must not announce that.
        bodyComplete();
        return {};
    }
    // Nothing of a body not read in whole reaches the handler.
    r.body.clear();
    r.files.clear();
    r.form = formBefore;
    if (threw) return Error(kBroken);
    if (tooLarge) return Error(kTooLarge);
    // A declared length beyond the transport's own cap is refused (and
    // skipped) by the library before anything reaches the receiver.
    const std::string cl = hreq.get_header_value("Content-Length");
    // A well-formed length was compared at the top, so this catches malformed ones, such as a
    // number of more than 18 digits. strtoull gives its largest value on overflow, which still
    // compares as over the limit.
    if (!cl.empty() && std::strtoull(cl.c_str(), nullptr, 10) > limit) return Error(kTooLarge);
    // Tested before late, because charge also gives up when the read deadline passes while it
    // waits for room; both can then be true.
    if (t_budgetRefused) return Error(kNoRoom);
    if (late) return Error(kTooSlow);
    return Error("http: error reading the request body");
}

// Streams a body into fd: the raw bytes, or for a multipart body the content of
// the kept file part (its text fields go to r.form, capped).
StreamedBody streamBodyWith(const httplib::ContentReader &reader, const httplib::Request &hreq, Request &r, int fd,
                            const StreamLimits &lim) {
    using Status = StreamedBody::Status;
    StreamedBody out;
    // Keeps the first cause and ignores later ones, so the general checks after the read cannot
    // overwrite what a callback recorded. It returns false so that a callback can pass it on and
    // stop the read.
    auto fail = [&out](Status st, const std::string &msg) {
        if (out.status == Status::Ok) {
            out.status = st;
            out.error = Error(msg);
        }
        return false;
    };
    const std::string cl = hreq.get_header_value("Content-Length");
    if (!cl.empty() && std::strtoull(cl.c_str(), nullptr, 10) > lim.maxBytes) {
        fail(Status::TooLarge, kTooLarge);
        return out;
    }
    const auto deadline = std::chrono::steady_clock::now() + lim.total;
    std::size_t total = 0, formBytes = 0;
    // Starts as File because a body that is not multipart has no part callback to choose a sink;
    // its raw bytes go straight to fd.
    enum class Sink { None, File, Field } sink = Sink::File;
    std::string *field = nullptr;
    bool kept = false;
    auto onData = [&](const char *data, std::size_t n) {
        total += n;
        if (total > lim.maxBytes) return fail(Status::TooLarge, kTooLarge);
        if (std::chrono::steady_clock::now() > deadline)
            return fail(Status::TimedOut, "http: request body not received in time");
        if (sink == Sink::File) {
            if (!files::writeAll(fd, std::string(data, n)))
                return fail(Status::WriteFailed, std::string("write: ") + std::strerror(errno ? errno : EIO));
            out.bytes += n;
        } else if (sink == Sink::Field) {
            formBytes += n;
            // Counts the text of all fields together, not per field. These bytes also count
            // towards lim.maxBytes.
            if (formBytes > kMaxStreamedFormBytes) return fail(Status::TooLarge, kTooLarge);
            field->append(data, n);
        }
        return true;
    };
    bool ok;
    // Clears the thread's deadline on every way out, so it does not carry over to the next read on
    // this thread.
    struct DeadlineScope {
        explicit DeadlineScope(std::chrono::steady_clock::time_point d) { t_readDeadline = d; }
        ~DeadlineScope() { t_readDeadline = {}; }
    } scope(deadline);
    bool threw = false;
    ok = guarded(r, threw, [&] {
        if (!isMultipartForm(r.header("Content-Type"))) return reader(onData);
        return readMultipart(
            reader, r,
            [&](const PartHead &part) {
                if (part.filename.empty()) {
                    field = &r.form.emplace(part.name, std::string())->second;
                    sink = Sink::Field;
                } else if (!kept && (lim.field.empty() || part.name == lim.field)) {
                    // Takes the first file part that matches; an empty lim.field matches any. With
                    // lim.field "doc" and file parts "a", "doc", "doc", the second is written and
                    // the others are dropped, though their bytes still count towards the total.
                    kept = true;
                    out.filename = part.filename;
                    sink = Sink::File;
                } else {
                    sink = Sink::None;
                }
                return true;
            },
            onData);
    });
    // These run from the most specific cause to the least, since the first one recorded stays.
    // Bytes already in fd and fields already in r.form remain after a failure, so the caller has
    // to look at the status.
    if (threw) fail(Status::Unreadable, kBroken);
    if (!ok && std::chrono::steady_clock::now() >= deadline)
        fail(Status::TimedOut, "http: request body not received in time");
    if (!ok) fail(Status::Unreadable, "http: error reading the request body");
    return out;
}

} // namespace vx::http::detail

/*
 * Gives handlers their view of a request and builds the reply in the httplib response. A request
 * body is read at most once, either into memory or into a descriptor, and both ways record the
 * outcome in the same flags. The writer fixes the status at its first use, then fills the body or
 * installs a provider that the library calls after the handler has returned. Actions for after the
 * reply wait in a per-thread list, so they must be run on the thread that queued them.
 */
#include "http/request.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vx::http {
namespace {
thread_local std::vector<std::function<void()>> t_afterWrite;
// Request::var returns a reference, so a missing variable needs an object that outlives the call.
const std::string kEmpty;

// A reply header is set only when its name is a token and its value holds no
// control character but tabs: echoed from a request (a redirect's location,
// the CORS origin), a line break would split the reply.
bool fieldSafe(const std::string &name, const std::string &value) {
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (c <= 0x20 || c == 0x7f || c == ':') return false;
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}
} // namespace

const std::string &Request::var(const std::string &name) const {
    auto it = vars.find(name);
    return it == vars.end() ? kEmpty : it->second;
}

std::string Request::header(const std::string &name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

const FormFile *Request::file(const std::string &field) const {
    auto it = files.find(field);
    return it == files.end() ? nullptr : &it->second;
}

std::string Request::formValue(const std::string &name) const {
    auto it = form.find(name);
    return it == form.end() ? std::string() : it->second;
}

Error Request::readBody(std::size_t limit) {
    if (bodyRead_) return bodyError_;
    // Marked before the reader runs, so a failed read is not tried again: a later call gets the
    // stored error, even with a larger limit.
    bodyRead_ = true;
    // Without a reader there is nothing to fetch, and the body counts as complete with no error.
    if (bodyReader) bodyError_ = bodyReader(*this, limit);
    bodyComplete_ = !bodyError_;
    return bodyError_;
}

StreamedBody Request::streamBodyTo(int fd, const StreamLimits &limits) {
    StreamedBody out;
    if (bodyStreamer && bodyRead_ && bodyComplete_ && !bodyReader) {
        // No body came on the wire: what the transport has (nothing, or the
        // body of a method it reads itself).
        out = bodyStreamer(*this, fd, limits);
        return out;
    }
    if (bodyRead_ || !bodyStreamer) {
        out.status = StreamedBody::Status::Unreadable;
        out.error = Error("http: the request body was already read");
        return out;
    }
    bodyRead_ = true;
    out = bodyStreamer(*this, fd, limits);
    bodyComplete_ = out.status == StreamedBody::Status::Ok;
    // Kept so that readBody and readError report the same failure afterwards.
    if (!bodyComplete_) bodyError_ = out.error;
    return out;
}

void ResponseWriter::setHeader(const std::string &name, const std::string &value) {
    // The old values go first, so a name or value that is refused leaves the header absent rather
    // than unchanged.
    res_.headers.erase(name);
    if (fieldSafe(name, value)) res_.headers.emplace(name, value);
}

void ResponseWriter::addHeader(const std::string &name, const std::string &value) {
    if (fieldSafe(name, value)) res_.headers.emplace(name, value);
}

std::string ResponseWriter::header(const std::string &name) const {
    auto it = res_.headers.find(name);
    return it == res_.headers.end() ? std::string() : it->second;
}

void ResponseWriter::removeHeader(const std::string &name) { res_.headers.erase(name); }

void ResponseWriter::writeHeader(int status) {
    // Zero means that no status has been chosen; later calls change neither the stored status nor
    // the reply.
    if (status_ != 0) return;
    status_ = status;
    res_.status = status;
}

void ResponseWriter::write(const std::string &data) {
    // Has no effect once a status is set, so an error status must be written before its body.
    writeHeader(200);
    res_.body += data;
}

Error ResponseWriter::sendFile(int fd, const std::string &contentType) {
    // Closes the descriptor when the last copy of the provider goes.
    auto file = std::shared_ptr<int>(new int(fd), [](int *p) {
        ::close(*p);
        delete p;
    });
    struct stat st {};
    // From here on each return closes the descriptor through the shared pointer; the error text is
    // built before that close can change errno.
    if (::fstat(fd, &st) != 0) return Error(std::string("fstat: ") + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return Error("not a regular file");
    writeHeader(200);
    res_.body.clear();
    res_.set_content_provider(
        static_cast<std::size_t>(st.st_size), contentType,
        [file](std::size_t offset, std::size_t length, httplib::DataSink &sink) {
            char buf[64 * 1024];
            const std::size_t want = length < sizeof buf ? length : sizeof buf;
            ssize_t n;
            do {
                // Reads at the given offset without moving a file position. A file of 150000 bytes
                // goes out as 65536, 65536 and 18928 bytes.
                n = ::pread(*file, buf, want, static_cast<off_t>(offset));
            } while (n < 0 && errno == EINTR);
            // An end of file here comes before the announced length has been sent, so it is a
            // failure like a read error.
            if (n <= 0) return false;
            return sink.write(buf, static_cast<std::size_t>(n));
        });
    return {};
}

void ResponseWriter::sendStream(const std::string &contentType, std::function<bool(std::string &)> next) {
    writeHeader(200);
    res_.body.clear();
    // One state for every copy of the provider the library makes.
    auto make = std::make_shared<std::function<bool(std::string &)>>(std::move(next));
    res_.set_chunked_content_provider(contentType, [make](std::size_t, httplib::DataSink &sink) {
        std::string chunk;
        if (!(*make)(chunk)) return false;
        // An empty chunk is the end mark, so a producer with nothing ready yet has to wait inside
        // its call.
        if (chunk.empty()) {
            sink.done();
            return true;
        }
        return sink.write(chunk.data(), chunk.size());
    });
}

void ResponseWriter::afterWrite(std::function<void()> fn) { t_afterWrite.push_back(std::move(fn)); }

void textError(ResponseWriter &w, int status, const std::string &body) {
    w.setHeader("Content-Type", "text/plain; charset=utf-8");
    w.setHeader("X-Content-Type-Options", "nosniff");
    // The status must come before the body, since write would otherwise settle on 200.
    w.writeHeader(status);
    w.write(body);
}

namespace detail {
void runAfterWrite() {
    std::vector<std::function<void()>> list;
    // The list is emptied before anything runs, so an action that queues another one does not
    // disturb this loop; the new one waits for the next run.
    list.swap(t_afterWrite);
    for (auto &fn : list) {
        try {
            fn();
        } catch (...) {
        }
    }
}
} // namespace detail

} // namespace vx::http

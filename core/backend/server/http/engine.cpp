#include "http/engine.h"

#include "http/body_budget.h"
#include "http/body_reading.h"
#include "http/compression.h"
#include "http/hidden_headers.h"
#include "http/middleware.h"
#include "http/transport.h"

#include "response.h"
#include "util/files.h"
#include "util/syslog.h"

#include <cerrno>
#include <chrono>
#include <cstring>

namespace vx::http {
using namespace detail;

namespace {

// The transport's replies.
void tooLarge(ResponseWriter &w, Request &) { Response(w).Send(413, kTooLarge); }
Handler envelope(int status, const char *text) {
    return [status, text](ResponseWriter &w, Request &) { Response(w).Send(status, text); };
}
Handler plainError(int status, const char *text) {
    return [status, text](ResponseWriter &w, Request &) { textError(w, status, text); };
}

// Set once the library has parsed a request head and routes the request.
thread_local bool t_routed = false;

// Set once the server's own serving has taken the request over (it then
// decides itself whether the connection goes on).
thread_local bool t_served = false;

// Set when the reply being written ends its connection.
thread_local bool t_closeAfterReply = false;

void closeAfterReply(httplib::Response &res) {
    res.set_header("Connection", "close");
    t_closeAfterReply = true;
}

} // namespace

bool detail::Engine::serveRequest(httplib::Stream &strm, bool closeAfter) {
    t_closeAfterReply = false;
    t_routed = false;
    t_served = false;
    bool closed = false;
    try {
        // False: nothing more to read, or a request it could not parse.
        if (!process_request(strm, closeAfter, closed, hideFromLibrary)) closed = true;
    } catch (...) {
        closed = true;
    }
    return !closed && !t_closeAfterReply && t_routed;
}

void Server::configure() {
    svr_ = std::make_unique<Engine>();
    svr_->set_payload_max_length(kMaxImportBytes);

    // Framing, before any body is read: a broken Content-Length is refused, a
    // declared length beyond every cap answered 413 at once. Methods whose
    // bodies the library reads itself (GET, HEAD, OPTIONS) take their share
    // of the body memory here and need a length.
    svr_->set_pre_routing_handler([this](const httplib::Request &q, httplib::Response &s) {
        t_routed = true;
        t_readDeadline = {};
        const long long cl = contentLength(q);
        ResponseWriter w(s);
        // Refused before any body is read; the connection ends with the reply.
        auto refuse = [&](const Handler &reply) {
            closeAfterReply(s);
            Request r = fromLibrary(q);
            mux_.answer(w, r, reply);
            return httplib::Server::HandlerResponse::Handled;
        };
        if (cl == -2) return refuse(plainError(400, "Bad Request"));
        const bool libraryReads = !(q.method == "POST" || q.method == "PUT" || q.method == "PATCH" ||
                                    q.method == "DELETE");
        std::size_t cap = kMaxBodyBytes;
        if (!libraryReads && cl > static_cast<long long>(kMaxBodyBytes)) {
            Request probe;
            probe.method = q.method;
            probe.path = q.path;
            probe.target = q.target;
            if (mux_.resolve(probe).streaming) cap = kMaxImportBytes;
        }
        if (cl > static_cast<long long>(cap)) return refuse(tooLarge);
        if (libraryReads && q.has_header("Transfer-Encoding")) return refuse(plainError(411, "Length Required"));
        if (libraryReads && cl > 0) {
            // The library reads this body next: paced and charged as it comes.
            t_readDeadline = std::chrono::steady_clock::now() + bodyGrace_;
            t_paced = true;
            t_chargeReads = true;
            t_budgetRefused = false;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    // Replies the library makes itself end the connection: after a head it
    // could not parse (a request line too long) what follows cannot be trusted
    // to start a request, and after a request with a body that nothing of the
    // server's read (a method no route takes) the rest of it would be read as
    // one.
    svr_->set_error_handler(httplib::Server::HandlerWithResponse(
        [](const httplib::Request &q, httplib::Response &s) {
            const long long cl = contentLength(q);
            const bool bodyLeft = !t_served && (q.has_header("Transfer-Encoding") || cl > 0 || cl == -2);
            if (!t_routed || bodyLeft) closeAfterReply(s);
            return httplib::Server::HandlerResponse::Unhandled;
        }));

    // A throw that passes every handler of the server's own (in the library,
    // or before a request reached serveOne) is answered like a handler's:
    // the envelope, never the exception's text (the library would put it in
    // a header), and the connection ends, the rest of a body perhaps unread.
    svr_->set_exception_handler([](const httplib::Request &q, httplib::Response &s, std::exception_ptr ep) {
        try {
            if (ep) std::rethrow_exception(ep);
        } catch (const std::exception &e) {
            log::printf("[http] %s %s: request failed: %s", q.method, q.path, e.what());
        } catch (...) {
            log::printf("[http] %s %s: request failed", q.method, q.path);
        }
        // What the reply held so far goes, and what it took (a file) is let go.
        if (s.content_provider_resource_releaser_) s.content_provider_resource_releaser_(false);
        const std::string version = s.version;
        s = httplib::Response();
        s.version = version;
        ResponseWriter w(s);
        Response(w).Send(500, "Internal Server Error");
        closeAfterReply(s);
    });

    auto serveOne = [this](const httplib::Request &hreq, httplib::Response &hres,
                           const httplib::ContentReader *reader) {
        t_served = true;
        if (t_chargeReads) {
            // The library has read the body in whole.
            t_paced = t_chargeReads = false;
            t_readDeadline = {};
            bodyComplete();
        }
        Request req = fromLibrary(hreq);
        ResponseWriter w(hres);
        // Reading the body and running the handler share one catch: a throw
        // from either is answered here, never by the library.
        try {
            Mux::Target target = mux_.resolve(req);
            // A request with neither Content-Length nor Transfer-Encoding has no body
            // (RFC 9112); the library would otherwise wait for the peer to close.
            if (reader && !hreq.has_header("Content-Length") && !hreq.has_header("Transfer-Encoding")) {
                reader = nullptr;
            }
            if (reader) {
                req.bodyReader = [reader, &hreq](Request &r, std::size_t limit) {
                    return readBodyWith(*reader, hreq, r, limit);
                };
                req.bodyStreamer = [reader, &hreq](Request &r, int fd, const StreamLimits &lim) {
                    return streamBodyWith(*reader, hreq, r, fd, lim);
                };
                if (!target.streaming) {
                    // Over the cap the transport answers; a body that could not be
                    // read whole goes to the handler as its read error.
                    // Too slow or no room: answered here, the handler never runs.
                    if (Error e = req.readBody(kMaxBodyBytes)) {
                        const Handler reply = e.message() == kTooLarge ? Handler(tooLarge)
                                              : e.message() == kTooSlow ? envelope(408, kTooSlow)
                                              : e.message() == kNoRoom  ? envelope(503, kNoRoom)
                                              : e.message() == kBroken  ? envelope(400, kBroken)
                                                                        : Handler();
                        if (reply) {
                            closeAfterReply(hres);
                            mux_.answer(w, req, reply);
                            return;
                        }
                    }
                }
            } else {
                req.body = hreq.body;
                req.bodyRead_ = true;
                req.bodyComplete_ = true;
                req.bodyStreamer = [&hreq](Request &, int fd, const StreamLimits &lim) {
                    StreamedBody out;
                    if (hreq.body.size() > lim.maxBytes) {
                        out.status = StreamedBody::Status::TooLarge;
                        out.error = Error(kTooLarge);
                    } else if (!files::writeAll(fd, hreq.body)) {
                        out.status = StreamedBody::Status::WriteFailed;
                        out.error = Error(std::string("write: ") + std::strerror(errno ? errno : EIO));
                    } else {
                        out.bytes = hreq.body.size();
                    }
                    return out;
                };
            }
            target.handler(w, req);
        } catch (const std::exception &e) {
            log::printf("[http] %s %s: handler failed: %s", req.method, req.path, e.what());
            if (!w.statusWritten()) Response(w).Send(500, "Internal Server Error");
        } catch (...) {
            log::printf("[http] %s %s: handler failed", req.method, req.path);
            if (!w.statusWritten()) Response(w).Send(500, "Internal Server Error");
        }
        if (!req.bodyComplete_) {
            // A body left unread or read only in part: the connection is out
            // of step and cannot be reused.
            closeAfterReply(hres);
        }
        if (!w.statusWritten()) w.writeHeader(200);
        compressReply(req, hres);
    };
    auto plain = [serveOne](const httplib::Request &q, httplib::Response &s) { serveOne(q, s, nullptr); };
    auto withBody = [serveOne](const httplib::Request &q, httplib::Response &s, const httplib::ContentReader &c) {
        serveOne(q, s, &c);
    };
    // Every path, also one with a line break in it ("." stops at one).
    const char *const anyPath = "[\\s\\S]*";
    svr_->Get(anyPath, plain);
    svr_->Options(anyPath, plain);
    svr_->Post(anyPath, withBody);
    svr_->Put(anyPath, withBody);
    svr_->Patch(anyPath, withBody);
    svr_->Delete(anyPath, withBody);
}

} // namespace vx::http

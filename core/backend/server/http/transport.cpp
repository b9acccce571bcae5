#include "http/transport.h"

#include "http/middleware.h"

#include "response.h"
#include "util/path.h"
#include "util/syslog.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace vx::http {
namespace {

const char *const kTooLarge = "http: request body too large";

// One thread per connection instead of a fixed pool; shutdown() waits for all.
class ThreadPerTask : public httplib::TaskQueue {
public:
    void enqueue(std::function<void()> fn) override {
        auto task = std::make_shared<std::function<void()>>(std::move(fn));
        {
            std::lock_guard<std::mutex> g(st_->m);
            ++st_->active;
        }
        auto st = st_;
        auto body = [st, task] {
            try {
                (*task)();
            } catch (...) {
            }
            // Actions of a reply whose write never reached the hook.
            detail::runAfterWrite();
            std::lock_guard<std::mutex> g(st->m);
            --st->active;
            st->cv.notify_all();
        };
        try {
            std::thread(body).detach();
        } catch (const std::system_error &) {
            body(); // no thread available: serve on the accepting task
        }
    }
    void shutdown() override {
        std::unique_lock<std::mutex> lock(st_->m);
        st_->cv.wait(lock, [&] { return st_->active == 0; });
    }

private:
    struct State {
        std::mutex m;
        std::condition_variable cv;
        std::size_t active = 0;
    };
    std::shared_ptr<State> st_ = std::make_shared<State>();
};

std::string urlDecode(const std::string &s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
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
    while (i <= text.size()) {
        std::size_t j = text.find('&', i);
        if (j == std::string::npos) j = text.size();
        std::string kv = text.substr(i, j - i);
        if (!kv.empty()) {
            std::size_t eq = kv.find('=');
            form.emplace(urlDecode(kv.substr(0, eq)), eq == std::string::npos ? "" : urlDecode(kv.substr(eq + 1)));
        }
        i = j + 1;
    }
}

Error readBodyWith(const httplib::ContentReader &reader, const httplib::Request &hreq, Request &r,
                   std::size_t limit) {
    std::size_t total = 0;
    bool tooLarge = false;
    bool ok = false;
    if (hreq.is_multipart_form_data()) {
        std::string *sink = nullptr;
        ok = reader(
            [&](const httplib::MultipartFormData &part) {
                if (part.filename.empty()) {
                    auto it = r.form.emplace(part.name, std::string());
                    sink = &it->second;
                } else {
                    FormFile f;
                    f.field = part.name;
                    f.filename = part.filename;
                    f.contentType = part.content_type;
                    auto it = r.files.emplace(part.name, std::move(f));
                    sink = &it->second.content;
                }
                return true;
            },
            [&](const char *data, std::size_t n) {
                // Past the cap the rest is read and dropped, so the client
                // still gets the 413 on a connection in step.
                total += n;
                if (total > limit) tooLarge = true;
                else if (sink) sink->append(data, n);
                return true;
            });
    } else {
        ok = reader([&](const char *data, std::size_t n) {
            total += n;
            if (total > limit) tooLarge = true;
            else r.body.append(data, n);
            return true;
        });
        const std::string type = hreq.get_header_value("Content-Type");
        if (ok && type.rfind("application/x-www-form-urlencoded", 0) == 0) parseUrlEncoded(r.body, r.form);
    }
    if (tooLarge) {
        r.body.clear();
        r.files.clear();
        return Error(kTooLarge);
    }
    if (!ok) {
        // A declared length beyond the transport's own cap is refused (and
        // skipped) by the library before anything reaches the receiver.
        const std::string cl = hreq.get_header_value("Content-Length");
        if (!cl.empty() && std::strtoull(cl.c_str(), nullptr, 10) > limit) return Error(kTooLarge);
        return Error("http: error reading the request body");
    }
    return {};
}

// Go-style cleaning of a request path: keeps a trailing slash.
std::string cleanRequestPath(const std::string &p) {
    if (p.empty()) return "/";
    std::string np = path::clean(p[0] == '/' ? p : "/" + p);
    if (p.back() == '/' && np != "/") np += '/';
    return np;
}

void redirectTo(ResponseWriter &w, const Request &r, const std::string &to) {
    std::string target = to;
    std::size_t q = r.target.find('?');
    if (q != std::string::npos) target += r.target.substr(q);
    w.setHeader("Location", target);
    w.writeHeader(301);
}

} // namespace

void Mux::handle(const std::string &prefix, Handler h) { mounts_.push_back({prefix, std::move(h), nullptr, {}}); }

void Mux::handleRouter(const std::string &prefix, const Router &router, Middleware wrap) {
    mounts_.push_back({prefix, {}, &router, std::move(wrap)});
}

Mux::Target Mux::resolve(const Request &req) const {
    const std::string clean = cleanRequestPath(req.path);
    if (clean != req.path) {
        return {[clean](ResponseWriter &w, Request &r) { redirectTo(w, r, clean); }, false};
    }
    const Mount *best = nullptr;
    for (const Mount &m : mounts_) {
        const bool match = req.path.compare(0, m.prefix.size(), m.prefix) == 0;
        if (match && (!best || m.prefix.size() > best->prefix.size())) best = &m;
    }
    // "/vx-admin" is sent to "/vx-admin/" when that tree is mounted.
    for (const Mount &m : mounts_) {
        if (m.prefix.size() > 1 && m.prefix.back() == '/' && req.path + "/" == m.prefix &&
            (!best || best->prefix.size() < m.prefix.size())) {
            std::string to = m.prefix;
            return {[to](ResponseWriter &w, Request &r) { redirectTo(w, r, to); }, false};
        }
    }
    if (!best) {
        return {[](ResponseWriter &w, Request &) {
                    w.setHeader("Content-Type", "text/plain; charset=utf-8");
                    w.writeHeader(404);
                    w.write("404 page not found\n");
                },
                false};
    }
    if (!best->router) return {best->handler, false};
    auto match = std::make_shared<Router::Match>();
    const Router::Result result = best->router->match(req.method, req.path, *match);
    Handler h = [match, result](ResponseWriter &w, Request &r) { Router::serveMatch(*match, result, w, r); };
    if (best->wrap) h = best->wrap(h);
    return {h, result == Router::Result::Found && match->route->streaming()};
}

Server::Server(const Mux &mux) : mux_(mux) { configure(); }

Server::~Server() { stop(); }

void Server::configure() {
    svr_ = std::make_unique<httplib::Server>();
    svr_->new_task_queue = [] { return new ThreadPerTask(); };
    svr_->set_payload_max_length(kMaxImportBytes);
    svr_->set_logger([](const httplib::Request &, const httplib::Response &) { detail::runAfterWrite(); });

    // Methods whose bodies the transport reads itself (GET, HEAD, OPTIONS) get
    // the same cap, refused before anything is read.
    svr_->set_pre_routing_handler([](const httplib::Request &q, httplib::Response &s) {
        if (q.method == "POST" || q.method == "PUT" || q.method == "PATCH" || q.method == "DELETE")
            return httplib::Server::HandlerResponse::Unhandled;
        const std::string cl = q.get_header_value("Content-Length");
        if (cl.empty() || std::strtoull(cl.c_str(), nullptr, 10) <= kMaxBodyBytes)
            return httplib::Server::HandlerResponse::Unhandled;
        ResponseWriter w(s);
        s.set_header("Connection", "close");
        Response(w).Send(413, kTooLarge);
        return httplib::Server::HandlerResponse::Handled;
    });

    auto serveOne = [this](const httplib::Request &hreq, httplib::Response &hres,
                           const httplib::ContentReader *reader) {
        Request req;
        req.method = hreq.method;
        req.path = hreq.path;
        req.target = hreq.target;
        req.remoteAddr = hreq.remote_addr;
        req.headers = hreq.headers;
        for (const auto &p : hreq.params) req.form.emplace(p.first, p.second);
        ResponseWriter w(hres);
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
            if (!target.streaming) {
                if (Error e = req.readBody(kMaxBodyBytes)) {
                    if (e.message() != kTooLarge) hres.set_header("Connection", "close");
                    Response(w).Send(e.message() == kTooLarge ? 413 : 400, e.message());
                    return;
                }
            }
        } else {
            req.body = hreq.body;
            req.bodyRead_ = true;
        }
        try {
            target.handler(w, req);
        } catch (const std::exception &e) {
            log::printf("[http] %s %s: handler failed: %s", req.method, req.path, e.what());
            if (!w.statusWritten()) Response(w).Send(500, "Internal Server Error");
        } catch (...) {
            log::printf("[http] %s %s: handler failed", req.method, req.path);
            if (!w.statusWritten()) Response(w).Send(500, "Internal Server Error");
        }
        if (req.bodyReader && !req.bodyRead()) {
            // A streaming handler that left its body unread: the connection
            // cannot be reused.
            hres.set_header("Connection", "close");
        }
        if (!w.statusWritten()) w.writeHeader(200);
    };
    auto plain = [serveOne](const httplib::Request &q, httplib::Response &s) { serveOne(q, s, nullptr); };
    auto withBody = [serveOne](const httplib::Request &q, httplib::Response &s, const httplib::ContentReader &c) {
        serveOne(q, s, &c);
    };
    svr_->Get(".*", plain);
    svr_->Options(".*", plain);
    svr_->Post(".*", withBody);
    svr_->Put(".*", withBody);
    svr_->Patch(".*", withBody);
    svr_->Delete(".*", withBody);
}

Error Server::bind(const std::string &address) {
    std::string host, portText;
    if (!address.empty() && address[0] == '[') {
        std::size_t close = address.find(']');
        if (close == std::string::npos || close + 1 >= address.size() || address[close + 1] != ':')
            return Error("listen tcp " + address + ": missing port in address");
        host = address.substr(1, close - 1);
        portText = address.substr(close + 2);
    } else {
        std::size_t colon = address.rfind(':');
        if (colon == std::string::npos) return Error("listen tcp " + address + ": missing port in address");
        host = address.substr(0, colon);
        portText = address.substr(colon + 1);
    }
    char *end = nullptr;
    long port = std::strtol(portText.c_str(), &end, 10);
    if (portText.empty() || *end != '\0' || port < 0 || port > 65535)
        return Error("listen tcp " + address + ": invalid port");
    if (host.empty()) host = "0.0.0.0";
    host_ = host;
    svr_->set_read_timeout(timeoutSeconds_, 0);
    svr_->set_write_timeout(timeoutSeconds_, 0);
    errno = 0;
    if (port == 0) {
        int p = svr_->bind_to_any_port(host);
        if (p < 0) return Error("listen tcp " + address + ": " + std::strerror(errno ? errno : EADDRNOTAVAIL));
        port_ = p;
    } else {
        if (!svr_->bind_to_port(host, static_cast<int>(port)))
            return Error("listen tcp " + address + ": bind: " + std::strerror(errno ? errno : EADDRINUSE));
        port_ = static_cast<int>(port);
    }
    return {};
}

std::string Server::selfHost() const {
    if (host_ == "0.0.0.0" || host_.empty()) return "127.0.0.1";
    if (host_ == "::") return "::1";
    return host_;
}

Error Server::serve() {
    if (!svr_->listen_after_bind()) return Error("http: Server closed");
    return Error("http: Server closed");
}

Error Server::listenAndServe(const std::string &address) {
    if (Error e = bind(address)) return e;
    return serve();
}

void Server::stop() {
    if (svr_) svr_->stop();
}

void ignoreSigpipe() { std::signal(SIGPIPE, SIG_IGN); }

} // namespace vx::http

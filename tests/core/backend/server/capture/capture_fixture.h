/*
 * Runs a route handler in-process: call() puts path variables and body into a request, passes it
 * with a writer over a bare httplib response, and hands back what the handler left there. DataDir
 * points the application's directories at a new temporary tree, so it must be constructed before
 * code that resolves file paths, and outlive it. The tree is deleted with the object.
 */
#pragma once

// Calling handlers directly, and a temporary data directory per test.

#include "http/request.h"
#include "server_fixture.h"
#include "util/app.h"

#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace capturetest {

struct Reply {
    int status = 0;
    std::string body;
    std::string contentType;
};

template <class F>
Reply call(F &&handler, std::map<std::string, std::string> vars = {}, std::string body = {}) {
    httplib::Response raw;
    vx::http::ResponseWriter w(raw);
    vx::http::Request req;
    req.vars = std::move(vars);
    req.body = std::move(body);
    handler(w, req);
    return {w.status(), raw.body, w.header("Content-Type")};
}

inline std::string envelope(int code, const std::string &message) {
    return "{\"Code\":" + std::to_string(code) + ",\"Message\":\"" + message + "\"}";
}

using vxtest::readFile;
inline bool exists(const std::string &path) { return vxtest::fileExists(path); }
inline mode_t modeOf(const std::string &path) { return vxtest::fileMode(path); }
inline void writeFile(const std::string &path, const std::string &text) { vxtest::writeFile(path, text); }

// A fresh data directory with cfg/, made the server's data directory.
class DataDir {
public:
    explicit DataDir(const char *pattern = "/tmp/capture-XXXXXX") {
        // mkdtemp overwrites the X's in place, so it needs a writable copy of the pattern.
        std::string t = pattern;
        char *made = ::mkdtemp(t.data());
        dir_ = made ? made : "";
        ::mkdir((dir_ + "/cfg").c_str(), 0755);
        vx::app::setDirs(dir_, dir_ + "/storage", dir_ + "/converter");
    }
    ~DataDir() {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    const std::string &path() const { return dir_; }
    std::string operator/(const std::string &rel) const { return dir_ + "/" + rel; }

private:
    std::string dir_;
};

} // namespace capturetest

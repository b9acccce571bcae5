/*
 * Answers requests for files and directory listings below a root directory. The handler made by
 * fileServer strips the prefix, refuses control characters, sends index.html requests to their
 * directory and cleans the path, and only then asks the file system what is there. It ends in a
 * redirect, an error, serveFile or serveListing. The content type comes from the extension first
 * and, where that says nothing useful, from the leading bytes. The handler holds just its two
 * settings, so concurrent requests share no changing state.
 */
#include "http/static_files.h"

#include "http/mux.h"

#include "util/files.h"
#include "util/format.h"
#include "util/path.h"

#include <algorithm>
#include <ctime>
#include <dirent.h>
#include <map>
#include <sys/stat.h>
#include <vector>

namespace vx::http {
namespace {

// Works byte by byte, which keeps UTF-8 sequences whole: their bytes all lie above the ASCII
// characters replaced here.
std::string htmlEscape(const std::string &s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '"': out += "&#34;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

// Formats in UTC because the text ends in a literal GMT. gmtime_r fills a local struct, so several
// workers can format dates at once. strftime takes day and month names from the process locale, so
// the English names HTTP needs depend on the C locale.
std::string httpDate(std::time_t t) {
    struct tm g {};
    ::gmtime_r(&t, &g);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &g);
    return buf;
}

// Judges by the first 512 bytes at most. Control bytes mean binary, except 0x09 to 0x0d (tab to
// carriage return) and 0x1b (escape). Bytes from 0x80 up pass, so UTF-8 counts as text, and so
// does an empty file.
bool looksLikeText(const std::string &data) {
    std::size_t n = std::min<std::size_t>(data.size(), 512);
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        if (c < 0x09 || (c > 0x0d && c < 0x20 && c != 0x1b)) return false;
    }
    return true;
}

void notFound(ResponseWriter &w) { textError(w, 404, "404 page not found\n"); }


// Reads the whole file into memory before any header is set, so a failed read can still become a
// clean 403 reply. The caller passes the stat result of this same file, which supplies the
// modification time.
void serveFile(ResponseWriter &w, const Request &r, const std::string &file, const struct stat &st) {
    std::string data;
    if (Error e = files::read(file, data)) {
        textError(w, 403, "403 Forbidden\n");
        return;
    }
    w.setHeader("X-Content-Type-Options", "nosniff");
    w.setHeader("Last-Modified", httpDate(st.st_mtime));
    const std::string ims = r.header("If-Modified-Since");
    // Compares text, not time: the client has to send back the exact Last-Modified value. A later
    // date or another date format gets the full reply.
    if (!ims.empty() && ims == httpDate(st.st_mtime)) {
        w.writeHeader(304);
        return;
    }
    std::string type = contentTypeFor(file);
    // Extensions listed as octet-stream reach this test as well as unknown ones, so a .vx file
    // with readable content goes out as plain text.
    if (type == "application/octet-stream" && looksLikeText(data)) type = "text/plain; charset=utf-8";
    w.setHeader("Content-Type", type);
    w.writeHeader(200);
    w.write(data);
}

// Collects all names before writing anything, so a directory that cannot be opened still gets a
// 500 status.
void serveListing(ResponseWriter &w, const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = ::opendir(dir.c_str())) {
        while (dirent *e = ::readdir(d)) {
            std::string n = e->d_name;
            if (n == "." || n == "..") continue;
            struct stat st {};
            // stat follows symbolic links, so a link to a directory gets the slash too. An entry
            // that cannot be examined, such as a dangling link, is listed without one.
            if (::stat((dir + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) n += "/";
            names.push_back(n);
        }
        ::closedir(d);
    } else {
        w.setHeader("Content-Type", "text/plain; charset=utf-8");
        w.writeHeader(500);
        w.write("Error reading directory\n");
        return;
    }
    // readdir promises no order. This one is by byte value, so capitals come before small letters.
    std::sort(names.begin(), names.end());
    std::string body = "<pre>\n";
    // The links are relative and resolve correctly only from a URL ending in a slash, which the
    // handler enforces before it lists.
    for (const auto &n : names) body += "<a href=\"" + path::escape(n) + "\">" + htmlEscape(n) + "</a>\n";
    body += "</pre>\n";
    w.setHeader("Content-Type", "text/html; charset=utf-8");
    w.setHeader("X-Content-Type-Options", "nosniff");
    w.writeHeader(200);
    w.write(body);
}

} // namespace

std::string contentTypeFor(const std::string &name) {
    static const std::map<std::string, std::string> types = {
        {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
        {".map", "application/json"},          {".txt", "text/plain; charset=utf-8"},
        {".xml", "text/xml; charset=utf-8"},   {".svg", "image/svg+xml"},
        {".png", "image/png"},                 {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},               {".gif", "image/gif"},
        {".ico", "image/x-icon"},              {".webp", "image/webp"},
        {".woff", "font/woff"},                {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},                  {".otf", "font/otf"},
        {".eot", "application/vnd.ms-fontobject"}, {".wasm", "application/wasm"},
        {".pdf", "application/pdf"},           {".gz", "application/gzip"},
        {".vx", "application/octet-stream"},
    };
    std::string base = path::base(name);
    // The last dot counts: "a.tar.gz" is looked up as ".gz". Taking the base name first keeps a
    // dot in a directory name out of it.
    std::size_t dot = base.rfind('.');
    if (dot == std::string::npos) return "application/octet-stream";
    std::string ext = base.substr(dot);
    auto it = types.find(lowerAscii(ext));
    return it == types.end() ? "application/octet-stream" : it->second;
}

// The lambda copies both strings, because the handler outlives this call.
Handler fileServer(const std::string &root, const std::string &stripPrefix) {
    return [root, stripPrefix](ResponseWriter &w, Request &r) {
        std::string upath = r.path;
        if (!stripPrefix.empty()) {
            if (upath.compare(0, stripPrefix.size(), stripPrefix) != 0) {
                notFound(w);
                return;
            }
            upath = upath.substr(stripPrefix.size());
        }
        // A decoded NUL would cut the name the system opens short of the name
        // the content type is read from; no file of a tree has a control
        // character in its name.
        for (unsigned char c : upath) {
            if (c < 0x20 || c == 0x7f) {
                notFound(w);
                return;
            }
        }
        // Stripping "/static/" from "/static/a.css" leaves "a.css", which needs its slash back
        // before it is joined to the root. An empty path becomes "/", so upath.back() below is
        // valid.
        if (upath.empty() || upath[0] != '/') upath = "/" + upath;
        // A request for .../index.html is sent to its directory.
        const std::string indexSuffix = "/index.html";
        // Tested before the file system is asked, so the redirect is sent whether or not the file
        // exists.
        if (upath.size() >= indexSuffix.size() &&
            upath.compare(upath.size() - indexSuffix.size(), indexSuffix.size(), indexSuffix) == 0) {
            redirectTo(w, r, "./");
            return;
        }
        const std::string clean = path::clean(upath);
        const std::string file = clean == "/" ? root : root + clean;
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0) {
            notFound(w);
            return;
        }
        // Taken from the path as requested, since the cleaned one need not keep a trailing slash.
        const bool slash = upath.back() == '/';
        if (S_ISDIR(st.st_mode)) {
            if (!slash) {
                // Relative to the request: "/a/docs" with "docs/" resolves to "/a/docs/".
                redirectTo(w, r, path::base(upath) + "/");
                return;
            }
            struct stat ist {};
            const std::string index = file + "/index.html";
            // A directory that happens to be named index.html does not count, and the listing is
            // shown instead.
            if (::stat(index.c_str(), &ist) == 0 && S_ISREG(ist.st_mode)) {
                serveFile(w, r, index, ist);
                return;
            }
            serveListing(w, file);
            return;
        }
        if (slash) {
            // A file asked for as a directory: from "/a/b.txt/", "../b.txt" resolves to
            // "/a/b.txt".
            redirectTo(w, r, "../" + path::base(clean));
            return;
        }
        // Keeps out pipes, sockets and devices, where a read could block the worker or never end.
        if (!S_ISREG(st.st_mode)) {
            notFound(w);
            return;
        }
        serveFile(w, r, file, st);
    };
}

} // namespace vx::http

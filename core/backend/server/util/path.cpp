/*
 * Handles slash-separated paths purely as text, without consulting the file system, so symbolic
 * links play no part.
 */
#include "util/path.h"

#include <cctype>
#include <vector>

namespace vx::path {

std::string clean(const std::string &p) {
    if (p.empty()) return ".";
    const bool rooted = p[0] == '/';
    std::vector<std::string> parts;
    std::size_t i = 0;
    while (i <= p.size()) {
        std::size_t j = p.find('/', i);
        if (j == std::string::npos) j = p.size();
        std::string el = p.substr(i, j - i);
        i = j + 1;
        if (el.empty() || el == ".") continue;
        if (el == "..") {
            // ".." removes the element before it. With none left, a rooted path drops it and a
            // relative one keeps it: "/../a" becomes "/a", while "a/../../b" becomes "../b".
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back("..");
            }
            continue;
        }
        parts.push_back(el);
    }
    std::string out = rooted ? "/" : "";
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k) out += '/';
        out += parts[k];
    }
    // A relative path that cancels out, such as "a/..", becomes ".".
    return out.empty() ? "." : out;
}

// A path ending in "/" yields an empty string.
std::string base(const std::string &p) {
    std::size_t pos = p.rfind('/');
    return pos == std::string::npos ? p : p.substr(pos + 1);
}

// Percent-encodes byte by byte but keeps "/", so separators survive: "a b/c" becomes "a%20b/c".
std::string escape(const std::string &p) {
    static const char *hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : p) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

} // namespace vx::path

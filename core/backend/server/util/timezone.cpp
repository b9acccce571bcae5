/*
 * Guards the process time zone with one mutex: the setter, the getter, both conversions and the
 * environment copy hold it for their whole body, since setenv can invalidate the strings that
 * getenv and environ point to. The two name checks use no shared state and take no lock. The mutex
 * is not recursive, so code holding it must use getLocked, not get.
 */
#include "util/timezone.h"

#include "util/files.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <regex>
#include <unistd.h>

extern char **environ;

namespace vx::tz {
namespace {
std::mutex &mu() {
    static std::mutex m;
    return m;
}

// The caller holds mu(); the text is copied because getenv's pointer may not outlive the next
// setenv.
std::string getLocked() {
    const char *v = std::getenv("TZ");
    return v ? v : "";
}
} // namespace

void set(const std::string &name) {
    std::lock_guard<std::mutex> g(mu());
    ::setenv("TZ", name.c_str(), 1);
    ::tzset();
}

std::string get() {
    std::lock_guard<std::mutex> g(mu());
    return getLocked();
}

struct tm localTime(std::time_t t) {
    std::lock_guard<std::mutex> g(mu());
    struct tm out {};
    ::localtime_r(&t, &out);
    return out;
}

std::vector<std::string> environment() {
    std::lock_guard<std::mutex> g(mu());
    std::vector<std::string> env;
    for (char **e = environ; e && *e; ++e) env.emplace_back(*e);
    return env;
}

bool wellFormedZoneName(const std::string &name) {
    static const std::regex re("[A-Za-z0-9/_+-]{1,64}");
    if (!std::regex_match(name, re) || name[0] == '/') return false;
    std::size_t i = 0;
    // Takes one element between slashes per round: "a/../b" yields "a", then "..", and fails.
    while (i <= name.size()) {
        std::size_t j = name.find('/', i);
        if (j == std::string::npos) j = name.size();
        std::string el = name.substr(i, j - i);
        if (el == "." || el == "..") return false;
        i = j + 1;
    }
    return true;
}

bool zoneLoadable(const std::string &name) {
    if (name.empty() || name == "UTC") return true;
    // Stricter than wellFormedZoneName: ".." is refused even inside an element, as in "a..b".
    if (name[0] == '/' || name.find("..") != std::string::npos) return false;
    Error err;
    const int fd = files::openRegular("/usr/share/zoneinfo/" + name, err);
    if (fd < 0) return false;
    char magic[4] = {};
    const bool ok = ::read(fd, magic, 4) == 4 && std::memcmp(magic, "TZif", 4) == 0;
    ::close(fd);
    return ok;
}

struct tm localTimeIn(const std::string &name, std::time_t t) {
    std::lock_guard<std::mutex> g(mu());
    const char *old = std::getenv("TZ");
    const bool hadOld = old != nullptr;
    // Copied before setenv below, which may invalidate the text behind old.
    const std::string saved = hadOld ? old : "";
    ::setenv("TZ", name.c_str(), 1);
    ::tzset();
    struct tm out {};
    ::localtime_r(&t, &out);
    // An unset TZ must become unset again, as an empty one means UTC rather than the system's
    // default zone.
    if (hadOld) ::setenv("TZ", saved.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
    return out;
}

} // namespace vx::tz

/*
 * Writes time-stamped log lines to the local syslog socket, or to standard error when that is not
 * open or fails. openSyslog sets the tag and connects; line then sends one datagram per message
 * and reconnects when a send fails. One mutex guards the shared socket state, and connectLocked
 * expects it to be held. clientText makes outside text fit for a single log line.
 */
#include "util/syslog.h"

#include "util/timezone.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace vx::log {
namespace {

struct State {
    std::mutex m;
    int fd = -1;
    bool open = false;
    std::string tag;
    std::string socketPath = "/dev/log";
};

// Built on first use, so logging already works during the start-up of other static objects.
State &st() {
    static State s;
    return s;
}

bool connectLocked(State &s) {
    if (s.fd >= 0) ::close(s.fd);
    s.fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s.fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path needs room for its terminating zero; a longer one is refused, not shortened to some
    // other path.
    if (s.socketPath.size() >= sizeof addr.sun_path) return false;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", s.socketPath.c_str());
    if (::connect(s.fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(s.fd);
        s.fd = -1;
        return false;
    }
    return true;
}

void writeStderr(const std::string &text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

} // namespace

std::string clientText(std::string_view text) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(std::min(text.size(), kClientTextMax) + 32);
    std::size_t used = 0;
    for (; used < text.size(); ++used) {
        const unsigned char c = static_cast<unsigned char>(text[used]);
        char esc[4];
        std::size_t n = 0;
        if (c == '\n') { esc[0] = '\\'; esc[1] = 'n'; n = 2; }
        else if (c == '\r') { esc[0] = '\\'; esc[1] = 'r'; n = 2; }
        else if (c == '\t') { esc[0] = '\\'; esc[1] = 't'; n = 2; }
        else if (c < 0x20 || c == 0x7f) { esc[0] = '\\'; esc[1] = 'x'; esc[2] = hex[c >> 4]; esc[3] = hex[c & 15]; n = 4; }
        else { esc[0] = static_cast<char>(c); n = 1; }
        // The limit counts the escaped bytes, and an escape goes in whole or not at all.
        if (out.size() + n > kClientTextMax) break;
        out.append(esc, n);
    }
    if (used < text.size()) {
        // Never end inside a UTF-8 sequence: drop an incomplete last one.
        std::size_t lead = out.size();
        while (lead > 0 && out.size() - lead < 3 && (static_cast<unsigned char>(out[lead - 1]) & 0xC0) == 0x80) --lead;
        // lead - 1 is now the last byte that is not a continuation byte. If its character needs
        // more bytes than follow, it is dropped: a lone 0xC3 wants 2 and has 1, while a full E2 82
        // AC stays.
        if (lead > 0) {
            const unsigned char b = static_cast<unsigned char>(out[lead - 1]);
            const std::size_t want = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
            if (want > 1 && out.size() - (lead - 1) < want) out.resize(lead - 1);
        }
        // The note comes on top of the limit and gives the length of the unescaped input.
        out += "...[cut, " + std::to_string(text.size()) + " bytes]";
    }
    return out;
}

bool openSyslog(const std::string &tag) {
    State &s = st();
    std::lock_guard<std::mutex> g(s.m);
    s.tag = tag;
    s.open = connectLocked(s);
    return s.open;
}

void setSocketPathForTest(const std::string &path) {
    State &s = st();
    std::lock_guard<std::mutex> g(s.m);
    s.socketPath = path;
}

void line(const std::string &message) {
    const std::time_t now = std::time(nullptr);
    const struct tm lt = tz::localTime(now);
    char stamp[96];
    std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", lt.tm_year + 1900, lt.tm_mon + 1,
                  lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
    std::string text = stamp + message;
    if (text.empty() || text.back() != '\n') text += '\n';

    State &s = st();
    std::lock_guard<std::mutex> g(s.m);
    // After a failed or missing openSyslog, lines go to standard error with no new attempt to
    // connect.
    if (!s.open) {
        writeStderr(text);
        return;
    }
    static const char *months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char head[96];
    std::snprintf(head, sizeof head, "<5>%s %2d %02d:%02d:%02d ", months[lt.tm_mon % 12], lt.tm_mday, lt.tm_hour,
                  lt.tm_min, lt.tm_sec);
    std::string dgram = head + s.tag + "[" + std::to_string(::getpid()) + "]: " + text;
    // A first failure, such as after a restart of the log daemon, leads to one reconnect and a
    // second send. open stays true, so later lines try the socket again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (s.fd >= 0 && ::send(s.fd, dgram.data(), dgram.size(), MSG_NOSIGNAL) >= 0) return;
        if (!connectLocked(s)) break;
    }
    writeStderr(text);
}

void fatalLine(const std::string &message) {
    line(message);
    // Leaves without running destructors or exit handlers, which could touch state that other
    // threads still use.
    std::_Exit(1);
}

} // namespace vx::log

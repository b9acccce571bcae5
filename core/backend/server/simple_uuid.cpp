/*
 * Draws 16 random bytes from the kernel and prints them as upper-case hex with four dashes, 36
 * characters in all.
 */
#include "simple_uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace vx {

bool simple_uuid(std::string &out, std::string &err)
{
    unsigned char b[16];
    size_t got = 0;
    while (got < sizeof b) {
        ssize_t n = getrandom(b + got, sizeof b - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            err = std::string("read random source: ") + std::strerror(errno);
            return false;
        }
        // getrandom may deliver fewer bytes than asked, so the next round fills on behind them.
        got += static_cast<size_t>(n);
    }
    static const char hex[] = "0123456789ABCDEF";
    out.clear();
    for (size_t i = 0; i < sizeof b; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out += '-';
        out += hex[b[i] >> 4];
        out += hex[b[i] & 0x0f];
    }
    return true;
}

} // namespace vx

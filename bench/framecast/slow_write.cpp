// Preloaded into the recorder by the road bench: every write to a regular file (the
// cue files) waits VOMIRA_WRITE_DELAY_MS milliseconds first, as a busy SD card does.

#include <cstdlib>
#include <ctime>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using WriteCall = ssize_t (*)(int, const void*, size_t);

long delay_ns()
{
    static const long ns = [] {
        const char* text = std::getenv("VOMIRA_WRITE_DELAY_MS");
        return text ? std::atol(text) * 1000000L : 0L;
    }();
    return ns;
}

} // namespace

extern "C" ssize_t write(int fd, const void* data, size_t size)
{
    static const WriteCall real = reinterpret_cast<WriteCall>(::dlsym(RTLD_NEXT, "write"));
    struct stat st;
    const long ns = delay_ns();
    if (ns > 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        timespec ts{static_cast<time_t>(ns / 1000000000L), ns % 1000000000L};
        while (::nanosleep(&ts, &ts) != 0) {
        }
    }
    return real(fd, data, size);
}

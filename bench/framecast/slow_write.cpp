// Preloaded into the recorder by the road bench: every write to a regular file (the
// cue files) waits VOMIRA_WRITE_DELAY_MS milliseconds first, as a busy SD card does.
// A stream's flush waits as well: the C library writes a stream's buffer out through
// an internal call that no preload reaches, so a recorder that writes through stdio
// is held up where its buffer goes to the kernel.

#include <cstdio>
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

using FlushCall = int (*)(FILE*);

void delay_for(int fd)
{
    struct stat st;
    const long ns = delay_ns();
    if (ns > 0 && fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        timespec ts{static_cast<time_t>(ns / 1000000000L), ns % 1000000000L};
        while (::nanosleep(&ts, &ts) != 0) {
        }
    }
}

} // namespace

extern "C" ssize_t write(int fd, const void* data, size_t size)
{
    static const WriteCall real = reinterpret_cast<WriteCall>(::dlsym(RTLD_NEXT, "write"));
    delay_for(fd);
    return real(fd, data, size);
}

extern "C" int fflush(FILE* stream)
{
    static const FlushCall real = reinterpret_cast<FlushCall>(::dlsym(RTLD_NEXT, "fflush"));
    if (stream)
        delay_for(::fileno(stream));
    return real(stream);
}

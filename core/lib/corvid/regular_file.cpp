/*
 * Opens files only when they prove to be regular ones, and reads lines or streams from
 * descriptors. The openers all end in open_regular_at(), which opens first and examines the
 * descriptor afterwards, so the check and the later reads concern the same file even if the path
 * is replaced in between. A descriptor that fails the check is closed before the call returns.
 */
#include <corvid/regular_file.h>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace corvid {

int open_regular(const std::string& path, int flags)
{
    return open_regular_at(AT_FDCWD, path, flags);
}

int open_regular_at(int dir_fd, const std::string& path, int flags)
{
    // Without O_NONBLOCK the open itself waits for a writer on a FIFO.
    const int fd = ::openat(dir_fd, path.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return -1;
    struct stat st {};
    int err = 0;
    if (::fstat(fd, &st) != 0)
        err = errno;
    else if (!S_ISREG(st.st_mode))
        err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    else {
        // Only the open needed non-blocking mode; the other status flags are kept as they are.
        const int fl = ::fcntl(fd, F_GETFL);
        if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0)
            err = errno;
    }
    if (err != 0) {
        ::close(fd);
        // close() may change errno, so the cause is restored after it.
        errno = err;
        return -1;
    }
    return fd;
}

bool open_regular(QFile& file, const std::string& path, QIODevice::OpenMode mode)
{
    const int fd = open_regular(path);
    if (fd < 0)
        return false;
    // On success the QFile owns the descriptor; otherwise it must be closed here.
    if (file.open(fd, mode, QFileDevice::AutoCloseHandle))
        return true;
    ::close(fd);
    return false;
}

bool read_line(const std::string& path, std::string& line, bool* ended, int flags)
{
    const int fd = open_regular(path, flags);
    if (fd < 0)
        return false;
    std::string text;
    char buf[512];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            errno = err;
            return false;
        }
        if (n == 0)
            break;
        text.append(buf, static_cast<std::size_t>(n));
        if (text.find('\n') != std::string::npos)
            break;
    }
    ::close(fd);
    const std::size_t end = text.find('\n');
    if (ended)
        *ended = end != std::string::npos;
    // Without a newline end is npos and substr takes the whole text, so an empty file gives an
    // empty line and true.
    line = text.substr(0, end);
    return true;
}

FdStreamBuf::~FdStreamBuf()
{
    if (fd_ >= 0)
        ::close(fd_);
}

FdStreamBuf::int_type FdStreamBuf::underflow()
{
    if (gptr() < egptr())
        return traits_type::to_int_type(*gptr());
    ssize_t n;
    do {
        n = ::read(fd_, buf_, sizeof buf_);
    } while (n < 0 && errno == EINTR);
    // A read error ends the stream just as the end of the file does.
    if (n <= 0)
        return traits_type::eof();
    setg(buf_, buf_, buf_ + n);
    return traits_type::to_int_type(*gptr());
}

} // namespace corvid

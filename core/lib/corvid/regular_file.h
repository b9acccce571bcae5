#pragma once
// Opening files that the programs read, without hanging on what is not a file.

#include <QFile>

#include <fcntl.h>
#include <streambuf>
#include <string>

namespace corvid {

// Opens path with `flags` (O_RDONLY by default; O_RDWR or O_NOFOLLOW may be
// added) and hands back the descriptor only when it is a regular file. A FIFO,
// a device or a directory is opened without blocking and refused (errno
// EINVAL, EISDIR for a directory), so it is treated like a file that cannot be
// opened. The descriptor is close-on-exec and in blocking mode; -1 on failure.
int open_regular(const std::string& path, int flags = O_RDONLY);
// The same for a path relative to the directory open on dir_fd (AT_FDCWD: the
// working directory).
int open_regular_at(int dir_fd, const std::string& path, int flags = O_RDONLY);

// As above, opening `file` on the descriptor with `mode` (read only, maybe
// Text); false, with `file` closed, when path is not a regular file.
bool open_regular(QFile& file, const std::string& path, QIODevice::OpenMode mode);

// The first line of a regular file, up to and without the first newline;
// false, leaving `line` alone, when the file cannot be opened as one (with `flags`)
// or a read fails. *ended, when given, tells whether a newline ended the line.
bool read_line(const std::string& path, std::string& line, bool* ended = nullptr,
               int flags = O_RDONLY);

// An input stream buffer over a descriptor, which it closes at the end.
class FdStreamBuf : public std::streambuf
{
public:
    explicit FdStreamBuf(int fd) : fd_(fd) {}
    ~FdStreamBuf() override;
    FdStreamBuf(const FdStreamBuf&) = delete;
    FdStreamBuf& operator=(const FdStreamBuf&) = delete;

protected:
    int_type underflow() override;

private:
    int fd_;
    char buf_[8192];
};

} // namespace corvid

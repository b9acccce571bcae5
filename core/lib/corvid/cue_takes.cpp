#include <corvid/cue_takes.h>

#include <corvid/paths.h>
#include <corvid/regular_file.h>
#include <corvid/take_directory.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <random>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace corvid {
namespace takes {

namespace {

const unsigned char timing_id[10] = {'A', 'r', 't', '-', 'N', 'e', 't', 0, 0xFE, 0x00};
const unsigned char dmx_id[10] = {'A', 'r', 't', '-', 'N', 'e', 't', 0, 0x00, 0x50};
constexpr std::size_t timing_size = 18;
constexpr std::size_t dmx_header_size = 18;
// Bytes read at a time while the scan walks back from the end.
constexpr std::size_t block_size = 64 * 1024;

bool read_at(int fd, unsigned char* out, std::size_t size, std::uint64_t at)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(at + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO; // the file shrank under the scan
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The end of a whole ArtDmx packet at `at`, 0 when there is none there, -1 when the read
// fails.
std::int64_t dmx_end(int fd, std::uint64_t at, std::uint64_t size)
{
    if (size < dmx_header_size || at > size - dmx_header_size)
        return 0;
    unsigned char header[dmx_header_size];
    if (!read_at(fd, header, sizeof header, at))
        return -1;
    if (std::memcmp(header, dmx_id, sizeof dmx_id) != 0)
        return 0;
    const std::uint64_t length = static_cast<std::uint64_t>(header[16]) << 8 | header[17];
    const std::uint64_t end = at + dmx_header_size + length;
    return length <= 512 && end <= size ? static_cast<std::int64_t>(end) : 0;
}

int sync_fd(int fd, const SyncCall& sync)
{
    return sync ? sync(fd) : ::fsync(fd);
}

// The directory that holds the marker.
std::string marker_directory(const std::string& marker)
{
    const std::string dir = directory_of(marker);
    return dir.empty() ? std::string(".") : dir;
}

// The temporary file a marker is written into before it is renamed over it.
std::string staged_name(const std::string& marker)
{
    return marker + ".new";
}

// Reads the marker: the token, a blank, the named path and a newline. False when there
// is no marker or it is not whole; the named path is not judged here.
bool read_marker(const std::string& marker, std::string& token, std::string& named)
{
    std::string text;
    bool ended = false;
    if (!read_line(marker, text, &ended, O_RDONLY | O_NOFOLLOW) || !ended)
        return false;
    const std::size_t blank = text.find(' ');
    if (blank == 0 || blank == std::string::npos)
        return false;
    token = text.substr(0, blank);
    named = text.substr(blank + 1);
    return true;
}

// The end of the last whole record of the first `size` bytes, -1 when a read fails.
std::int64_t last_whole_end(int fd, std::uint64_t size)
{
    // A timing record at p is whole when p + 18 <= size; each block is read with the 9
    // bytes behind it, so an id that starts in it is seen whole.
    std::vector<unsigned char> buf(block_size + sizeof timing_id - 1);
    std::uint64_t high = size;
    while (high > 0) {
        const std::uint64_t low = high > block_size ? high - block_size : 0;
        const std::uint64_t end = std::min<std::uint64_t>(high + sizeof timing_id - 1, size);
        if (!read_at(fd, buf.data(), static_cast<std::size_t>(end - low), low))
            return -1;
        std::size_t left = static_cast<std::size_t>(high - low); // candidates below low + left
        while (left > 0) {
            const void* hit = ::memrchr(buf.data(), 'A', left);
            if (!hit)
                break;
            const std::size_t i = static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - buf.data());
            left = i;
            const std::uint64_t p = low + i;
            if (p + timing_size > size || std::memcmp(&buf[i], timing_id, sizeof timing_id) != 0)
                continue;
            const std::int64_t e = dmx_end(fd, p + timing_size, size);
            if (e != 0)
                return e;
        }
        high = low;
    }
    // No timing record with a whole packet behind it: at most the first datagram.
    return dmx_end(fd, 0, size);
}

// Where the run of zero bytes at the end of the first `size` bytes starts, looking no
// further back than `floor`; -1 when a read fails.
std::int64_t trailing_zeros_start(int fd, std::uint64_t size, std::uint64_t floor)
{
    std::vector<unsigned char> buf(block_size);
    std::uint64_t high = size;
    while (high > floor) {
        const std::uint64_t low = high - std::min<std::uint64_t>(block_size, high - floor);
        const std::size_t n = static_cast<std::size_t>(high - low);
        if (!read_at(fd, buf.data(), n, low))
            return -1;
        for (std::size_t i = n; i-- > 0;)
            if (buf[i] != 0)
                return static_cast<std::int64_t>(low + i + 1);
        high = low;
    }
    return static_cast<std::int64_t>(floor);
}

const char* const durable_name = "user.vomira.durable";

} // namespace

std::string marker_in(const std::string& data_dir)
{
    return data_dir + "/.recording";
}

std::int64_t whole_length(int fd, std::uint64_t size, std::uint64_t block, std::uint64_t durable)
{
    durable = std::min(durable, size);
    const std::int64_t end = last_whole_end(fd, size);
    if (end < 0 || static_cast<std::uint64_t>(end) <= durable)
        return end;
    // Zeros behind what is known to be on the card may be the file system's fill of a
    // block that never got there: the first block boundary within them is where the
    // written bytes may end.
    const std::int64_t zeros = trailing_zeros_start(fd, size, durable);
    if (zeros < 0)
        return -1;
    const std::uint64_t b = std::max<std::uint64_t>(block, 1);
    const std::uint64_t boundary = (static_cast<std::uint64_t>(zeros) + b - 1) / b * b;
    if (boundary >= static_cast<std::uint64_t>(end))
        return end;
    return last_whole_end(fd, boundary);
}

bool note_durable(int fd, const std::string& token, std::uint64_t bytes)
{
    const std::string text = token + " " + std::to_string(bytes);
    return ::fsetxattr(fd, durable_name, text.data(), text.size(), 0) == 0;
}

std::uint64_t durable_of(int fd, const std::string& token)
{
    if (token.empty())
        return 0;
    char text[128];
    const ssize_t n = ::fgetxattr(fd, durable_name, text, sizeof text - 1);
    if (n <= 0)
        return 0;
    text[n] = 0;
    const std::string note(text, static_cast<std::size_t>(n));
    if (note.size() <= token.size() + 1 || note.compare(0, token.size(), token) != 0 ||
        note[token.size()] != ' ')
        return 0;
    const char* digits = text + token.size() + 1;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(digits, &end, 10);
    return end == text + n && end != digits ? static_cast<std::uint64_t>(v) : 0;
}

void forget_durable(int fd)
{
    ::fremovexattr(fd, durable_name);
}

std::string new_token()
{
    std::random_device random;
    char text[17];
    std::snprintf(text, sizeof text, "%08x%08x", random(), random());
    return text;
}

namespace {

// The repair of the take open on fd, which stays open.
Outcome repair_open(int fd, const std::string& path, const std::string& token)
{
    Outcome o;
    o.path = path;
    if (!lock_for_recording(fd)) {
        o.result = Repair::Busy;
        return o;
    }
    struct stat st {};
    std::int64_t whole = -1;
    if (::fstat(fd, &st) == 0) {
        o.size = static_cast<std::uint64_t>(st.st_size);
        const std::uint64_t block = static_cast<std::uint64_t>(std::max<blksize_t>(st.st_blksize, 512));
        const std::uint64_t durable = durable_of(fd, token);
        whole = whole_length(fd, o.size, block, durable);
        // Where the note below cannot be kept, a later repair reads the same note as
        // this one: what is kept is cut until that reading keeps all of it.
        for (;;) {
            const std::int64_t again =
                whole < 0 ? whole : whole_length(fd, static_cast<std::uint64_t>(whole), block, durable);
            if (again == whole)
                break;
            whole = again;
        }
    }
    if (whole < 0) {
        o.error = errno;
        o.result = Repair::Failed;
        return o;
    }
    // What is kept stands for a later repair under the same marker.
    if (!token.empty())
        note_durable(fd, token, static_cast<std::uint64_t>(whole));
    if (static_cast<std::uint64_t>(whole) == o.size) {
        o.kept = o.size;
        o.result = Repair::Whole;
    } else if (::ftruncate(fd, whole) != 0 || ::fsync(fd) != 0) {
        o.error = errno;
        o.result = Repair::Failed;
    } else {
        o.kept = static_cast<std::uint64_t>(whole);
        o.result = Repair::Cut;
    }
    return o;
}

} // namespace

bool sync_directory(const std::string& dir, const SyncCall& sync)
{
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = sync_fd(fd, sync) == 0;
    const int err = errno;
    ::close(fd);
    errno = err;
    return ok;
}

bool lock_for_recording(int fd)
{
    int r;
    do
        r = ::flock(fd, LOCK_EX | LOCK_NB);
    while (r != 0 && errno == EINTR);
    return r == 0;
}

bool mark(const std::string& marker, const std::string& take, const std::string& token)
{
    return stage_mark(marker, take, token) && place_mark(marker);
}

bool stage_mark(const std::string& marker, const std::string& take, const std::string& token,
                const SyncCall& sync)
{
    const std::string temporary = staged_name(marker);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const std::string text = token + " " + take + "\n";
    std::size_t done = 0;
    bool ok = true;
    while (ok && done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (n == 0)
            errno = ENOSPC;
        done += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    ok = ok && sync_fd(fd, sync) == 0;
    const int err = errno;
    ::close(fd);
    if (!ok) {
        ::unlink(temporary.c_str());
        errno = err;
    }
    return ok;
}

bool place_mark(const std::string& marker, const SyncCall& sync, bool* renamed)
{
    if (renamed)
        *renamed = false;
    const std::string temporary = staged_name(marker);
    if (::rename(temporary.c_str(), marker.c_str()) != 0) {
        const int err = errno;
        ::unlink(temporary.c_str());
        errno = err;
        return false;
    }
    if (renamed)
        *renamed = true;
    return sync_directory(marker_directory(marker), sync);
}

void drop_staged_mark(const std::string& marker)
{
    ::unlink(staged_name(marker).c_str());
}

void unmark(const std::string& marker)
{
    ::unlink(marker.c_str());
}

std::vector<Outcome> repair_marked(const std::string& marker, bool drop, const std::vector<std::string>& fixed_takes)
{
    std::vector<Outcome> out;
    std::string token, named;
    if (!read_marker(marker, token, named)) {
        if (drop)
            unmark(marker);
        return out;
    }
    const std::string data_dir = marker_directory(marker);
    bool is_take = false;
    int fd = -1;
    if (std::find(fixed_takes.begin(), fixed_takes.end(), named) != fixed_takes.end()) {
        fd = open_fixed_take(named, O_RDWR, is_take);
        // Only this caller knows the take: no later start would repair it again.
        drop = true;
    } else {
        fd = open_take(takes_directory(data_dir), named, O_RDWR, is_take);
    }
    if (fd >= 0) {
        out.push_back(repair_open(fd, named, token));
    } else {
        Outcome o;
        o.path = named;
        o.error = is_take ? errno : 0;
        o.result = !is_take ? Repair::Refused : o.error == ENOENT ? Repair::Missing : Repair::Failed;
        out.push_back(o);
    }
    const Repair result = out[0].result;
    if (drop && result != Repair::Busy && result != Repair::Failed) {
        // The marker goes first, on the card, and then the note: a cut in between
        // leaves no marker that names the take without its note, under which a
        // later repair could cut more of it.
        unmark(marker);
        const bool gone = sync_directory(data_dir);
        if (fd >= 0 && gone) {
            forget_durable(fd);
            ::fsync(fd);
        }
    }
    if (fd >= 0)
        ::close(fd);
    return out;
}

} // namespace takes
} // namespace corvid

#include <corvid/take_directory.h>

#include <corvid/paths.h>
#include <corvid/regular_file.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvid {
namespace takes {

namespace {

// Longer settings files than this are taken as damaged.
constexpr std::size_t settings_limit = 1 << 20;

std::vector<std::string> elements(const std::string& path)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        if (end > start)
            out.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

bool is_cuelist_id(const std::string& s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

bool is_take_name(const std::string& s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
               c == '-';
    });
}

// An open of a path's step that failed so finds no take there: a link, a directory
// where a file must be or a file where a directory must be, another kind of file, a
// name too long for one.
bool names_no_take(int err)
{
    return err == ELOOP || err == EISDIR || err == ENOTDIR || err == EINVAL || err == ENAMETOOLONG;
}

bool same_in_any_case(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

bool read_settings(const std::string& path, std::string& text)
{
    QFile file;
    if (!open_regular(file, path, QIODevice::ReadOnly))
        return false;
    const QByteArray bytes = file.read(static_cast<qint64>(settings_limit) + 1);
    if (bytes.size() > static_cast<int>(settings_limit))
        return false;
    text.assign(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    return true;
}

} // namespace

std::string takes_directory(const std::string& data_dir)
{
    const std::string fallback = data_dir + "/effects";
    std::string text;
    if (!read_settings(data_dir + "/cfg/grabber.json", text))
        return fallback;
    const nlohmann::ordered_json j = nlohmann::ordered_json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return fallback;
    // The file's two members; a case variant counts only where the exact key is absent,
    // and among variants the last one stands.
    std::string path = fallback;
    for (auto it = j.begin(); it != j.end(); ++it) {
        for (const char* field : {"port", "path"}) {
            if (it.key() != field && (!same_in_any_case(it.key(), field) || j.contains(field)))
                continue;
            if (it.value().is_null())
                continue;
            if (!it.value().is_string())
                return fallback;
            if (std::string(field) == "path")
                path = it.value().get<std::string>();
        }
    }
    return path;
}

namespace {

// Opens the steps of `below` one after another from the directory `top`, the last as a
// regular file with `flags`, none of them through a link; see open_take for the rest.
int open_below(const std::string& top, const std::vector<std::string>& below, int flags, bool& is_take)
{
    int dir = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        is_take = !names_no_take(errno);
        return -1;
    }
    for (std::size_t i = 0; i + 1 < below.size(); ++i) {
        const int next = ::openat(dir, below[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int err = errno;
        ::close(dir);
        if (next < 0) {
            is_take = !names_no_take(err);
            errno = err;
            return -1;
        }
        dir = next;
    }
    const int fd = open_regular_at(dir, below.back(), flags | O_NOFOLLOW);
    int err = errno;
    ::close(dir);
    if (fd < 0) {
        is_take = !names_no_take(err);
        errno = err;
        return -1;
    }
    struct stat st {};
    const bool stated = ::fstat(fd, &st) == 0;
    if (!stated || st.st_nlink != 1) {
        // A second name may be anything's: the recorder never links a take.
        err = stated ? EMLINK : errno;
        is_take = !stated;
        ::close(fd);
        errno = err;
        return -1;
    }
    is_take = true;
    return fd;
}

} // namespace

int open_take(const std::string& takes_dir, const std::string& path, int flags, bool& is_take)
{
    is_take = false;
    const std::vector<std::string> dir = elements(takes_dir);
    const std::vector<std::string> all = elements(path);
    if (!is_clean_absolute_path(takes_dir) || !is_clean_absolute_path(path) || all.size() != dir.size() + 2 ||
        !std::equal(dir.begin(), dir.end(), all.begin()) || !is_cuelist_id(all[dir.size()]) ||
        !is_take_name(all[dir.size() + 1])) {
        errno = EINVAL;
        return -1;
    }
    // Below the takes directory each step is opened without following a link, so what
    // is opened is the file the path names there.
    return open_below(takes_dir, std::vector<std::string>(all.end() - 2, all.end()), flags, is_take);
}

int open_fixed_take(const std::string& take, int flags, bool& is_take)
{
    is_take = false;
    if (!is_clean_absolute_path(take)) {
        errno = EINVAL;
        return -1;
    }
    const std::string dir = directory_of(take);
    return open_below(dir.empty() ? std::string("/") : dir, {take.substr(take.rfind('/') + 1)}, flags, is_take);
}

} // namespace takes
} // namespace corvid

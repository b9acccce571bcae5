/*
 * Checks path texts and cuts out their directory part by looking at the characters alone, without
 * touching the file system or resolving links.
 */
#include <corvid/paths.h>

namespace corvid {

bool has_no_dot_elements(const std::string& path)
{
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::size_t length = end - start;
        // Comparing just length characters of ".." matches both "." and ".."; names such as "..."
        // or ".a" pass.
        if ((length == 1 || length == 2) && path.compare(start, length, "..", length) == 0)
            return false;
        start = end + 1;
    }
    return true;
}

bool is_clean_absolute_path(const std::string& path)
{
    // A NUL would end the path early in a C call, so the file opened would not be the one checked.
    return !path.empty() && path[0] == '/' && has_no_dot_elements(path) &&
           path.find('\0') == std::string::npos;
}

bool is_clean_relative_path(const std::string& path)
{
    return !path.empty() && path[0] != '/' && has_no_dot_elements(path) &&
           path.find('\0') == std::string::npos;
}

std::string directory_of(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return std::string();
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

} // namespace corvid

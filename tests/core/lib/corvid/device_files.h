#pragma once

// The device's fixed identity files, written by the tests that run on the sandbox.

#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace testutil {

inline void write_file(const std::string& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Writes the brand file, or removes it when content is null.
inline void set_brand(const char* content)
{
    const char* const brand_path = "/opt/vomira/data/cfg/brand.json";
    mkdir("/opt/vomira/data/cfg", 0755);
    if (content)
        write_file(brand_path, content);
    else
        unlink(brand_path);
}

} // namespace testutil

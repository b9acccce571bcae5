#pragma once
// Checks of path texts that come from outside, before anything is opened.

#include <string>

namespace corvid {

// No element is "." or "..".
bool has_no_dot_elements(const std::string& path);
// Absolute, without "." or ".." elements and without NUL bytes.
bool is_clean_absolute_path(const std::string& path);
// Not empty, relative, without "." or ".." elements and without NUL bytes.
bool is_clean_relative_path(const std::string& path);
// The directory part of a path ("" when it has none, "/" for a file at the root).
std::string directory_of(const std::string& path);

} // namespace corvid

#pragma once

#include <string>

namespace vx::path {

// Lexical cleaning of a slash-separated path: repeated separators, "." elements
// and resolvable ".." elements are removed, no trailing separator remains. A
// rooted path stays rooted ("/.." is "/"); an empty result is ".".
std::string clean(const std::string &p);

// The text after the last "/" (the whole text when there is none).
std::string base(const std::string &p);

// A path as it goes into a URL or a redirect's location: every byte but
// letters, digits, "-", "_", ".", "~" and "/" percent-encoded, so a "?", "#",
// "%" or ":" of a name keeps its meaning as part of the path.
std::string escape(const std::string &p);

} // namespace vx::path

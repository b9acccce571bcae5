#pragma once

// Compression of replies (the static trees, JSON and other text), chosen
// here for its cost per request:
//  - brotli for clients that accept it, else gzip; identity for the rest and
//    for bodies under kMinCompressBytes, range requests and replies that
//    carry an encoding already;
//  - brotli at quality 5 or gzip at its default level 6: each at most the
//    size of gzip's default level on text, brotli at a fraction of the cost;
//  - compressed copies of bodies from kMinCachedBytes to kMaxCachedBytes are
//    kept (kCacheBytes in all, least recently used out first) and reused for
//    a body of the very same bytes: a file or list that changes is never
//    answered from an old copy, and one that does not is compressed once.
//    The bound counts all that a copy holds: the original kept to compare and
//    the compressed bytes, in whole pages of their own that go back to the
//    system when the copy is dropped, and the copy's bookkeeping;
//  - larger bodies are compressed on every request at the fastest settings.

#include "http/request.h"

#include <cstddef>
#include <string>

namespace vx::http {

enum class Coding { Identity, Gzip, Brotli };

constexpr std::size_t kMinCompressBytes = 1024;
constexpr std::size_t kMinCachedBytes = 16 * 1024;
constexpr std::size_t kMaxCachedBytes = 8u * 1024u * 1024u;
constexpr std::size_t kCacheBytes = 32u * 1024u * 1024u;

// The coding for a reply to this Accept-Encoding: brotli or gzip, whichever
// the client ranks higher (brotli on a tie), identity when it accepts neither.
Coding chooseCoding(const std::string &acceptEncoding);

// Whether a reply of this Content-Type is worth compressing (text, JSON,
// JavaScript, XML, SVG).
bool compressibleType(const std::string &contentType);

// Compresses `in` whole into `out`; `fastest` picks the lowest settings.
bool compress(Coding coding, const std::string &in, std::string &out, bool fastest = false);

// The bytes the kept compressed copies hold now, as their bound counts them.
std::size_t compressedCopiesHeld();

// Compresses a reply's body in place for the request when that pays (see
// above), setting Content-Encoding, Content-Type untouched, and
// "Vary: Accept-Encoding" on every reply that could be compressed.
void compressReply(const Request &req, httplib::Response &res);

} // namespace vx::http

/*
 * Compresses reply bodies in place, reusing earlier results for identical bytes. compressReply
 * checks that the reply qualifies, has chooseCoding pick from Accept-Encoding, and calls
 * compressed, which looks in the process-wide copies and falls back to compress. The copies form a
 * least-recently-used list with a hash index, both guarded by one mutex, while compressing and
 * mapping memory happen outside it. Copies are handed out as shared pointers, so one dropped from
 * the list stays mapped until its last reader lets go.
 */
#include "http/compression.h"

#include "util/format.h"

#include <brotli/encode.h>
#include <zlib.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vx::http {
namespace {

constexpr int kBrotliQuality = 5;
constexpr int kGzipLevel = 6;

std::string trim(const std::string &s) {
    const std::size_t b = s.find_first_not_of(" \t");
    // All blank or empty: without this return, substr would get npos as its start and throw.
    if (b == std::string::npos) return {};
    const std::size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

bool gzip(const std::string &in, std::string &out, int level) {
    z_stream z{};
    // 31: a gzip wrapper around a 32 KiB window.
    if (deflateInit2(&z, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    // deflateBound gives the worst-case size for these settings, so a single deflate call with
    // Z_FINISH can take all the input and reach Z_STREAM_END. It needs the initialised stream,
    // hence the order.
    out.resize(deflateBound(&z, static_cast<uLong>(in.size())));
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef *>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return rc == Z_STREAM_END;
}

bool brotli(const std::string &in, std::string &out, int quality) {
    std::size_t size = BrotliEncoderMaxCompressedSize(in.size());
    // The encoder library returns 0 when the bound does not fit a size_t.
    if (size == 0) return false;
    out.resize(size);
    // size goes in as the room in out and comes back as the number of bytes written, which the
    // resize below relies on.
    if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, in.size(),
                               reinterpret_cast<const uint8_t *>(in.data()), &size,
                               reinterpret_cast<uint8_t *>(&out[0])))
        return false;
    out.resize(size);
    return true;
}

// One kept copy: the original bytes, to compare, and their compressed form, in
// one mapping of whole pages of its own. Its memory is exactly what held()
// says, and dropping the copy gives it back to the system at once, whatever the
// allocator would keep of blocks of this size.
class Copy {
public:
    static std::shared_ptr<const Copy> make(const std::string &original, const std::string &compressed) {
        // Both forms share the mapping, the original first and the compressed bytes right behind
        // it. original() and compressed() depend on that layout.
        const std::size_t bytes = pagesFor(original.size() + compressed.size());
        void *p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // A null result is no error for the reply: keep then stores nothing, and the compressed
        // bytes are still sent.
        if (p == MAP_FAILED) return nullptr;
        char *at = static_cast<char *>(p);
        std::memcpy(at, original.data(), original.size());
        std::memcpy(at + original.size(), compressed.data(), compressed.size());
        return std::shared_ptr<const Copy>(new Copy(at, bytes, original.size(), compressed.size()));
    }
    ~Copy() { ::munmap(at_, mapped_); }
    // A second object with the same address would unmap the pages twice.
    Copy(const Copy &) = delete;
    Copy &operator=(const Copy &) = delete;

    // Both views point into the mapping, so they are valid only while this Copy lives; hold the
    // shared pointer while using them.
    std::string_view original() const { return {at_, original_}; }
    std::string_view compressed() const { return {at_ + original_, compressed_}; }
    // Everything this copy holds: its pages, and its bookkeeping in the heap
    // (this object, its shared control block, its list and index nodes, each
    // with the allocator's header), taken as kBookkeeping.
    std::size_t held() const { return mapped_ + kBookkeeping; }

    static constexpr std::size_t kBookkeeping = 512;

private:
    Copy(char *at, std::size_t mapped, std::size_t original, std::size_t compressed)
        : at_(at), mapped_(mapped), original_(original), compressed_(compressed) {}
    static std::size_t pagesFor(std::size_t bytes) {
        static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        // Rounds up to whole pages. With 4096-byte pages, 25,000 bytes give 29,095 / 4096 = 7
        // pages, or 28,672 bytes. The minimum of 1 is there because mmap refuses a length of zero.
        return (std::max<std::size_t>(bytes, 1) + page - 1) / page * page;
    }
    char *at_;
    std::size_t mapped_;
    std::size_t original_;
    std::size_t compressed_;
};

// Compressed copies of recent bodies, found by their bytes, kCacheBytes in all
// as Copy::held counts them.
class CompressedCopies {
public:
    std::shared_ptr<const Copy> find(Coding coding, const std::string &body, std::size_t hash) {
        std::lock_guard<std::mutex> g(m_);
        auto it = index_.find(Key{hash, body.size(), coding});
        // The key holds just a hash and a size, so two different bodies can share it. Comparing
        // the bytes turns such a collision into a miss instead of a wrong reply.
        if (it == index_.end() || it->second->copy->original() != body) return nullptr;
        // splice moves the node to the front without invalidating iterators, so the one stored in
        // index_ stays right.
        lru_.splice(lru_.begin(), lru_, it->second);
        return it->second->copy;
    }
    void keep(Coding coding, const std::string &body, std::size_t hash, const std::string &compressed) {
        auto copy = Copy::make(body, compressed);
        // A copy larger than the whole bound is turned away here. That also means the eviction
        // loop below stops before it reaches the copy just added, which fits on its own.
        if (!copy || copy->held() > kCacheBytes) return;
        std::vector<std::shared_ptr<const Copy>> gone; // unmapped once the lock is let go
        std::lock_guard<std::mutex> g(m_);
        const Key key{hash, body.size(), coding};
        auto it = index_.find(key);
        // The key can be taken already: two threads may miss on the same body and both compress
        // it, or a different body may collide. The newer copy replaces the older, so held_ counts
        // one of them.
        if (it != index_.end()) gone.push_back(drop(it->second));
        held_ += copy->held();
        lru_.push_front(Entry{key, std::move(copy)});
        index_[key] = lru_.begin();
        while (held_ > kCacheBytes) gone.push_back(drop(std::prev(lru_.end())));
    }
    std::size_t held() {
        std::lock_guard<std::mutex> g(m_);
        return held_;
    }

private:
    struct Key {
        std::size_t hash;
        std::size_t size;
        Coding coding;
        bool operator==(const Key &o) const { return hash == o.hash && size == o.size && coding == o.coding; }
    };
    struct KeyHash {
        // Mixes in the coding so that the brotli and gzip copies of one body get different hashes.
        std::size_t operator()(const Key &k) const { return k.hash ^ (static_cast<std::size_t>(k.coding) << 1); }
    };
    struct Entry {
        Key key;
        std::shared_ptr<const Copy> copy;
    };
    // Call with m_ held. The size is subtracted before the pointer is moved out, and the index
    // entry goes before the list node that owns the key. The copy is returned, not destroyed, so
    // the caller decides when its pages are unmapped.
    std::shared_ptr<const Copy> drop(std::list<Entry>::iterator e) {
        held_ -= e->copy->held();
        std::shared_ptr<const Copy> copy = std::move(e->copy);
        index_.erase(e->key);
        lru_.erase(e);
        return copy;
    }

    std::mutex m_;
    std::list<Entry> lru_;
    std::unordered_map<Key, std::list<Entry>::iterator, KeyHash> index_;
    std::size_t held_ = 0;
};

CompressedCopies &copies() {
    static CompressedCopies c;
    return c;
}

// The compressed form of a body into `out`: from the copies when the same
// bytes were compressed before, else made (and kept when the body is of a size
// to keep).
bool compressed(Coding coding, const std::string &body, std::string &out) {
    // Both ends are included: 16 KiB to 8 MiB. Smaller bodies are compressed anew each time, which
    // saves hashing them and a mapping of at least a page.
    const bool keepable = body.size() >= kMinCachedBytes && body.size() <= kMaxCachedBytes;
    std::size_t hash = 0;
    if (keepable) {
        hash = std::hash<std::string_view>()(std::string_view(body));
        if (auto hit = copies().find(coding, body, hash)) {
            out.assign(hit->compressed());
            return true;
        }
    }
    if (!compress(coding, body, out, body.size() > kMaxCachedBytes)) return false;
    if (keepable) copies().keep(coding, body, hash, out);
    return true;
}

} // namespace

std::size_t compressedCopiesHeld() { return copies().held(); }

Coding chooseCoding(const std::string &acceptEncoding) {
    // Weights of the codings named, "*" for any other; absent: not accepted.
    double br = -1, gz = -1, any = -1;
    std::size_t i = 0;
    // An empty header makes one pass with an empty name, which matches nothing, so all weights
    // stay -1 and the result is Identity.
    while (i <= acceptEncoding.size()) {
        std::size_t end = acceptEncoding.find(',', i);
        if (end == std::string::npos) end = acceptEncoding.size();
        const std::string item = acceptEncoding.substr(i, end - i);
        i = end + 1;
        std::size_t semi = item.find(';');
        const std::string name = lowerAscii(trim(item.substr(0, semi)));
        double q = 1;
        // Walks the parameters after the name; one without "q=" is ignored, and the weight stays 1
        // if none is given.
        while (semi != std::string::npos) {
            const std::size_t next = item.find(';', semi + 1);
            const std::string param = lowerAscii(trim(item.substr(semi + 1, next == std::string::npos ? next : next - semi - 1)));
            if (param.rfind("q=", 0) == 0) q = std::strtod(param.c_str() + 2, nullptr);
            semi = next;
        }
        if (name == "br") br = q;
        else if (name == "gzip" || name == "x-gzip") gz = q;
        else if (name == "*") any = q;
    }
    // "*" stands in just for codings that were not named. "gzip;q=0.8, *;q=0.5" gives gzip 0.8 and
    // brotli 0.5, so gzip; "br;q=0, *" keeps brotli at 0 and also gives gzip.
    if (br < 0) br = any;
    if (gz < 0) gz = any;
    if (br <= 0 && gz <= 0) return Coding::Identity;
    return br >= gz ? Coding::Brotli : Coding::Gzip;
}

bool compressibleType(const std::string &contentType) {
    // Drops parameters, so "text/html; charset=utf-8" is compared as "text/html". Without a
    // semicolon, find gives npos and the whole value is kept.
    const std::string type = lowerAscii(trim(contentType.substr(0, contentType.find(';'))));
    if (type.rfind("text/", 0) == 0) return type != "text/event-stream";
    return type == "application/json" || type == "application/javascript" || type == "application/xml" ||
           type == "application/xhtml+xml" || type == "image/svg+xml";
}

bool compress(Coding coding, const std::string &in, std::string &out, bool fastest) {
    switch (coding) {
    case Coding::Brotli: return brotli(in, out, fastest ? 1 : kBrotliQuality);
    case Coding::Gzip: return gzip(in, out, fastest ? 1 : kGzipLevel);
    case Coding::Identity: break;
    }
    // Identity has no compressed form, so it reports false and leaves out untouched.
    return false;
}

void compressReply(const Request &req, httplib::Response &res) {
    if (res.body.size() < kMinCompressBytes || !compressibleType(res.get_header_value("Content-Type")) ||
        res.has_header("Content-Encoding"))
        return;
    // Added before the returns below, because a reply sent uncompressed also depends on the
    // request's Accept-Encoding, and a shared cache has to know that.
    res.headers.emplace("Vary", "Accept-Encoding");
    // A range is of the bytes as they are.
    if (!req.header("Range").empty()) return;
    const Coding coding = chooseCoding(req.header("Accept-Encoding"));
    if (coding == Coding::Identity) return;
    std::string body;
    // The result is built in a separate string, so when compression fails or saves nothing the
    // original body goes out unchanged and without a Content-Encoding.
    if (!compressed(coding, res.body, body) || body.size() >= res.body.size()) return;
    res.body = std::move(body);
    res.set_header("Content-Encoding", coding == Coding::Brotli ? "br" : "gzip");
}

} // namespace vx::http

#include "http/compression.h"

#include "util/format.h"

#include <brotli/encode.h>
#include <zlib.h>

#include <cstdlib>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

namespace vx::http {
namespace {

constexpr int kBrotliQuality = 5;
constexpr int kGzipLevel = 6;

std::string trim(const std::string &s) {
    const std::size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    const std::size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

bool gzip(const std::string &in, std::string &out, int level) {
    z_stream z{};
    // 31: a gzip wrapper around a 32 KiB window.
    if (deflateInit2(&z, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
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
    if (size == 0) return false;
    out.resize(size);
    if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, in.size(),
                               reinterpret_cast<const uint8_t *>(in.data()), &size,
                               reinterpret_cast<uint8_t *>(&out[0])))
        return false;
    out.resize(size);
    return true;
}

// Compressed copies of recent bodies, found by their bytes.
class CompressedCopies {
public:
    std::shared_ptr<const std::string> find(Coding coding, const std::string &body, std::size_t hash) {
        std::lock_guard<std::mutex> g(m_);
        auto it = index_.find(Key{hash, body.size(), coding});
        if (it == index_.end() || it->second->original != body) return nullptr;
        lru_.splice(lru_.begin(), lru_, it->second);
        return it->second->compressed;
    }
    void keep(Coding coding, const std::string &body, std::size_t hash, std::shared_ptr<const std::string> compressed) {
        const std::size_t bytes = body.size() + compressed->size();
        if (bytes > kCacheBytes) return;
        std::lock_guard<std::mutex> g(m_);
        const Key key{hash, body.size(), coding};
        auto it = index_.find(key);
        if (it != index_.end()) drop(it->second);
        lru_.push_front(Entry{key, body, std::move(compressed), bytes});
        index_[key] = lru_.begin();
        held_ += bytes;
        while (held_ > kCacheBytes) drop(std::prev(lru_.end()));
    }

private:
    struct Key {
        std::size_t hash;
        std::size_t size;
        Coding coding;
        bool operator==(const Key &o) const { return hash == o.hash && size == o.size && coding == o.coding; }
    };
    struct KeyHash {
        std::size_t operator()(const Key &k) const { return k.hash ^ (static_cast<std::size_t>(k.coding) << 1); }
    };
    struct Entry {
        Key key;
        std::string original;
        std::shared_ptr<const std::string> compressed;
        std::size_t bytes;
    };
    void drop(std::list<Entry>::iterator e) {
        held_ -= e->bytes;
        index_.erase(e->key);
        lru_.erase(e);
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

// The compressed form of a body: from the copies when the same bytes were
// compressed before, else made (and kept when the body is of a size to keep).
std::shared_ptr<const std::string> compressed(Coding coding, const std::string &body) {
    const bool keepable = body.size() >= kMinCachedBytes && body.size() <= kMaxCachedBytes;
    std::size_t hash = 0;
    if (keepable) {
        hash = std::hash<std::string_view>()(std::string_view(body));
        if (auto hit = copies().find(coding, body, hash)) return hit;
    }
    auto out = std::make_shared<std::string>();
    if (!compress(coding, body, *out, body.size() > kMaxCachedBytes)) return nullptr;
    std::shared_ptr<const std::string> made = std::move(out);
    if (keepable) copies().keep(coding, body, hash, made);
    return made;
}

} // namespace

Coding chooseCoding(const std::string &acceptEncoding) {
    // Weights of the codings named, "*" for any other; absent: not accepted.
    double br = -1, gz = -1, any = -1;
    std::size_t i = 0;
    while (i <= acceptEncoding.size()) {
        std::size_t end = acceptEncoding.find(',', i);
        if (end == std::string::npos) end = acceptEncoding.size();
        const std::string item = acceptEncoding.substr(i, end - i);
        i = end + 1;
        std::size_t semi = item.find(';');
        const std::string name = lowerAscii(trim(item.substr(0, semi)));
        double q = 1;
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
    if (br < 0) br = any;
    if (gz < 0) gz = any;
    if (br <= 0 && gz <= 0) return Coding::Identity;
    return br >= gz ? Coding::Brotli : Coding::Gzip;
}

bool compressibleType(const std::string &contentType) {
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
    return false;
}

void compressReply(const Request &req, httplib::Response &res) {
    if (res.body.size() < kMinCompressBytes || !compressibleType(res.get_header_value("Content-Type")) ||
        res.has_header("Content-Encoding"))
        return;
    res.headers.emplace("Vary", "Accept-Encoding");
    // A range is of the bytes as they are.
    if (!req.header("Range").empty()) return;
    const Coding coding = chooseCoding(req.header("Accept-Encoding"));
    if (coding == Coding::Identity) return;
    auto body = compressed(coding, res.body);
    if (!body || body->size() >= res.body.size()) return;
    res.body = *body;
    res.set_header("Content-Encoding", coding == Coding::Brotli ? "br" : "gzip");
}

} // namespace vx::http

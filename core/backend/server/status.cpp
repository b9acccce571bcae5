/*
 * Keeps a small record in memory behind one mutex and mirrors it to a JSON file. Load fills it
 * from the file, and SetRenderer changes it and rewrites the file through update. File access
 * happens outside the mutex, so the getters do not wait for the disk.
 */
#include "status.h"

#include "util/files.h"
#include "util/json.h"
#include "util/syslog.h"

namespace vx {

Status::Status(std::string path) : path_(std::move(path)) {}

Error Status::Load() {
    files::removeTempsOf(path_);
    std::string text;
    if (Error e = files::read(path_, text)) {
        log::printf("[Status::Load] Status not found (err:%s)", e);
        // An unreadable file counts as success, and the values in memory stay.
        return {};
    }
    std::lock_guard<std::mutex> g(m_);
    // Decoding into a copy leaves d_ whole when the text is invalid.
    Data next = d_;
    if (Error e = json::decode(text, next)) {
        log::printf("[Status::Load] Status has invalid syntax (err:%s)", e);
        return e;
    }
    d_ = next;
    return {};
}

Error Status::update() {
    std::string text;
    {
        std::lock_guard<std::mutex> g(m_);
        text = json::encode(d_);
    }
    if (Error e = files::writeAtomic(path_, text, 0644)) {
        log::printf("[Status::Update] Can't update status (err:%s)", e);
        return e;
    }
    return {};
}

Error Status::SetRenderer(const std::string &name) {
    {
        // This scope must end before update(), which locks the same non-recursive mutex.
        std::lock_guard<std::mutex> g(m_);
        d_.Renderer = name;
    }
    if (Error e = update()) {
        log::printf("[Status::SetRenderer] Can't update status (err:%s)", e);
        return Error("Can't update status");
    }
    return {};
}

std::string Status::Renderer() const {
    std::lock_guard<std::mutex> g(m_);
    return d_.Renderer;
}

int64_t Status::UpdateUID() const {
    std::lock_guard<std::mutex> g(m_);
    return d_.UpdateUID;
}

void Status::SetUpdateUID(int64_t v) {
    std::lock_guard<std::mutex> g(m_);
    d_.UpdateUID = v;
}

} // namespace vx

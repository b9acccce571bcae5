#pragma once

#include "util/error.h"

#include <cstdint>
#include <mutex>
#include <string>

namespace vx {

// cfg/status.json: update counter and active renderer.
class Status {
public:
    explicit Status(std::string path); // full path of status.json

    Error Load();
    // Stores the name and rewrites the file; the name stays in memory when the
    // write fails.
    Error SetRenderer(const std::string &name);

    std::string Renderer() const;
    int64_t UpdateUID() const;
    void SetUpdateUID(int64_t v); // in memory only

    struct Data {
        int64_t UpdateUID = 0;
        std::string Renderer;
    };

private:
    Error update();
    std::string path_;
    mutable std::mutex m_;
    Data d_;
};

template <class V>
void fields(V &v, Status::Data &d) {
    v("UpdateUID", d.UpdateUID);
    v("Renderer", d.Renderer);
}

} // namespace vx

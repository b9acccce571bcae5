/*
 * Reads the output-trigger settings into a copy first, so a failed read or decode leaves the
 * object unchanged.
 */
#include "capture/otrigger.h"

#include "util/app.h"
#include "util/files.h"
#include "util/json.h"

namespace vx {

Error Otrigger::Load() {
    std::string text;
    if (Error e = files::read(app::dataDir() + "/cfg/otrigger.json", text)) return e;
    Otrigger o = *this;
    if (Error e = json::decode(text, o)) return e;
    *this = o;
    return {};
}

} // namespace vx

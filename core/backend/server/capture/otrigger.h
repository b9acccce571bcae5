#pragma once

// Output-trigger settings (cfg/otrigger.json), read once at start-up. The
// script name is kept as read; nothing runs it.

#include "util/error.h"

#include <string>

namespace vx {

struct Otrigger {
    std::string Script = "default.sh";
    bool IsEnableType = true;
    bool EnableCuelistId = true;

    Error Load();
};

template <class V>
void fields(V &v, Otrigger &o) {
    v("Script", o.Script);
    v("IsEnableType", o.IsEnableType);
    v("EnableCuelistId", o.EnableCuelistId);
}

} // namespace vx

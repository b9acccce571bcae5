#pragma once

// DMX control-channel settings of the recorder: the control universe, the
// action channels and the record channel. Stored in cfg/control.json, pushed to
// the recorder at start-up when the file exists, changed through HTTP.

#include "http/request.h"
#include "util/error.h"

#include <mutex>
#include <string>
#include <vector>

namespace vx {

namespace bus { class Value; }

struct Control {
    int Universe = 0;
    int ActionKeyChannel = 0;
    int ActionValueChannel = 0;
    int ActionStep = 0;
    int RecordChannel = 0;
    int RecordThreshold = 0;
};

template <class V>
void fields(V &v, Control &c) {
    v("universe", c.Universe);
    v("action_key_channel", c.ActionKeyChannel);
    v("action_value_channel", c.ActionValueChannel);
    v("action_step", c.ActionStep);
    v("record_channel", c.RecordChannel);
    v("record_threshold", c.RecordThreshold);
}

class DmxTriggering {
public:
    Error Load();
    // What the recorder last accepted through the server, given again to a
    // recorder started again; nothing while the settings were never stored.
    Error Push();

    Error setControlUniverse(int universe);
    Error setControlAction(int keyChannel, int valueChannel, int step);
    Error setControlRecord(int channel, int threshold);

    void GetControlStatus(http::ResponseWriter &w, http::Request &r);
    void SetControlUniverse(http::ResponseWriter &w, http::Request &r);
    void SetControlAction(http::ResponseWriter &w, http::Request &r);
    void SetControlRecord(http::ResponseWriter &w, http::Request &r);

    Control control() const;

private:
    Error setControl(const Control &c);
    Error updateControl();
    Error call(const char *op, const char *member, const char *what, const std::vector<bus::Value> &args);

    mutable std::mutex m_; // control_: GET runs beside the PUT routes
    Control control_;
    std::once_flag bound_;
};

} // namespace vx

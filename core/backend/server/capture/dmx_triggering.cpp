/*
 * Keeps the recorder's DMX control settings in step between the recorder, reached over D-Bus, the
 * copy in control_, and control.json below the data directory. An HTTP setter parses its route
 * variables, has the recorder accept the values, stores them in memory and then writes the file,
 * so a value the recorder refuses reaches neither copy. Load runs from the file to memory to the
 * recorder. The bus traffic passes through call, which turns a failed call, a reply of the wrong
 * type and a false reply into an Error; an Error tests true on failure.
 */
#include "capture/dmx_triggering.h"

#include "bus/dbus_client.h"
#include "capture/grabber.h"
#include "response.h"
#include "util/app.h"
#include "util/files.h"
#include "util/json.h"
#include "util/strconv.h"
#include "util/syslog.h"

namespace vx {

namespace {
std::string controlPath() { return app::dataDir() + "/cfg/control.json"; }
} // namespace

// Hands out a copy made under m_, so the caller can encode or edit it without the lock. The caller
// must not hold m_ already, as std::mutex can't be locked twice by one thread.
Control DmxTriggering::control() const {
    std::lock_guard<std::mutex> g(m_);
    return control_;
}

// Success needs a first reply value that is a bool and true. `op` appears just in the log,
// `member` is the bus method, and `what` names the setting in the error text. The detailed cause
// goes to the log, while the caller gets a short message.
Error DmxTriggering::call(const char *op, const char *member, const char *what, const std::vector<bus::Value> &args) {
    // Logs one line per object; the connection itself is fetched again from app::bus() on every
    // call.
    std::call_once(bound_, [] { log::printf("Connecting to service %s", Grabber::kService); });
    bus::Connection *c = app::bus();
    std::vector<bus::Value> reply;
    // A null connection becomes an Error here, so it takes the same log and return path as a
    // failed call.
    Error e = c ? c->call(Grabber::kService, "/", member, args, &reply, Grabber::kInterface)
                : Error("no session bus connection");
    if (e) {
        log::printf("[DmxTriggering::%s] Can't call %s (err:%s; dest:%s)", op, member, e, Grabber::kService);
        return errorf("Can't call %s", member);
    }
    // The order of the tests matters: reply[0] may be touched after the empty test, and toBool is
    // asked after the type is known.
    if (reply.empty() || reply[0].type() != bus::Value::Type::Bool || !reply[0].toBool()) {
        // Tells the two failures apart in the log: a missing or non-bool value gets a reason, a
        // plain false from the recorder is logged with an empty Error.
        Error why = reply.empty() || reply[0].type() != bus::Value::Type::Bool ? Error("reply is not a bool")
                                                                                : Error();
        log::printf("[DmxTriggering::%s] Failed to set %s (err:%v)", op, what, why);
        return errorf("Failed to set %s", what);
    }
    return {};
}

Error DmxTriggering::setControlUniverse(int universe) {
    log::line("[DmxTriggering::setControlUniverse] Set control universe");
    return call("setControlUniverse", "set_ctrl_universe", "control universe", {bus::Value::int32(universe)});
}

Error DmxTriggering::setControlAction(int keyChannel, int valueChannel, int step) {
    log::line("[DmxTriggering::setControlAction] Set control action");
    // The values travel by position, so key channel, value channel and step must stay in this
    // order.
    return call("setControlAction", "set_ctrl_action", "control action",
                {bus::Value::int32(keyChannel), bus::Value::int32(valueChannel), bus::Value::int32(step)});
}

Error DmxTriggering::setControlRecord(int channel, int threshold) {
    log::line("[DmxTriggering::setControlRecord] Set control record");
    return call("setControlRecord", "set_ctrl_record", "control record",
                {bus::Value::int32(channel), bus::Value::int32(threshold)});
}

// Pushes every group that the recorder can accept: a group holding a 0 (a
// member never set) is skipped, and a refused group does not keep the later
// ones back. The first failure is returned.
Error DmxTriggering::setControl(const Control &c) {
    log::line("[DmxTriggering::setControl] Set control");
    Error first;
    if (c.Universe != 0) {
        if (Error e = setControlUniverse(c.Universe)) {
            log::printf("[DmxTriggering::setControl] Failed to set control universe (err:%v)", e);
            if (!first) first = e;
        }
    }
    // The three members count as one group: with key channel 5, value channel 6 and step 0, no
    // action call is made, and the record group below is still tried.
    if (c.ActionKeyChannel != 0 && c.ActionValueChannel != 0 && c.ActionStep != 0) {
        if (Error e = setControlAction(c.ActionKeyChannel, c.ActionValueChannel, c.ActionStep)) {
            log::printf("[DmxTriggering::setControl] Failed to set control action (err:%v)", e);
            if (!first) first = e;
        }
    }
    if (c.RecordChannel != 0 && c.RecordThreshold != 0) {
        if (Error e = setControlRecord(c.RecordChannel, c.RecordThreshold)) {
            log::printf("[DmxTriggering::setControl] Failed to set control record (err:%v)", e);
            if (!first) first = e;
        }
    }
    // Still empty when no group failed, which includes the case of six zeros, where the recorder
    // is not called at all.
    return first;
}

// A control file that can't be read counts as success: control_ keeps its values and the recorder
// gets nothing. A file that doesn't decode, or a group the recorder refuses, is returned as an
// error.
Error DmxTriggering::Load() {
    log::line("[DmxTriggering::Load] Loading");
    files::removeTempsOf(controlPath());
    std::string text;
    if (files::read(controlPath(), text)) {
        log::line("[DmxTriggering::Load] Failed to read control file");
        return {};
    }
    // Decoding works on a local copy, so a file that fails part-way leaves control_ as it was.
    Control c = control();
    if (Error e = json::decode(text, c)) {
        log::line("[DmxTriggering::Load] Failed to unmarshal control data");
        return e;
    }
    {
        // Memory takes the file's values before the push, so a refusal by the recorder doesn't
        // undo them. The block ends the lock before setControl starts its bus calls, so a slow
        // recorder doesn't hold up GetControlStatus.
        std::lock_guard<std::mutex> g(m_);
        control_ = c;
    }
    if (Error e = setControl(c)) {
        log::printf("[DmxTriggering::Load] Failed to set control (err:%v)", e);
        return e;
    }
    return {};
}

// Writes the complete settings, not just the group that changed. It reads them through control(),
// so callers must have released m_ first.
Error DmxTriggering::updateControl() {
    if (Error e = files::writeAtomic(controlPath(), json::encode(control()), 0644)) {
        log::printf("[DmxTriggering::updateControl] Failed to write control file (err:%v)", e);
        return e;
    }
    return {};
}

// Answers from memory without asking the recorder.
void DmxTriggering::GetControlStatus(http::ResponseWriter &w, http::Request &) {
    Response res(w);
    log::line("[DmxTriggering::GetControlStatus] Getting status");
    res.SendJSON(json::encode(control()));
}

// The order is parse, recorder, memory, file, and a failure at one step skips the later ones. Each
// failure answers 500 with the same text, and the log tells which step it was. A 0 is passed on
// here like other numbers; the skipping of zeros belongs to setControl.
void DmxTriggering::SetControlUniverse(http::ResponseWriter &w, http::Request &r) {
    Response res(w);
    const std::string &text = r.var("universe");
    log::printf("[DmxTriggering::SetControlUniverse] Setting control universe (universe:%s)", text);
    const char *reply = "SetControlUniverse: Cannot set control universe";
    int32_t universe = 0;
    if (Error e = strconv::atoi(text, universe)) {
        log::printf("[DmxTriggering::SetControlUniverse] Failed to convert universe to int (err:%v)", e);
        return res.Send(500, reply);
    }
    if (Error e = setControlUniverse(universe)) {
        log::printf("[DmxTriggering::SetControlUniverse] Failed to set control universe (err:%v)", e);
        return res.Send(500, reply);
    }
    {
        std::lock_guard<std::mutex> g(m_);
        control_.Universe = universe;
    }
    if (Error e = updateControl()) {
        log::printf("[DmxTriggering::SetControlUniverse] Failed to update control (err:%v)", e);
        return res.Send(500, reply);
    }
    res.Finish();
}

void DmxTriggering::SetControlAction(http::ResponseWriter &w, http::Request &r) {
    Response res(w);
    const std::string &k = r.var("key_channel");
    const std::string &v = r.var("value_channel");
    const std::string &s = r.var("step");
    log::printf("[DmxTriggering::SetControlAction] Setting control action (key_channel:%s, value_channel:%s, step:%s)",
                k, v, s);
    const char *reply = "SetControlAction: Cannot set control action";
    int32_t key = 0, value = 0, step = 0;
    // The three numbers are parsed before the recorder hears of them, so key 1, value 2 and a step
    // of "x" change nothing.
    if (Error e = strconv::atoi(k, key)) {
        log::printf("[DmxTriggering::SetControlAction] Failed to convert key channel to int (err:%v)", e);
        return res.Send(500, reply);
    }
    if (Error e = strconv::atoi(v, value)) {
        log::printf("[DmxTriggering::SetControlAction] Failed to convert value channel to int (err:%v)", e);
        return res.Send(500, reply);
    }
    if (Error e = strconv::atoi(s, step)) {
        log::printf("[DmxTriggering::SetControlAction] Failed to convert step to int (err:%v)", e);
        return res.Send(500, reply);
    }
    if (Error e = setControlAction(key, value, step)) {
        log::printf("[DmxTriggering::SetControlAction] Failed to set control action (err:%v)", e);
        return res.Send(500, reply);
    }
    {
        // One lock covers the three members, so a concurrent GET sees the old group or the new
        // one, not a mixture.
        std::lock_guard<std::mutex> g(m_);
        control_.ActionKeyChannel = key;
        control_.ActionValueChannel = value;
        control_.ActionStep = step;
    }
    if (Error e = updateControl()) {
        log::printf("[DmxTriggering::SetControlAction] Failed to update control (err:%v)", e);
        return res.Send(500, reply);
    }
    res.Finish();
}

// Follows the same steps as SetControlUniverse, with channel and threshold treated as a pair: both
// must parse, and both go to the recorder in one call.
void DmxTriggering::SetControlRecord(http::ResponseWriter &w, http::Request &r) {
    Response res(w);
    const std::string &c = r.var("channel");
    const std::string &t = r.var("threshold");
    log::printf("[DmxTriggering::SetControlRecord] Setting control record (channel:%s; threshold:%s)", c, t);
    const char *reply = "SetControlRecord: Cannot set control record";
    int32_t channel = 0, threshold = 0;
    if (Error e = strconv::atoi(c, channel)) {
        log::printf("[DmxTriggering::SetControlRecord] Failed to convert channel to int (err:%v)", e);
        return res.Send(500, reply);
    }
    if (Error e = strconv::atoi(t, threshold)) {
        log::printf("[DmxTriggering::SetControlRecord] Failed to convert threshold to int (err:%v)", e);
        return res.Send(500, reply);
    }
    if (Error e = setControlRecord(channel, threshold)) {
        log::printf("[DmxTriggering::SetControlRecord] Failed to set control record (err:%v)", e);
        return res.Send(500, reply);
    }
    {
        // Taken after the recorder's answer, so m_ is not held across the bus call, and dropped
        // again before updateControl needs it.
        std::lock_guard<std::mutex> g(m_);
        control_.RecordChannel = channel;
        control_.RecordThreshold = threshold;
    }
    if (Error e = updateControl()) {
        log::printf("[DmxTriggering::SetControlRecord] Failed to update control (err:%v)", e);
        return res.Send(500, reply);
    }
    res.Finish();
}

} // namespace vx

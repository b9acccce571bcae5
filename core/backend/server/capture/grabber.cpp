/*
 * Drives the recorder service over D-Bus and serves the HTTP routes that start, stop and query
 * recordings and copy cues. Bus calls go through rawCall; call adds logging and a uniform error,
 * and callBool also checks for a bool answer. m_ guards the settings and the cuelist source, while
 * recM_ guards the path being recorded, the bus owner that took it, and the summary of a recording
 * whose recorder died. startGrabber sets that path, and it is cleared by stopGrabber, by getStatus
 * on an "off" from the same owner, or by RecorderLost. Neither mutex is held during a bus call.
 */
#include "capture/grabber.h"

#include "bus/dbus_client.h"
#include "response.h"
#include "util/app.h"
#include "util/files.h"
#include "util/json.h"
#include "util/strconv.h"
#include "util/syslog.h"

#include <corvid/ArtNetParser.h>
#include <corvid/cue_takes.h>

#include <cerrno>
#include <set>
#include <system_error>
#include <climits>
#include <cstdlib>
#include <sys/stat.h>

namespace vx {

namespace {

const char *typeText(const bus::Value &v) {
    switch (v.type()) {
    case bus::Value::Type::String: return "string";
    case bus::Value::Type::Bool: return "bool";
    case bus::Value::Type::Invalid: return "nothing";
    default: return "another type";
    }
}

// An empty result allows the caller to read reply[0]; values after the first are not looked at.
Error wantReply(const std::vector<bus::Value> &reply, bus::Value::Type type, const char *want) {
    if (reply.empty()) return errorf("reply holds no value, want %s", want);
    if (reply[0].type() != type) return errorf("reply holds %s, want %s", typeText(reply[0]), want);
    return {};
}

// True when `rel` is a relative path without ".." elements that resolves, below
// `root`, to a regular file.
bool cueInside(const std::string &root, const std::string &rel) {
    // An absolute path is refused here, since the check below works on root + "/" + rel.
    if (rel.empty() || rel[0] == '/') return false;
    std::size_t i = 0;
    // Walks the path element by element. For "cues/../x" the second round has i = 5 and j = 7,
    // finds ".." and refuses; a name such as "..x" passes, as the whole element must match. The <=
    // lets i reach rel.size(), where compare is still valid, so a trailing slash just adds an
    // empty element.
    while (i <= rel.size()) {
        std::size_t j = rel.find('/', i);
        if (j == std::string::npos) j = rel.size();
        if (rel.compare(i, j - i, "..") == 0 && j - i == 2) return false;
        i = j + 1;
    }
    char rootReal[PATH_MAX];
    char fileReal[PATH_MAX];
    // realpath follows symbolic links and fails when the path doesn't exist, so a missing root or
    // file ends in false.
    if (!::realpath(root.c_str(), rootReal)) return false;
    if (!::realpath((root + "/" + rel).c_str(), fileReal)) return false;
    std::string base = rootReal;
    // The closing slash keeps a sibling out: with root /data the base is "/data/", which /data2/a
    // does not start with. A root of "/" already ends in one.
    if (base != "/") base += "/";
    std::string resolved = fileReal;
    // Compares the resolved paths, so a link below the root that points outside it is refused even
    // without "..".
    if (resolved.compare(0, base.size(), base) != 0) return false;
    // A directory below the root gets this far, so the file type is the last condition.
    struct stat st {};
    return ::stat(fileReal, &st) == 0 && S_ISREG(st.st_mode);
}

// The take the pixel-map recording route records; the server alone knows where.
std::string pixelMapTake() { return app::converterDir() + "/grab/pixelmap.bin"; }

} // namespace

// Order and types must match the signature "(issisi)" that InitializeManualNodes gives its array:
// Id, two names, Universe, Ip, Port.
bus::Value nodeValue(const Node &n) {
    return bus::Value::structure({bus::Value::int32(n.Id), bus::Value::string(n.ShortName),
                                  bus::Value::string(n.LongName), bus::Value::int32(n.Universe),
                                  bus::Value::string(n.Ip), bus::Value::int32(n.Port)});
}

Grabber::Grabber(std::string port, std::string path) {
    settings_.Port = std::move(port);
    settings_.Path = std::move(path);
}

// Keeps just the pointer, so the source has to live as long as requests may use it. While it is
// null, Start and DuplicatePlaylist answer 404 to a well-formed ID.
void Grabber::SetPlaylists(CuelistSource *playlists) {
    std::lock_guard<std::mutex> g(m_);
    playlists_ = playlists;
}

// Returns a copy, so Load can encode it or decode over it without holding m_.
GrabberSettings Grabber::settings() const {
    std::lock_guard<std::mutex> g(m_);
    return settings_;
}

void Grabber::bind() {
    std::call_once(bound_, [] { log::printf("Connecting to service %s", kService); });
}

// Gives the bus error back unchanged, for callers that word their own log line. When given, `from`
// receives who answered, which ties a recording to one particular recorder.
Error Grabber::rawCall(const char *member, const std::vector<bus::Value> &args, std::vector<bus::Value> *reply,
                       std::string *from) {
    bind();
    bus::Connection *c = app::bus();
    // The recorder answers one call at a time, and those that report a take's end wait
    // until it is on the card: any call may queue behind one on a slow card.
    return c ? c->call(kService, "/", member, args, reply, kInterface, bus::kCardCallTimeout, from)
             : Error("no session bus connection");
}

// The cause ends up in the log; the caller gets a general message naming the bus method. `op` is
// used for the log prefix.
Error Grabber::call(const char *op, const char *member, const std::vector<bus::Value> &args,
                    std::vector<bus::Value> *reply, std::string *from) {
    if (Error e = rawCall(member, args, reply, from)) {
        log::printf("[Grabber::%s] Failed to dbus call %s (err:%v, dest:%v)", op, member, e, kService);
        return errorf("Failed to dbus call %s", member);
    }
    return {};
}

// `out` is written on success alone. An empty Error with `out` false means the recorder answered
// no, so callers have to look at both, as Load does.
Error Grabber::callBool(const char *op, const char *member, const std::vector<bus::Value> &args, bool &out) {
    std::vector<bus::Value> reply;
    if (Error e = call(op, member, args, &reply)) return e;
    if (Error e = wantReply(reply, bus::Value::Type::Bool, "bool")) {
        log::printf("[Grabber::%s] Failed to store result from dbus call %s (err:%v)", op, member, e);
        return errorf("Failed to store result from dbus call %s", member);
    }
    out = reply[0].toBool();
    return {};
}

// Besides fetching the state, this keeps recording_ true to it, so a mere status request can end
// the noted recording.
Error Grabber::getStatus(std::string &state) {
    log::line("[Grabber::getStatus] Get grabber status");
    std::vector<bus::Value> reply;
    std::string from;
    if (Error e = call("getStatus", "get_status", {}, &reply, &from)) return e;
    if (Error e = wantReply(reply, bus::Value::Type::String, "string")) {
        log::printf("[Grabber::getStatus] Failed to store result from dbus call get_status (err:%v)", e);
        return Error("Failed to store result from dbus call get_status");
    }
    state = reply[0].toString();
    if (state == "off") {
        // Ended there (stopped, or by the record channel).
        std::lock_guard<std::mutex> g(recM_);
        // A recorder started anew also says "off", though it never had this take. Clearing the
        // path on its word would leave RecorderLost nothing to summarise, hence the test on the
        // owner.
        if (from == recordingOwner_) recording_.clear();
    }
    return {};
}

// Stops a running recording first, starts the new one, then asks for the status again, because the
// reply of "grab" is not examined. Success means that the recorder reported a state other than
// "off" afterwards.
Error Grabber::startGrabber(const std::string &path) {
    log::line("[Grabber::startGrabber] Start grabber");
    std::string state;
    if (Error e = getStatus(state)) {
        log::printf("[Grabber::startGrabber] Failed to get grabber status before starting grabber (err:%v)", e);
        return Error("Failed to get grabber status before starting grabber");
    }
    if (state != "off") {
        if (Error e = stopGrabber()) {
            log::printf("[Grabber::startGrabber] Failed to stop grabber (err:%v)", e);
            return Error("Failed to stop grabber");
        }
    }
    std::string recorder;
    // Fetches the answering owner together with the start, so path and owner belong to the same
    // recorder.
    if (Error e = call("startGrabber", "grab", {bus::Value::string(path)}, nullptr, &recorder)) return e;
    {
        // Noted before the second status request: if the recorder is already "off" again,
        // getStatus clears the path, and no recording stays noted after a failed start.
        std::lock_guard<std::mutex> g(recM_);
        recording_ = path;
        recordingOwner_ = recorder;
    }
    if (Error e = getStatus(state)) {
        log::printf("[Grabber::startGrabber] Failed to get grabber status after starting grabber (err:%v)", e);
        return Error("Failed to get grabber status after starting grabber");
    }
    if (state == "off") {
        log::printf("[Grabber::startGrabber] Failed to start grabber (err:%v)", Error());
        return Error("Failed to start grabber");
    }
    return {};
}

// Success when nothing is recorded, so it can be repeated. The noted path is dropped after the
// recorder has accepted the stop; a failed call leaves it in place.
Error Grabber::stopGrabber() {
    log::line("[Grabber::stopGrabber] Stop grabber");
    std::string state;
    if (Error e = getStatus(state)) {
        log::printf("[Grabber::stopGrabber] Failed to get grabber status (err:%v)", e);
        return Error("Failed to get grabber status");
    }
    if (state == "off") return {};
    if (Error e = call("stopGrabber", "stop", {}, nullptr)) return e;
    std::lock_guard<std::mutex> g(recM_);
    // An empty path is the mark for "no recording"; recordingOwner_ may keep its old value, as it
    // has no meaning without a path.
    recording_.clear();
    return {};
}

// Stops the recording if `into` says yes to its file. With nothing noted as recording, `into`
// isn't called and the result is success.
Error Grabber::StopRecordingInto(const std::function<bool(const std::string &file)> &into) {
    std::string path;
    {
        std::lock_guard<std::mutex> g(recM_);
        path = recording_;
    }
    if (path.empty() || !into(path)) return {};
    log::line("[Grabber::Stop] Stop grabber");
    if (Error e = stopGrabber()) {
        log::line("[Grabber::Stop] Failed to stop grabber");
        return e;
    }
    return {};
}

// Ends the noted recording when its recorder leaves the bus and keeps a summary that Latest can
// show. The loss of another owner, such as an earlier recorder, changes nothing.
void Grabber::RecorderLost(const std::string &owner) {
    std::string path;
    {
        std::lock_guard<std::mutex> g(recM_);
        if (recording_.empty() || owner != recordingOwner_) return;
        // Takes the path and clears the member in one step, so a second notice for the same owner
        // finds nothing to do.
        path.swap(recording_);
    }
    // Every packet the recorder took before it died is in the file.
    const std::string text = latestText(path);
    log::printf("[Grabber::RecorderLost] The recorder left the bus while recording, the recording has ended (%s)",
                text);
    // Locked again just for the store: reading the whole take happens without the lock, so status
    // requests aren't held up by it.
    std::lock_guard<std::mutex> g(recM_);
    lostLatest_ = text;
}

// Builds the summary from the file in the layout that Latest takes apart, so both have to change
// together. Packets of universes 3, 1 and 3 give "uniceil": 3 and "universes": [1, 3]; a file
// without DMX packets gives -1 and [].
std::string Grabber::latestText(const std::string &path) {
    // A set drops repeats and sorts, which makes the last element the highest universe.
    std::set<int> universes;
    ArtNetParser parser;
    parser.on_artdmx = [&](ArtDmx &dmx) { universes.insert(dmx_universe(dmx)); };
    std::error_code ec;
    parser.parse(path.c_str(), ec); // a record cut by the death ends the walk
    struct stat st {};
    // A file that can't be examined counts as empty, like one of zero bytes. A file with content
    // but no DMX packet is not empty, yet has no universes.
    const bool empty = ::stat(path.c_str(), &st) != 0 || st.st_size == 0;
    std::string list;
    for (int u : universes) list += (list.empty() ? "" : ", ") + std::to_string(u);
    return format("{\"filename\": \"%s\", \"empty\": %s, \"uniceil\": %d, \"universes\": [%s]}", path,
                  empty ? "true" : "false", universes.empty() ? -1 : *universes.rbegin(), list);
}

void Grabber::RepairTakes(const std::string &dataDir) {
    using corvid::takes::Repair;
    // The repair is done inside repair_marked; the switch below just reports each outcome, and a
    // missing take passes without a log line.
    for (const corvid::takes::Outcome &o : corvid::takes::repair_marked(corvid::takes::marker_in(dataDir), false, {pixelMapTake()})) {
        switch (o.result) {
        case Repair::Cut:
            log::printf("[Grabber::RepairTakes] Take %s left unfinished, cut back to its last whole record "
                        "(%d of %d bytes kept)",
                        o.path, static_cast<long long>(o.kept), static_cast<long long>(o.size));
            break;
        case Repair::Whole:
            log::printf("[Grabber::RepairTakes] Take %s left unfinished is whole (%d bytes)", o.path,
                        static_cast<long long>(o.size));
            break;
        case Repair::Busy:
            log::printf("[Grabber::RepairTakes] Take %s is being recorded, left as it is", o.path);
            break;
        case Repair::Missing:
            break;
        case Repair::Refused:
            log::printf("[Grabber::RepairTakes] The marker names %s, which is no take: nothing touched", o.path);
            break;
        case Repair::Failed:
            // The outcome carries a plain error number, which the generic category turns into
            // text.
            log::printf("[Grabber::RepairTakes] Failed to repair take %s (err:%s)", o.path,
                        std::error_code(o.error, std::generic_category()).message());
            break;
        }
    }
}

// Has the recorder copy `file` into `destination` and returns the path it answers. A running
// recording is stopped first, so copying a cue ends a take in progress. `copy` may come back empty
// without an error, which the caller has to test.
Error Grabber::dup_cue(const std::string &destination, const std::string &file, std::string &copy) {
    log::line("[Grabber::dup_cue] Start");
    std::string state;
    if (Error e = getStatus(state)) {
        log::printf("[Grabber::dup_cue] Failed to get grabber status before starting grabber (err:%v)", e);
        return Error("Failed to get grabber status before starting grabber");
    }
    if (state != "off") {
        if (Error e = stopGrabber()) {
            log::printf("[Grabber::dup_cue] Failed to stop grabber (err:%v)", e);
            return Error("Failed to stop grabber");
        }
    }
    std::vector<bus::Value> reply;
    if (Error e = call("dup_cue", "dup_cue", {bus::Value::string(destination), bus::Value::string(file)}, &reply))
        return e;
    if (Error e = wantReply(reply, bus::Value::Type::String, "string")) {
        log::printf("[Grabber::dup_cue] Failed to store result from dbus call dup_cue (err:%v)", e);
        return Error("Failed to store result from dbus call dup_cue");
    }
    copy = reply[0].toString();
    return {};
}

// `reply` is the recorder's answer to the request; Load treats a false as a failure.
Error Grabber::StartPollingArtnetNodes(bool &reply) {
    log::line("[Grabber::StartPollingArtnetNodes] Start polling artnet nodes");
    return callBool("StartPollingArtnetNodes", "start_polling_artnet_nodes", {}, reply);
}

// Hands on the recorder's text unparsed. It uses rawCall, so the caller sees the bus error itself
// and not the general message of call.
Error Grabber::GetDetectedNodes(std::string &text) {
    std::vector<bus::Value> reply;
    if (Error e = rawCall("get_detected_nodes", {}, &reply)) {
        log::printf("[Grabber::GetDetectedNodes] Can't call get_detected_nodes (err:%v; dest:%v)", e, kService);
        return e;
    }
    if (Error r = wantReply(reply, bus::Value::Type::String, "string")) {
        log::printf("[Grabber::GetDetectedNodes] Failed to get detected nodes (err:%v)", r);
        return r;
    }
    text = reply[0].toString();
    return {};
}

// Like GetDetectedNodes, this returns the original error; `out` carries the recorder's yes or no
// and stays untouched on failure.
Error Grabber::RemoveDetectedNodes(bool &out) {
    std::vector<bus::Value> reply;
    if (Error e = rawCall("remove_detected_nodes", {}, &reply)) {
        log::printf("[Grabber::RemoveDetectedNodes] Can't call remove_detected_nodes (err:%v; dest:%v)", e, kService);
        return e;
    }
    if (Error r = wantReply(reply, bus::Value::Type::Bool, "bool")) {
        log::printf("[Grabber::RemoveDetectedNodes] Failed to remove detected nodes (err:%v)", r);
        return r;
    }
    out = reply[0].toBool();
    return {};
}

// `reply` tells how the recorder answered the request, not whether detection is now on.
Error Grabber::SetAutomaticNodeDetection(bool enable, bool &reply) {
    log::printf("[Grabber::SetAutomaticNodeDetection] Set automatic node detection (enable:%t)", enable);
    return callBool("SetAutomaticNodeDetection", "set_automatic_node_detection", {bus::Value::boolean(enable)}, reply);
}

Error Grabber::RequestNodeDetection(bool &reply) {
    log::line("[Grabber::RequestNodeDetection] Request node detection");
    return callBool("RequestNodeDetection", "request_node_detection", {}, reply);
}

Error Grabber::NodeDetectionRequestPending(bool &reply) {
    log::line("[Grabber::NodeDetectionRequestPending] Check node detection request pending");
    return callBool("NodeDetectionRequestPending", "node_detection_request_pending", {}, reply);
}

// Sends the nodes as one array in a single call. The element signature is given explicitly because
// an empty list has no element to take it from, and a D-Bus array needs its type even then.
Error Grabber::InitializeManualNodes(const std::vector<Node> &nodes, bool &reply) {
    log::line("[Grabber::InitializeManualNodes] Initialize manual nodes");
    std::vector<bus::Value> items;
    items.reserve(nodes.size());
    for (const Node &n : nodes) items.push_back(nodeValue(n));
    return callBool("InitializeManualNodes", "init_manual_nodes", {bus::Value::array("(issisi)", std::move(items))},
                    reply);
}

Error Grabber::AddManualNode(const Node &node, bool &reply) {
    log::line("[Grabber::AddManualNode] Add manual node");
    return callBool("AddManualNode", "add_manual_node", {nodeValue(node)}, reply);
}

Error Grabber::UpdateManualNode(const Node &node, bool &reply) {
    log::line("[Grabber::UpdateManualNode] Update manual node");
    return callBool("UpdateManualNode", "update_manual_node", {nodeValue(node)}, reply);
}

// Just the ID travels here, while adding and updating send the whole node structure.
Error Grabber::RemoveManualNode(int id, bool &reply) {
    log::line("[Grabber::RemoveManualNode] Remove manual node");
    return callBool("RemoveManualNode", "remove_manual_node", {bus::Value::int32(id)}, reply);
}

// Asks for no reply value, so unlike its neighbours it reports just whether the call went through.
Error Grabber::RemoveAllManualNodes() {
    log::line("[Grabber::RemoveAllManualNodes] Remove all manual node");
    return call("RemoveAllManualNodes", "remove_all_manual_nodes", {}, nullptr);
}

// Without a settings file it writes one from the constructor's values and goes on to polling. A
// file that exists but can't be read returns success at once, without polling, and one that
// doesn't decode returns the error with settings_ unchanged.
Error Grabber::Load() {
    log::line("[Grabber::Load] Grabber loading");
    const std::string file = app::dataDir() + "/cfg/grabber.json";
    files::removeTempsOf(file);
    if (!files::exists(file)) {
        log::line("Grabber configuration not found, creating");
        if (Error e = files::writeAtomic(file, json::encode(settings()), 0644)) return e;
        // Poll right away on a fresh device too, so detection requests are served.
    } else {
        std::string text;
        if (files::read(file, text)) {
            log::line("Grabber::Load file not found");
            return {};
        }
        GrabberSettings s = settings();
        if (Error e = json::decode(text, s)) {
            log::line("Grabber::Load file has invalid syntax");
            return e;
        }
        // The guard ends with this branch, so m_ is free before the polling call goes out.
        std::lock_guard<std::mutex> g(m_);
        settings_ = s;
    }
    bool ok = false;
    Error e = StartPollingArtnetNodes(ok);
    // Two ways to fail: the call breaks, or the recorder answers false, in which case `e` is empty
    // and the log shows no cause.
    if (e || !ok) {
        log::printf("[Grabber::Load] Failed to start polling artnet nodes (err:%s)", e);
        return Error("Failed to start polling artnet nodes");
    }
    return {};
}

// Checks the cuelist before it creates the directory, so an unknown ID leaves nothing on disk. An
// ID that isn't a number answers 400, an unknown cuelist or a directory that can't be made 404,
// and a recorder failure 500.
void Grabber::Start(http::ResponseWriter &w, http::Request &r) {
    Response res(w);
    log::line("[Grabber::Start] Start grabber");
    Error cause;
    // Sends the answer and logs the cause; being void, it allows `return fail(...)` in a void
    // handler.
    auto fail = [&](int code, const char *message, Error e) {
        cause = e;
        res.Send(code, message);
        log::printf("[Grabber::Start] _Error ocour because of: %v", cause);
    };
    const std::string &plText = r.var("pl");
    int32_t pl = 0;
    if (Error e = strconv::atoi(plText, pl)) return fail(400, "Grabber, Cuelist ID has incorrect syntax", e);
    CuelistSource *playlists = nullptr;
    std::string base;
    {
        // Takes pointer and path under one lock, then frees it before the cuelist lookup and the
        // directory creation.
        std::lock_guard<std::mutex> g(m_);
        playlists = playlists_;
        base = settings_.Path;
    }
    // A missing store becomes an Error, so it shares the 404 path with an unknown cuelist.
    Error found = playlists ? playlists->CuelistExists(pl) : Error("Cuelist store not loaded");
    if (found) return fail(404, "Grabber, Cuelist ID didn't found", found);
    const std::string dir = base + "/" + plText;
    const std::string file = dir + "/" + r.var("name");
    if (Error e = files::mkdirAll(dir, 0777)) {
        log::printf("Directory %s for file %s coudn't be created ", dir, file);
        return fail(404, "Grabber, Can't create cue directory", e);
    }
    log::line(" Grabbing effect to " + file);
    // The Error is just tested here, as startGrabber has already logged the cause.
    if (startGrabber(file)) {
        log::line("[Grabber::Start] Failed to start grabber");
        res.Send(500, "Failed to start grabber");
        return;
    }
    res.Finish();
}

// A stop while nothing is recorded finishes normally, since stopGrabber counts "off" as success.
void Grabber::Stop(http::ResponseWriter &w, http::Request &) {
    Response res(w);
    log::line("[Grabber::Stop] Stop grabber");
    if (stopGrabber()) {
        log::line("[Grabber::Stop] Failed to stop grabber");
        res.Send(500, "Failed to stop grabber");
        return;
    }
    res.Finish();
}

// Asks the recorder each time instead of using recording_, and getStatus brings that member up to
// date on the way.
void Grabber::Status(http::ResponseWriter &w, http::Request &) {
    Response res(w);
    log::line("[Grabber::Status] Get grabber status");
    std::string state;
    if (Error e = getStatus(state)) {
        log::printf("[Grabber::Status] Failed to get grabber status (err:%v)", e);
        res.Send(500, "Failed to get grabber status");
        return;
    }
    res.SendJSON(format("{ \"status\": \"%s\" }", state));
}

// Chooses among three answers: the recorder's own, the summary kept by RecorderLost if the
// recorder names no file, and an empty result if the named file is gone.
void Grabber::Latest(http::ResponseWriter &w, http::Request &) {
    Response res(w);
    log::line("[Grabber::Latest] Get latest grab");
    std::vector<bus::Value> reply;
    if (Error e = rawCall("latest_grab", {}, &reply)) {
        log::printf("[Grabber::Latest] Failed to dbus call latest_grab (err:%v, dest:%v)", e, kService);
        res.Send(500, "Failed to get latest grab");
        return;
    }
    if (Error r = wantReply(reply, bus::Value::Type::String, "string")) {
        log::printf("[Grabber::Latest] Failed to store result from dbus call latest_grab (err:%v)", r);
        res.Send(500, "Failed to get latest grab");
        return;
    }
    // A recorder that has finished nothing yet answers an empty file name: the
    // recording that ended with the recorder before it is the latest then.
    std::string text = reply[0].toString();
    // Recognises the empty file name by the start of the text. As soon as the recorder names a
    // finished take of its own, that one wins over lostLatest_.
    if (text.rfind("{\"filename\": \"\",", 0) == 0) {
        std::lock_guard<std::mutex> g(recM_);
        if (!lostLatest_.empty()) text = lostLatest_;
    }
    // A recording whose file a delete has removed since is no latest one.
    const std::string head = "{\"filename\": \"";
    // Cuts the name out by position: in {"filename": "/a/b", "empty": ... the head is 14
    // characters, `end` is 18, and substr(14, 4) gives /a/b. Searching from the back finds the
    // real separator even if the name contains the same characters. With an empty name `end` is
    // 14, so no file is looked for.
    const std::size_t end = text.rfind("\", \"empty\": ");
    if (text.rfind(head, 0) == 0 && end != std::string::npos && end > head.size() &&
        !files::exists(text.substr(head.size(), end - head.size())))
        text = "{\"filename\": \"\", \"empty\": true, \"uniceil\": -1, \"universes\": []}";
    res.SendJSON(text);
}

// Copies the file of one cue into the cues directory through the recorder and answers with the new
// path relative to the data directory. The cuelist isn't changed here. IDs that aren't numbers
// answer 400, the later failures 404.
void Grabber::DuplicatePlaylist(http::ResponseWriter &w, http::Request &r) {
    Response res(w);
    const std::string &plText = r.var("pl_id");
    log::line("[Grabber::DuplicatePlaylist] Duplicate playlist: " + plText);
    auto fail = [&](int code, const char *message, const Error &e) {
        log::printf("[Grabber::DuplicatePlaylist] Error, %v", e);
        res.Send(code, message);
    };
    int32_t pl = 0;
    int32_t cue = 0;
    if (Error e = strconv::atoi(plText, pl)) return fail(400, "Invalid cuelist ID. Allowed numbers only", e);
    if (Error e = strconv::atoi(r.var("cue_id"), cue)) return fail(400, "Invalid cue ID. Allowed numbers only", e);
    CuelistSource *playlists = nullptr;
    {
        // Frees m_ before the two cuelist lookups, which go to another object.
        std::lock_guard<std::mutex> g(m_);
        playlists = playlists_;
    }
    Error found = playlists ? playlists->CuelistExists(pl) : Error("Cuelist store not loaded");
    if (found) return fail(404, "Cuelist ID didn't found", found);
    std::vector<CueRef> cues;
    if (Error e = playlists->CuelistCues(pl, cues)) return fail(404, "Cue ID didn't found", e);
    // Points into `cues`, so that vector must stay alive and unchanged until effect->Path has been
    // used for the last time.
    const CueRef *effect = nullptr;
    for (const CueRef &c : cues)
        if (c.Id == cue) {
            effect = &c;
            break;
        }
    if (!effect) return fail(404, "Cue ID didn't found", Error("Can't find cue by ID"));
    const std::string data = app::dataDir();
    const std::string cuesDir = data + "/cues";
    // EEXIST is no failure: another request may create the directory between the two checks. mkdir
    // makes a single level, so the data directory itself has to exist.
    if (!files::exists(cuesDir) && ::mkdir(cuesDir.c_str(), 0777) != 0 && errno != EEXIST)
        return fail(404, "Internal dir error. Contact with support team", errorf("mkdir %s: errno %d", cuesDir, errno));
    // Only a cue file inside the data directory is handed to the recorder.
    if (!cueInside(data, effect->Path)) {
        log::printf("[Grabber::DuplicatePlaylist] Error, %v", Error("Cue path outside the data directory"));
        res.Send(404, "Internal error, can't clone");
        return;
    }
    std::string copy;
    // The recorder gets absolute paths, while the cue stores its path relative to the data
    // directory. This call also ends a running recording.
    if (Error e = dup_cue(cuesDir, data + "/" + effect->Path, copy))
        return fail(404, "Internal call error. Contact with support team", e);
    // dup_cue accepts an empty string as a valid reply, so the case is caught here.
    if (copy.empty()) {
        res.Send(404, "Internal error, can't clone");
        return;
    }
    const std::string prefix = data + "/";
    // The answered path must begin with the data directory, have something after it and contain
    // "/cues". With data /d, the copy /d/cues/x passes and is answered as cues/x, the part after
    // the 3 characters of "/d/".
    if (copy.find("/cues") == std::string::npos || copy.compare(0, prefix.size(), prefix) != 0 ||
        copy.size() == prefix.size()) {
        res.Send(404, "Internal error, incorrect path");
        return;
    }
    json::Json out = json::Json::object();
    // The ID of the source cue as requested, since the copy has no ID of its own here.
    out["cue_id"] = cue;
    out["path"] = copy.substr(prefix.size());
    out["pl_id"] = pl;
    res.SendJSON(json::dump(out));
}

// Takes no name from the request: the file is fixed by pixelMapTake, the same path RepairTakes
// passes along. A recording in progress is stopped by startGrabber first.
void Grabber::StartPixelMapGrab(http::ResponseWriter &w, http::Request &) {
    Response res(w);
    log::line("[Grabber::StartPixelMapGrab] Start pixel map grab");
    if (startGrabber(pixelMapTake())) {
        log::line("[Grabber::StartPixelMapGrab] Failed to start grabber");
        res.Send(500, "Failed to start pixel map grab");
        return;
    }
    res.Finish();
}

} // namespace vx

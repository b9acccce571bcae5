/*
 * Keeps the node settings (a unicast flag, an automatic detection flag and the list of manual
 * nodes) in step between memory, cfg/nodes.json and the recorder, and answers the routes that read
 * or change them. Load fills memory from the file, or creates the file, and Push then hands the
 * settings to the modules and the recorder. Later changes come through the routes, which also save
 * them. The mutex m_ guards settings_ and is held only to check, copy or edit it, never during a
 * recorder call or a file write.
 */
#include "capture/nodes.h"

#include "modules.h"
#include "response.h"
#include "util/app.h"
#include "util/files.h"
#include "util/ipv4.h"
#include "util/json.h"
#include "util/strconv.h"
#include "util/syslog.h"

#include <corvid/ipv4.h>

namespace vx {

namespace {

std::string nodesPath() { return app::dataDir() + "/cfg/nodes.json"; }

// Gives an index, not a pointer, so the position can also be used in a copy of the list. With
// duplicate ids the first one wins; -1 means no such node and must be ruled out before indexing.
int findNode(const std::vector<Node> &list, int id) {
    for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i].Id == id) return static_cast<int>(i);
    return -1;
}

// What the recorder takes into its manual list: an id of 0 or more, a plain
// dotted IPv4 address and a port of 1 to 65535. It refuses the whole initial
// list for one node outside that form.
bool recorderTakes(const Node &n) {
    // Both ends of the port range count: 1 and 65535 pass, 0 (the default of a Node) and 65536 do
    // not. Id 0 is valid.
    return n.Id >= 0 && n.Port >= 1 && n.Port <= 65535 && corvid::net::is_dotted_ipv4(n.Ip);
}

} // namespace

Nodes::Nodes(Grabber *grabber, Modules *modules) : grabber_(grabber), modules_(modules) {}

// Hands out a copy made under the lock, so the caller can encode it or walk through it without
// holding m_. The caller must not hold m_ already, since std::mutex cannot be locked twice by one
// thread.
NodeSettings Nodes::settings() const {
    std::lock_guard<std::mutex> g(m_);
    return settings_;
}

// Writes whatever memory holds at this moment, so a change has to be in settings_ first. It locks
// m_ through settings(), so the caller must have released it.
Error Nodes::save() { return files::writeAtomic(nodesPath(), json::encode(settings()), 0644); }

// Without modules there is nothing to switch, and that counts as success; the flag is then only
// stored.
Error Nodes::setUnicast(bool enabled) {
    if (!modules_) return {};
    return modules_->SetUnicastEnabled(enabled);
}

// A file that cannot be read or decoded ends the load with its error: settings_ stays as it was
// and nothing is pushed. A file that does not exist is no error; it is written with the defaults.
Error Nodes::Load() {
    log::line("[Nodes::Load] Loading");
    files::removeTempsOf(nodesPath());
    NodeSettings s;
    if (!files::exists(nodesPath())) {
        {
            // The defaults go into memory first because save() encodes settings_, and this inner
            // block ends the lock before save() takes it again.
            std::lock_guard<std::mutex> g(m_);
            settings_ = s;
        }
        if (Error e = save()) {
            log::printf("[Nodes::Load] Failed to write nodes status file (err:%v)", e);
            return e;
        }
    } else {
        std::string text;
        if (Error e = files::read(nodesPath(), text)) {
            log::line("[Nodes::Load] Failed to read nodes status file");
            return e;
        }
        // Decoding goes into the local s, so a text that fails halfway leaves no partial values in
        // settings_.
        if (Error e = json::decode(text, s)) {
            log::line("[Nodes::Load] Failed to unmarshal nodes status file");
            return e;
        }
        std::lock_guard<std::mutex> g(m_);
        settings_ = s;
    }
    return Push(false);
}

// Works on one snapshot, in the order unicast, detection, manual nodes. The first of these that
// fails ends the push, so the later ones are not sent. With `again` set, the recorder's manual
// list is emptied before it is filled.
Error Nodes::Push(bool again) {
    const NodeSettings s = settings();
    if (Error e = setUnicast(s.UnicastEnabled)) {
        log::printf("[Nodes::Load] Failed to set unicast enabled (err:%v)", e);
        return e;
    }
    bool ok = false;
    Error e = grabber_->SetAutomaticNodeDetection(s.AutoNodeDetection, ok);
    // Two kinds of failure: e means the call itself failed, a false ok that the recorder answered
    // no. In the second case e is empty, so an error is made here; returning e would look like
    // success to the caller.
    if (e || !ok) {
        log::printf("[Nodes::Load] Failed to set automatic node detection (err:%v)", e);
        return e ? e : Error("Failed to set automatic node detection");
    }
    // A stored node the recorder would refuse stays in the settings but is
    // kept out of the initial list, so that the others still reach it.
    std::vector<Node> taken;
    // With two stored nodes, one on port 6454 and one on port 0, both otherwise valid, only the
    // first is sent; the second is logged and stays in settings_.
    for (const Node &n : s.ManualNodes) {
        if (recorderTakes(n)) {
            taken.push_back(n);
            continue;
        }
        log::printf("[Nodes::Load] Manual node left out of grabber, not a valid node (id:%d, ip:%s, port:%d)", n.Id,
                    log::clientText(n.Ip), n.Port);
    }
    // A recorder started again may have taken a node from a call that came
    // first: it gets the whole list anew.
    if (again) {
        // A failure here is only logged, and the list is still sent; the result of that call
        // decides what Push returns.
        if (Error r = grabber_->RemoveAllManualNodes())
            log::printf("[Nodes::Push] Failed to remove all manual nodes in grabber (err:%v)", r);
    }
    // Also called when no node is left to send, with an empty list.
    e = grabber_->InitializeManualNodes(taken, ok);
    if (e || !ok) {
        log::printf("[Nodes::Load] Failed to initialize manual nodes in grabber (err:%v)", e);
        return Error("Failed to initialize manual nodes in grabber");
    }
    return {};
}

// Answers from memory alone; neither the modules nor the recorder is asked.
void Nodes::GetUnicastEnabled(http::ResponseWriter &w, http::Request &) {
    Response res(w);
    log::line("[Nodes::GetUnicastEnabled] Get unicast enabled");
    res.SendJSON(format("{ \"unicast_enabled\": %t }", settings().UnicastEnabled));
}

void Nodes::SetUnicastEnabled(http::ResponseWriter &w, http::Request &r) {
    Response res(w);
    const std::string &text = r.var("enabled");
    log::printf("[Nodes::SetUnicastEnabled] Set unicast enabled (%s)", text);
    bool enabled = false;
    if (Error e = strconv::parseBool(text, enabled)) {
        log::printf("[Nodes::SetUnicastEnabled] Failed to convert enabled to bool (err:%v)", e);
        return res.Send(500, "Failed to set unicast enabled");
    }
    {
        // The lock has to end with this block, because save() further down takes m_ again.
        std::lock_guard<std::mutex> g(m_);
        settings_.UnicastEnabled = enabled;
    }
    if (Error e = setUnicast(enabled)) {
        log::printf("[Nodes::SetUnicastEnabled] Failed to set unicast enabled (err:%v)", e);
        return res.Send(500, "Failed to set unicast enabled");
    }
    if (Error e = save()) {
        log::printf("[Nodes::SetUnicastEnabled] Failed to write nodes status file (err:%v)", e);
        return res.Send(500, "Failed to set unicast enabled");
    }
    res.Finish();
}

void Nodes::GetDetectedNodes(http::ResponseWriter &w, http::Request &) {
    Response res(w);
    std::string text;
    Error e = grabber_->GetDetectedNodes(text);
    // The recorder's text goes out as a JSON reply only when it is JSON.
    json::Json parsed;
    // Parsed only when the call succeeded, so e holds whichever step failed. The parsed value is
    // just a check; the client gets the recorder's text unchanged.
    if (!e) e = json::parse(text, parsed);
    if (e) {
        log::printf("[Nodes::GetDetectedNodes] Failed to get detected nodes (err:%v)", e);
        return res.Send(500, "Failed to get detected nodes");
    }
    res.SendJSON(text);
}

// Concerns the recorder only: settings_ and the file are not touched.
void Nodes::RemoveDetectedNodes(http::ResponseWriter &w, http::Request &) {
    Response res(w);
    bool ok = false;
    Error e = grabber_->RemoveDetectedNodes(ok);
    if (e || !ok) {
        log::printf("[Nodes::RemoveDetectedNodes] Failed to remove detected nodes (err:%v)", e);
        return res.Send(500, "Failed to remove detected nodes");
    }
    res.Finish();
}

void Nodes::GetAutomaticNodeDetection(http::ResponseWriter &w, http::Request &) {
    Response res(w);
    log::line("[Nodes::GetAutomaticNodeDetection] Get automatic node detection enabled");
    res.SendJSON(format("{ \"auto_node_detection\": %t }", settings().AutoNodeDetection));
}

void Nodes::SetAutomaticNodeDetection(http::ResponseWriter &w, http::Request &r) {
    Response res(w);
    const std::string &text = r.var("enabled");
    log::printf("[Nodes::SetAutomaticNodeDetection] Set automatic node detection (enabled:%s)", text);
    bool enabled = false;
    if (Error e = strconv::parseBool(text, enabled)) {
        log::printf("[Nodes::SetAutomaticNodeDetection] Failed to convert enabled to bool (err:%v)", e);
        return res.Send(500, "Failed to set automatic node detection");
    }
    {
        std::lock_guard<std::mutex> g(m_);
        settings_.AutoNodeDetection = enabled;
    }
    bool ok = false;
    Error e = grabber_->SetAutomaticNodeDetection(enabled, ok);
    if (e || !ok) {
        log::printf("[Nodes::SetAutomaticNodeDetection] Failed to set automatic node detection (err:%v)", e);
        return res.Send(500, "Failed to set automatic node detection");
    }
    if (Error f = save()) {
        log::printf("[Nodes::SetAutomaticNodeDetection] Failed to write nodes status file (err:%v)", f);
        return res.Send(500, "Failed to set automatic node detection");
    }
    res.Finish();
}

// Passes on the recorder's yes or no; the reply carries no nodes.
void Nodes::RequestNodeDetection(http::ResponseWriter &w, http::Request &) {
    Response res(w);
    log::line("[Nodes::RequestNodeDetection] Request node detection");
    bool ok = false;
    Error e = grabber_->RequestNodeDetection(ok);
    if (e || !ok) {
        log::printf("[Nodes::RequestNodeDetection] Failed to request node detection (err:%v)", e);
        return res.Send(500, "Failed to request node detection");
    }
    res.Finish();
}

void Nodes::NodeDetectionRequestPending(http::ResponseWriter &w, http::Request &) {
    Response res(w);
    log::line("[Nodes::NodeDetectionRequestPending] Check node detection request pending");
    bool pending = false;
    // Here the bool is the answer itself, not a success flag as in the other recorder calls: false
    // is a normal reply, and only an error leads to a 500.
    if (Error e = grabber_->NodeDetectionRequestPending(pending)) {
        log::printf("[Nodes::NodeDetectionRequestPending] Failed to check node detection pending (err:%v)", e);
        return res.Send(500, "Failed to check node detection pending");
    }
    res.SendJSON(format("{ \"node_detection_request_pending\": %t }", pending));
}

void Nodes::GetManualNodes(http::ResponseWriter &w, http::Request &) {
    Response res(w);
    log::line("[Nodes::GetManualNodes] Get manual nodes");
    res.SendJSON(json::encode(settings().ManualNodes));
}

// Shared body of the add and update routes. The node is decoded, checked against the list under
// the lock, offered to the recorder, then put into memory and saved. If the save fails, memory and
// recorder are taken back to the state before.
void Nodes::addOrUpdate(http::ResponseWriter &w, http::Request &r, bool update) {
    Response res(w);
    const char *op = update ? "UpdateManualNode" : "AddManualNode";
    const char *reply = update ? "Failed to update manual node" : "Failed to add manual node";
    log::printf("[Nodes::%s] %s manual node", op, update ? "Update" : "Add");
    // Only a body that could not be read answers 400; every later failure is a 500.
    if (r.readError()) {
        log::printf("[Nodes::%s] Failed to read node object (err:%v)", op, r.readError());
        return res.Send(400, reply);
    }
    log::printf("[Nodes::%s] %s manual node (obj:%s)", op, update ? "Updating" : "Adding", log::clientText(r.body));
    Node node;
    if (json::decode(r.body, node)) {
        log::printf("[Nodes::%s] Failed to unmarshal node object", op);
        return res.Send(500, reply);
    }
    // A unique_lock, since it is released by hand on each way out and before the recorder call,
    // then taken again to store the node.
    std::unique_lock<std::mutex> g(m_);
    // For an update this is the slot used again for storing and undoing, so it must stay valid
    // until the end. An add that passes the checks has -1 here and never uses it as an index.
    int at = findNode(settings_.ManualNodes, node.Id);
    std::string dotted;
    const char *broken = nullptr;
    if (update && at < 0) {
        g.unlock();
        log::printf("[Nodes::UpdateManualNode] Failed to retrieve node (err:%v)",
                    errorf("Manual node does not exist (id:%d)", node.Id));
        return res.Send(500, reply);
    }
    // The first rule broken is the one logged; the client sees just the general reply. Adding id 3
    // while id 3 is stored stops at the first test. An update needs no id test here, as its id was
    // found in the list above.
    if (!update && at >= 0) broken = "Manual node already exists";
    else if (!update && node.Id < 0) broken = "Node id must be >= 0";
    else if (node.ShortName.empty()) broken = "Node short name is empty";
    else if (node.LongName.empty()) broken = "Node long name is empty";
    if (broken) {
        g.unlock();
        log::printf("[Nodes::%s] %s", op, broken);
        return res.Send(500, reply);
    }
    // Both limits are valid universes: 0 and 32767 pass, -1 and 32768 do not. The port is not
    // checked on this path; the recorder's answer decides.
    if (node.Universe < 0 || node.Universe > 32767) {
        g.unlock();
        log::printf("[Nodes::%s] Node universe is out of range (%d)", op, node.Universe);
        return res.Send(500, reply);
    }
    if (!ipv4Text(node.Ip, dotted)) {
        g.unlock();
        log::printf("[Nodes::%s] Node ip is not a valid IPv4 (%s)", op, log::clientText(node.Ip));
        return res.Send(500, reply);
    }
    // Stored and sent in dotted form, which the recorder and players read.
    node.Ip = dotted;
    // Released so that routes reading the settings need not wait for the recorder's reply.
    g.unlock();
    // The recorder first: a node it does not take is stored nowhere, so the
    // list handed to it at the next start holds only nodes it has taken.
    bool ok = false;
    Error e = update ? grabber_->UpdateManualNode(node, ok) : grabber_->AddManualNode(node, ok);
    if (e || !ok) {
        log::printf("[Nodes::%s] Failed to %s manual node in grabber (err:%v)", op, update ? "update" : "add", e);
        return res.Send(500, reply);
    }
    // The changing routes run under the API lock: the list is as it was checked.
    g.lock();
    // Copied before the edit because it serves both undo steps: the whole list for memory and, for
    // an update, the old node for the recorder.
    const std::vector<Node> before = settings_.ManualNodes;
    if (update) settings_.ManualNodes[static_cast<std::size_t>(at)] = node;
    else settings_.ManualNodes.push_back(node);
    g.unlock();
    if (Error f = save()) {
        log::printf("[Nodes::%s] Failed to write nodes status file (err:%v)", op, f);
        // The recorder and memory go back to what the file holds.
        restoreManual(before);
        bool undone = false;
        // An update is undone by sending the old node, so a change to slot 1 sends before[1]; an
        // add is undone by removing the new id. A failed undo is logged, and the client gets the
        // same 500.
        Error u = update ? grabber_->UpdateManualNode(before[static_cast<std::size_t>(at)], undone)
                         : grabber_->RemoveManualNode(node.Id, undone);
        if (u || !undone) log::printf("[Nodes::%s] Failed to undo the change in grabber (err:%v)", op, u);
        return res.Send(500, reply);
    }
    res.Finish();
}

// Replaces the whole list, so any change made after `before` was copied would be lost; this relies
// on the changing routes running one at a time. The caller must not hold m_.
void Nodes::restoreManual(const std::vector<Node> &before) {
    std::lock_guard<std::mutex> g(m_);
    settings_.ManualNodes = before;
}

void Nodes::AddManualNode(http::ResponseWriter &w, http::Request &r) { addOrUpdate(w, r, false); }

void Nodes::UpdateManualNode(http::ResponseWriter &w, http::Request &r) { addOrUpdate(w, r, true); }

void Nodes::RemoveManualNode(http::ResponseWriter &w, http::Request &r) {
    Response res(w);
    const std::string &text = r.var("id");
    log::printf("[Nodes::RemoveManualNode] Remove manual node (id:%s)", text);
    int32_t id = 0;
    if (Error e = strconv::atoi(text, id)) {
        log::printf("[Nodes::RemoveManualNode] Failed to convert node id to int (err:%v)", e);
        return res.Send(500, "Failed to remove manual node");
    }
    std::vector<Node> before;
    {
        std::lock_guard<std::mutex> g(m_);
        if (findNode(settings_.ManualNodes, id) < 0) {
            log::printf("[Nodes::RemoveManualNode] Failed to retrieve node (err:%v)",
                        errorf("Manual node does not exist (id:%d)", id));
            return res.Send(500, "Failed to remove manual node");
        }
        // Copied under the same lock as the check, so the id is certain to be found in `before`
        // further down.
        before = settings_.ManualNodes;
    }
    // The recorder first, as for add and update: a call that fails changes
    // nothing. A false reply means the recorder holds no node of that id, so
    // the server's copy goes all the same (the reply stays 500).
    bool ok = false;
    if (Error e = grabber_->RemoveManualNode(id, ok)) {
        log::printf("[Nodes::RemoveManualNode] Failed to remove manual node in grabber (err:%v)", e);
        return res.Send(500, "Failed to remove manual node");
    }
    const Node gone = before[static_cast<std::size_t>(findNode(before, id))];
    {
        std::lock_guard<std::mutex> g(m_);
        // The index is looked up afresh, and the id must still be in the list: with -1 the erase
        // would point before its first element.
        settings_.ManualNodes.erase(settings_.ManualNodes.begin() + findNode(settings_.ManualNodes, id));
    }
    if (Error e = save()) {
        log::printf("[Nodes::RemoveManualNode] Failed to write nodes status file (err:%v)", e);
        restoreManual(before);
        // If the recorder held no such node there is nothing to put back, so the undo counts as
        // done from the start. With ok true it starts as false, and the add has to report success.
        bool undone = !ok;
        Error u;
        if (ok) u = grabber_->AddManualNode(gone, undone);
        if (u || !undone) log::printf("[Nodes::RemoveManualNode] Failed to undo the change in grabber (err:%v)", u);
        return res.Send(500, "Failed to remove manual node");
    }
    // Reached after the removal has been saved: the node is gone from memory and file although the
    // reply is a 500. There is no call error to log, hence the empty one.
    if (!ok) {
        log::printf("[Nodes::RemoveManualNode] Failed to remove manual node in grabber (err:%v)", Error());
        return res.Send(500, "Failed to remove manual node");
    }
    res.Finish();
}

void Nodes::RemoveAllManualNodes(http::ResponseWriter &w, http::Request &) {
    Response res(w);
    log::line("[Nodes::RemoveAllManualNodes] Remove all manual nodes");
    std::vector<Node> before;
    {
        std::lock_guard<std::mutex> g(m_);
        // The swap takes the old list out for a possible undo and leaves an empty one in
        // settings_, in one step under the lock.
        before.swap(settings_.ManualNodes);
    }
    // Memory and file first: the recorder's list cannot be put back whole.
    if (Error e = save()) {
        log::printf("[Nodes::RemoveAllManualNodes] Failed to write nodes status file (err:%v)", e);
        restoreManual(before);
        return res.Send(500, "Failed to remove all manual nodes");
    }
    // This call has no bool reply, so the error is the only sign of failure. The old list then
    // returns to memory and is saved again; if that save fails too, it is only logged.
    if (Error e = grabber_->RemoveAllManualNodes()) {
        log::printf("[Nodes::RemoveAllManualNodes] Failed to remove all manual nodes in grabber (err:%v)", e);
        restoreManual(before);
        if (Error f = save())
            log::printf("[Nodes::RemoveAllManualNodes] Failed to write nodes status file (err:%v)", f);
        return res.Send(500, "Failed to remove all manual nodes");
    }
    res.Finish();
}

} // namespace vx

#pragma once

// Art-Net node settings: unicast output, automatic node detection and the
// manually entered nodes. Stored in cfg/nodes.json, pushed at start-up to the
// renderers, the converter and the recorder, and changed through HTTP.

#include "capture/grabber.h"
#include "http/request.h"
#include "util/error.h"

#include <mutex>
#include <string>
#include <vector>

namespace vx {

class Modules;

struct NodeSettings {
    bool UnicastEnabled = false;
    bool AutoNodeDetection = true;
    std::vector<Node> ManualNodes;
};

template <class V>
void fields(V &v, NodeSettings &s) {
    v("unicast_enabled", s.UnicastEnabled);
    v("auto_node_detection", s.AutoNodeDetection);
    v("manualNodes", s.ManualNodes);
}

class Nodes {
public:
    // The unicast flag goes through the module container (nullptr: nowhere).
    Nodes(Grabber *grabber, Modules *modules);

    Error Load();
    // What Load gives the renderers, the converter and the recorder, given
    // again (`again`: to a recorder started again, whose manual list is
    // replaced whole).
    Error Push(bool again);

    void GetUnicastEnabled(http::ResponseWriter &w, http::Request &r);
    void SetUnicastEnabled(http::ResponseWriter &w, http::Request &r);
    void GetDetectedNodes(http::ResponseWriter &w, http::Request &r);
    void RemoveDetectedNodes(http::ResponseWriter &w, http::Request &r);
    void GetAutomaticNodeDetection(http::ResponseWriter &w, http::Request &r);
    void SetAutomaticNodeDetection(http::ResponseWriter &w, http::Request &r);
    void RequestNodeDetection(http::ResponseWriter &w, http::Request &r);
    void NodeDetectionRequestPending(http::ResponseWriter &w, http::Request &r);
    void GetManualNodes(http::ResponseWriter &w, http::Request &r);
    void AddManualNode(http::ResponseWriter &w, http::Request &r);
    void UpdateManualNode(http::ResponseWriter &w, http::Request &r);
    void RemoveManualNode(http::ResponseWriter &w, http::Request &r);
    void RemoveAllManualNodes(http::ResponseWriter &w, http::Request &r);

    NodeSettings settings() const;

private:
    Error setUnicast(bool enabled);
    Error save();
    // Puts the manual list back after a change that failed part-way.
    void restoreManual(const std::vector<Node> &before);
    // Add and update share their steps; `update` selects the update form.
    void addOrUpdate(http::ResponseWriter &w, http::Request &r, bool update);

    Grabber *grabber_;
    Modules *modules_;
    mutable std::mutex m_; // settings_: the reading routes run beside the changing ones
    NodeSettings settings_;
};

} // namespace vx

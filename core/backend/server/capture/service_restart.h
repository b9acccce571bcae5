#pragma once

// The recorder and the input service are started again by name within
// seconds of a death, and get again what the server's start-up gave them:
// the recorder the unicast setting, automatic detection and the manual nodes,
// node polling and the DMX control settings; the input service the trigger
// options. Each set-up runs under the API lock, after the handlers that were
// running and before those that come after it.

#include "bus/service_keeper.h"

#include <memory>

namespace vx {

class Grabber;
class Modules;
class Nodes;

class ServiceRestart {
public:
    ServiceRestart(Modules *modules, Nodes *nodes, Grabber *grabber);
    // Starts following both services; failures are logged.
    void Start();

private:
    Error recorderBack();
    Error inputBack();

    Modules *const modules_;
    Nodes *const nodes_;
    Grabber *const grabber_;
    std::unique_ptr<bus::ServiceKeeper> recorder_;
    std::unique_ptr<bus::ServiceKeeper> input_;
};

} // namespace vx

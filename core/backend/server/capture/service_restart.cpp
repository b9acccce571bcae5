/*
 * Follows the recorder and the input service on the bus and repeats their set-up when a keeper
 * reports one started. Start wires the callbacks before it starts each keeper, and the set-up
 * itself runs through app::apiTasks(). A set-up part that fails is logged and does not stop the
 * next one.
 */
#include "capture/service_restart.h"

#include "capture/dmx_triggering.h"
#include "capture/event_trigger.h"
#include "capture/grabber.h"
#include "capture/nodes.h"
#include "modules.h"
#include "util/api_tasks.h"
#include "util/app.h"
#include "util/syslog.h"

namespace vx {

ServiceRestart::ServiceRestart(Modules *modules, Nodes *nodes, Grabber *grabber)
    : modules_(modules), nodes_(nodes), grabber_(grabber) {}

void ServiceRestart::Start() {
    recorder_ = std::make_unique<bus::ServiceKeeper>(app::bus(), Grabber::kService);
    recorder_->OnLost([this](const std::string &owner) {
        grabber_->RecorderLost(owner);
        return true;
    });
    recorder_->OnStarted([this] { return recorderBack(); });
    if (Error e = recorder_->Start())
        log::printf("[ServiceRestart::Start] Can't follow %s (err:%v)", Grabber::kService, e);
    // Without an event trigger the input service isn't followed; this also keeps inputBack from
    // meeting a null modules_.
    if (!modules_ || !modules_->eventTrigger()) return;
    input_ = std::make_unique<bus::ServiceKeeper>(app::bus(), EventTrigger::kInput);
    input_->OnStarted([this] { return inputBack(); });
    if (Error e = input_->Start()) log::printf("[ServiceRestart::Start] Can't follow %s (err:%v)", EventTrigger::kInput, e);
}

Error ServiceRestart::recorderBack() {
    return app::apiTasks().run([this]() -> Error {
        log::line("[ServiceRestart::recorderBack] Setting up the recorder again");
        // Each part is logged where it fails; the others are given all the same.
        if (nodes_) (void)nodes_->Push(true);
        bool ok = false;
        // The call can fail in two ways, with an error or with ok left false, so both are checked.
        Error e = grabber_->StartPollingArtnetNodes(ok);
        if (e || !ok) log::printf("[ServiceRestart::recorderBack] Failed to start polling artnet nodes (err:%v)", e);
        if (DmxTriggering *dmx = modules_ ? modules_->dmxTrigger() : nullptr) {
            if (Error c = dmx->Push()) log::printf("[ServiceRestart::recorderBack] Failed to set control (err:%v)", c);
        }
        // Reports success even after a logged failure.
        return Error();
    });
}

Error ServiceRestart::inputBack() {
    return app::apiTasks().run([this]() -> Error {
        log::line("[ServiceRestart::inputBack] Setting up the input service again");
        modules_->SetTriggerOptions("ServiceRestart::inputBack");
        return Error();
    });
}

} // namespace vx

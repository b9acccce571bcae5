// The Ethernet update: the posted static setting is checked, filled into the
// interfaces templates and written to /etc/network/interfaces.templ (what the
// device boots from) and /tmp/interfaces (what ifup reads now).

#include "admin/network.h"

#include "modules.h"
#include "admin/network_internal.h"
#include "admin/system.h"
#include "util/files.h"
#include "util/json.h"
#include "util/syslog.h"

namespace vx {

namespace {

// Placeholders of template/eth0-static.conf whose line is left out without a
// value: ifupdown derives the broadcast address from the netmask, and a
// device without a gateway reaches its own subnet only.
const netconf::FillRules kEthernetRules{{"gateway", "bcast"}, true, ""};

// The members that the record binder takes, in any letter case.
const char *const kRecordMembers[] = {"id", "ip", "mask", "bcast", "iface", "options"};

// The values that fill the template: the record's members under their own
// names, as the binder read them, then the posted object's other members.
json::Json templateValues(const IfaceInfo &rec, const json::Json &posted)
{
    json::Json values = json::Json::object();
    values["id"] = rec.id;
    values["ip"] = rec.ip;
    values["mask"] = rec.mask;
    values["bcast"] = rec.bcast;
    values["iface"] = rec.iface;
    for (auto it = posted.begin(); it != posted.end(); ++it) {
        bool record = false;
        for (const char *m : kRecordMembers)
            record = record || json::keyFold(it.key(), m);
        if (!record)
            values[it.key()] = it.value();
    }
    return values;
}

} // namespace

Error Network::ethernetConfigText(const IfaceInfo &rec, const json::Json &posted, std::string &out, bool &refused)
{
    const json::Json values = templateValues(rec, posted);
    std::string gateway;
    (void)netconf::memberText(values, "gateway", kEthernetRules.foldCase, gateway);
    if (std::string why = netconf::checkEthernetAddresses(rec.ip, rec.mask, rec.bcast, gateway); !why.empty()) {
        refused = true;
        return Error(why);
    }
    refused = false;
    std::string head, tmpl;
    if (Error e = files::read(path("/template/interfaces"), head))
        return e;
    if (Error e = files::read(path("/template/eth0-static.conf"), tmpl))
        return e;
    return netconf::fillFile(head, values, tmpl, kEthernetRules, out, refused);
}

Error Network::updateEthernet(const std::string &body, UpdateFault *fault)
{
    UpdateFault ignored;
    UpdateFault &f = fault ? *fault : ignored;
    f = UpdateFault::Device;
    // The short name goes into /tmp/interfaces, which ifup reads as root: the
    // rule of the template values holds for it too.
    const std::string shortName = modules_ ? modules_->ShortName() : std::string();
    if (netconf::hasControl(shortName) || shortName.find_first_of("\"\\") != std::string::npos) {
        log::line("[Network::updateEthernet] Ethernet configuration not updated");
        return Error("the device short name holds a control character, a quote or a backslash");
    }
    std::string text;
    IfaceInfo previous;
    bool refused = false;
    if (Error e = updateConf(body, netconf::kEthernet, text, &previous, refused)) {
        log::line("[Network::updateEthernet] Ethernet configuration not updated");
        if (refused)
            f = UpdateFault::Refused;
        return e;
    }
    std::string device = text;
    size_t at = device.find("INITDEVICE");
    if (at != std::string::npos)
        device.replace(at, 10, shortName);

    // Both files are written in full before either replaces its old one, and
    // a failure up to the read-only remount puts back what was replaced: an
    // update answered as failed is no change at the next boot.
    netconf::Replacement templ{kInterfacesTemplTmp, kInterfacesTempl, text};
    netconf::Replacement live{kTmpInterfacesTmp, kTmpInterfaces, device};
    auto putBack = [](netconf::Replacement &r) {
        if (Error e = r.putBack())
            log::printf("[Network::updateEthernet] Can't put back the previous %s (err:%v)", r.target, e);
    };
    for (netconf::Replacement *r : {&templ, &live}) {
        if (Error e = r->readOld()) {
            log::printf("[Network::updateEthernet] Can't read the current %s (err:%v)", r->target, e);
            restoreRecord(previous);
            return e;
        }
    }
    if (Error e = mount("rw")) {
        log::line("[Network::updateEthernet] Can't unlock filesystem for Ethernet configuration update");
        restoreRecord(previous);
        return e;
    }
    auto fail = [&](const Error &e) {
        templ.discard();
        live.discard();
        restoreRecord(previous);
        (void)mount("ro");
        return e;
    };
    if (Error e = templ.stage()) {
        log::printf("[Network::updateEthernet] Failed to write interfaces temp file [1] (err:%v)", e);
        return fail(e);
    }
    if (Error e = live.stage()) {
        log::printf("[Network::updateEthernet] Failed to write interfaces temp file [2] (err:%v)", e);
        return fail(e);
    }
    // /tmp/interfaces first: the device makes it again at boot from the
    // other, so that one's rename is the step that puts the change in force.
    if (Error e = live.commit()) {
        log::printf("[Network::updateEthernet] Failed to write interfaces file [2] (err:%v)", e);
        return fail(e);
    }
    if (Error e = templ.commit()) {
        log::printf("[Network::updateEthernet] Failed to write interfaces file [1] (err:%v)", e);
        putBack(live);
        return fail(e);
    }
    if (Error e = mount("ro")) {
        log::printf("[Network::updateEthernet] Can't lock filesystem after Ethernet configutation update due to %v", e);
        // Still writable: the old files go back before the next try.
        putBack(templ);
        putBack(live);
        (void)fail(e);
        return e;
    }
    if (Error e = restart_network("ifdown", "ifup", {"-f", "eth0"})) {
        log::printf("[Network::updateEthernet] Ethernet network could not be established with specified data due to %v",
                    e);
        return e;
    }
    return {};
}

} // namespace vx

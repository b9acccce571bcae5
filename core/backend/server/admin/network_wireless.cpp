// The wireless update and reset: the posted settings are filled into the
// supplicant templates and written to /etc/wpa_supplicant.conf, the list
// with the new record to cfg/network.json, both before the restart.

#include "admin/network.h"

#include "response.h"
#include "admin/network_internal.h"
#include "admin/system.h"
#include "util/files.h"
#include "util/format.h"
#include "util/json.h"
#include "util/syslog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vx {

using netconf::kWireless;

namespace {

// Placeholders of the supplicant templates whose line is left out without a
// value: without "proto" the supplicant accepts either protocol. A pass
// phrase of 64 hex digits is a raw key, which the supplicant reads only
// unquoted.
const netconf::FillRules kWirelessRules{{"version"}, false, "psk"};

// A copy of the posted object without the pass phrase, for the log.
std::string withoutPsk(const std::string &body)
{
    json::Json j;
    if (json::parse(body, j) || !j.is_object())
        return "(not a JSON object)";
    for (auto it = j.begin(); it != j.end(); ++it) {
        if (!json::keyFold(it.key(), "options") || !it.value().is_object())
            continue;
        json::Json &o = it.value();
        for (auto k = o.begin(); k != o.end();) {
            if (json::keyFold(k.key(), "psk"))
                k = o.erase(k);
            else
                ++k;
        }
    }
    return json::dump(j);
}

} // namespace

Error Network::CreateResetSettingsIfEmpty()
{
    std::string file = path("/cfg/wireless_reset.json");
    struct stat st;
    if (::lstat(file.c_str(), &st) == 0 || errno != ENOENT)
        return {};
    (void)files::mkdirAll(path("/cfg"), 0755);
    return files::writeAtomic(file, json::encode(WirelessResetSettings{}), 0600);
}

WirelessResetSettings Network::resetSettings() const
{
    WirelessResetSettings s;
    std::string text;
    if (!files::read(path("/cfg/wireless_reset.json"), text)) {
        WirelessResetSettings fromFile = s;
        if (!json::decode(text, fromFile))
            s = fromFile;
        else
            log::line("[Network::resetSettings] Reset settings unreadable, using the defaults");
    }
    return s;
}

void Network::completeStagedList()
{
    const std::string list = path("/cfg/network.json");
    const std::string staged = list + ".tmp";
    std::string text, supplicant;
    NetworkList l;
    if (files::read(staged, text) || json::decode(text, l) || files::read(kWpaConf, supplicant))
        return;
    for (IfaceInfo &rec : l.network) {
        if (rec.id != kWireless)
            continue;
        std::string made;
        bool refused = false;
        if (wirelessConfigText(rec, made, refused) || made != supplicant)
            return;
        if (::rename(staged.c_str(), list.c_str()) == 0) {
            (void)files::syncDirOf(list);
            log::line("[Network::removeLeftovers] Completed an interrupted wireless update");
        }
        return;
    }
}

Error Network::wirelessConfigText(IfaceInfo &posted, std::string &out, bool &refused)
{
    refused = false;
    std::string head;
    if (Error e = files::read(path("/template/wpa_supplicant.conf"), head))
        return e;
    refused = true;
    if (!posted.options)
        return Error("Incorrect configuration data, options not present");
    std::string keyMgmt = netconf::optionOf(posted, "key_mgmt");
    bool keyOk = !keyMgmt.empty();
    for (char c : keyMgmt)
        keyOk = keyOk && ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c == '-');
    if (!keyOk)
        return Error("'key_mgmt' must be upper-case letters, digits and '-'");
    refused = false;
    std::string tmpl;
    if (Error e = files::read(path("/template/") + lowerAscii(keyMgmt) + ".conf", tmpl))
        return e;
    return netconf::fillFile(head, json::toJson(*posted.options), tmpl, kWirelessRules, out, refused);
}

Error Network::updateWireless(const std::string &body, UpdateFault *fault)
{
    UpdateFault ignored;
    UpdateFault &f = fault ? *fault : ignored;
    f = UpdateFault::Device;
    log::printf("received data %s", log::clientText(withoutPsk(body)));
    std::string text;
    IfaceInfo previous;
    bool refused = false;
    if (Error e = updateConf(body, kWireless, text, &previous, refused)) {
        log::printf("[Network::updateWireless] Wifi configuration not updated, err %v", log::clientText(e.message()));
        if (refused)
            f = UpdateFault::Refused;
        return e;
    }
    // The list with the new record is staged and flushed first, renamed over
    // the list right after the supplicant file (a kill in between is
    // completed at the next start), and both are in place, the list's
    // directory flushed too, before the restart.
    const std::string list = path("/cfg/network.json");
    const std::string staged = list + ".tmp";
    auto undo = [&] {
        ::unlink(staged.c_str());
        restoreRecord(previous);
    };
    {
        NetworkList l;
        l.network = interfaces();
        Error e = files::writeFile(staged, json::encode(l), 0600);
        if (!e)
            e = flushFile(staged);
        if (e) {
            log::printf("[Network::updateWireless] Can't write the network list (err:%v)", e);
            undo();
            f = UpdateFault::List;
            return e;
        }
    }
    if (Error e = mount("rw")) {
        log::line("[Network::updateWireless] Can't unlock filesystem for Wifi configuration update");
        undo();
        return e;
    }
    // The supplicant file holds the pass phrase: owner only, temporary file too.
    if (Error e = files::writeFile(kWpaConfNew, text, 0600)) {
        ::unlink(kWpaConfNew);
        log::line("[Network::updateWireless] Can't lock filesystem for Wifi configuration");
        undo();
        (void)mount("ro");
        return e;
    }
    if (Error e = atomic_move(kWpaConfNew, kWpaConf)) {
        log::line("[Network::updateWireless] Wifi configuration file could not be updated");
        undo();
        (void)mount("ro");
        return e;
    }
    // From here the device joins the new network: memory keeps the new record.
    Error listError;
    if (::rename(staged.c_str(), list.c_str()) != 0) {
        listError = Error("rename " + staged + " " + list + ": " + std::strerror(errno));
        log::printf("[Network::updateWireless] Can't write the network list (err:%v)", listError);
    } else if (Error e = files::syncDirOf(list)) {
        log::printf("[Network::updateWireless] Can't flush the network list's directory (err:%v)", e);
    }
    if (Error e = mount("ro")) {
        log::line("[Network::updateWireless] Can't lock filesystem after Wifi configutation update");
        return e;
    }
    if (Error e = restart_network("stop", "start", {"wireless-network"})) {
        log::line("[Network::updateWireless] Wifi network could not be established with specified data. "
                  "Probably you entered incorrect SSID/Password.");
        return e;
    }
    if (listError)
        f = UpdateFault::List;
    return listError;
}

void Network::ResetWireless(http::ResponseWriter &w, http::Request &)
{
    Response res(w);
    log::line("Network::Reset, reseting Wireless settings");
    std::string file = path("/cfg/network.json");
    if (!files::exists(file)) {
        log::line("Network::Reset, Can't find template file");
        res.Send(500, "Wireless reset unsuccessful");
        return;
    }
    WirelessResetSettings s = resetSettings();
    IfaceInfo rec;
    rec.id = kWireless;
    rec.iface = ownInterface(rec.id);
    // "version" as in the default wireless record: the supplicant templates
    // use it (proto=%version%).
    rec.options = std::map<std::string, std::string>{
        {"ssid", s.ssid}, {"psk", s.psk}, {"key_mgmt", "WPA-PSK"}, {"version", "RSN"}};
    if (updateWireless(json::encode(rec))) {
        log::line("Network::Reset, Can't update settings");
        res.Send(500, "Wireless reset unsuccessful");
        return;
    }
    // The list goes back to its defaults but for the wireless record, which
    // names the network the supplicant file now joins: the page after the
    // reboot shows that network.
    NetworkList l;
    l.network = defaultRecords();
    for (IfaceInfo &r : l.network)
        if (r.id == kWireless)
            r = rec;
    if (Error e = files::writeAtomic(file, json::encode(l), 0600)) {
        log::printf("Network::Reset, Can't write %s file, error %v", file, e);
        res.Send(500, "Wireless reset unsuccessful");
        return;
    }
    {
        std::lock_guard<std::mutex> g(m_);
        list_ = l.network;
    }
    res.Finish();
    w.afterWrite([] { RebootAfter(500); });
}

} // namespace vx

// The network component: the interface list, its start-up, the listing and
// the update routes. The two update procedures are in network_ethernet.cpp
// and network_wireless.cpp, the records' own checks in network_records.cpp.

#include "admin/network.h"

#include "response.h"
#include "admin/network_internal.h"
#include "admin/system.h"
#include "util/files.h"
#include "util/json.h"
#include "util/process.h"
#include "util/syslog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vx {

using netconf::kEthernet;
using netconf::kWireless;

namespace {

// The record as the API shows it: the pass phrase is never given out.
IfaceInfo forDisplay(IfaceInfo rec)
{
    // The record is taken by value, so only this copy loses the pass phrase and list_ keeps it.
    // The psk member stays, empty; a client that posts it back so makes configFor keep the stored
    // one.
    if (rec.options) {
        auto it = rec.options->find("psk");
        if (it != rec.options->end())
            it->second.clear();
    }
    return rec;
}

// Commas go between names only: {"ip", "mask"} gives "ip,mask", and an empty list gives an empty
// text.
std::string joined(const std::vector<std::string> &names)
{
    std::string out;
    for (const std::string &n : names)
        out += (out.empty() ? "" : ",") + n;
    return out;
}

} // namespace

Network::Network(Modules *modules, std::string dataDir) : modules_(modules), dataDir_(std::move(dataDir)) {}

Error Network::CreateConfigFileIfEmpty()
{
    std::string file = path("/cfg/network.json");
    struct stat st;
    // Only a name that does not exist leads to a new file. lstat does not follow links, so even a
    // dangling link counts as present, and any other lstat error is left for the read in Startup
    // to report.
    if (::lstat(file.c_str(), &st) == 0 || errno != ENOENT)
        return {};
    log::line("Network configuration not found, creating");
    (void)files::mkdirAll(path("/cfg"), 0755);
    // The file holds the Wi-Fi pass phrase: readable by the owner only.
    return files::writeAtomic(file, defaultConfigText(), 0600);
}

void Network::removeLeftovers()
{
    const std::string file = path("/cfg/network.json");
    // Goes before the removals, so that a staged list worth keeping is renamed into place before
    // temporary files are cleared away.
    completeStagedList();
    files::removeLeftover(file + ".tmp");
    files::removeTempsOf(file);
    files::removeTempsOf(path("/cfg/wireless_reset.json"));
    files::removeLeftover(kTmpInterfacesTmp);
    // The other two lie on the root file system, writable only around the removal.
    bool onRoot = false;
    for (const char *tmp : {kWpaConfNew, kInterfacesTemplTmp}) {
        struct stat st;
        // Only a regular file counts; once one is found, the other path is not looked at.
        onRoot = onRoot || (::lstat(tmp, &st) == 0 && S_ISREG(st.st_mode));
    }
    // With nothing to remove, the root file system is never remounted writable.
    if (!onRoot)
        return;
    if (Error e = mount("rw")) {
        log::printf("[Network::removeLeftovers] Can't unlock filesystem to remove temporary files (err:%v)", e);
        return;
    }
    files::removeLeftover(kWpaConfNew);
    files::removeLeftover(kInterfacesTemplTmp);
    if (Error e = mount("ro"))
        log::printf("[Network::removeLeftovers] Can't lock filesystem after removing temporary files (err:%v)", e);
}

void Network::Startup()
{
    // Must precede the default file: a list completed from its staged copy then exists already,
    // and CreateConfigFileIfEmpty leaves it alone.
    removeLeftovers();
    if (Error e = CreateConfigFileIfEmpty())
        log::printf("[startup] Network create config file fail: %v", e);
    (void)CreateResetSettingsIfEmpty();
    std::string text;
    // A failed read does not end the start-up; Load still runs on the text and logs its own
    // failure.
    if (Error e = files::read(path("/cfg/network.json"), text))
        log::printf("[startup] Network interface file not found: %v", e);
    if (Error e = Load(text))
        log::printf("[startup] Network interface load failed: %v", e);
}

Error Network::Load(const std::string &text)
{
    log::line("Loading network interfaces");
    NetworkList l;
    // Decoding goes into a local list, so a text that does not parse leaves list_ as it was.
    if (Error e = json::decode(text, l))
        return netconf::withoutQuotedText(e);
    for (IfaceInfo &rec : l.network) {
        std::vector<std::string> reset = repairStoredRecord(rec);
        if (!reset.empty())
            log::printf("[Network::Load] Stored record's members set back to their defaults (id:%s, members:%s)",
                        log::clientText(rec.id), joined(reset));
    }
    // Parsing and repair are done before the lock is taken; it covers just the swap and the
    // address refresh.
    std::lock_guard<std::mutex> g(m_);
    list_ = std::move(l.network);
    // The new list is in place even when this returns an error, which happens when no listed
    // interface is up.
    return update_networks_addrLocked();
}

std::vector<IfaceInfo> Network::interfaces() const
{
    std::lock_guard<std::mutex> g(m_);
    // A full copy, pass phrase included, unlike what forDisplay gives to the API.
    return list_;
}

Error Network::update_networks_addr()
{
    std::lock_guard<std::mutex> g(m_);
    return update_networks_addrLocked();
}

// The caller must hold m_. The mutex is not recursive, so locking it again here would hang or
// worse.
Error Network::update_networks_addrLocked()
{
    bool any = false;
    for (auto &rec : list_) {
        NetInfo info;
        // An interface that is missing, down or inactive keeps the addresses its record already
        // has.
        if (!readNetInfo(rec.iface, info) || info.down || !info.active)
            continue;
        rec.ip = info.IP;
        rec.mask = info.Mask;
        rec.bcast = info.Bcast;
        log::printf("Found network interface: %s", info.text());
        any = true;
    }
    // One live interface is enough: with wlan0 up and eth0 down the refresh succeeds, and eth0
    // keeps its old addresses.
    if (!any)
        return Error("network not loaded (possible empty)");
    return {};
}

// The caller must hold m_ and keep it while using the index. On failure index is left untouched.
Error Network::findIfaceLocked(const std::string &id, size_t &index) const
{
    log::printf("[Network::findIface] iface: %s", id);
    for (size_t i = 0; i < list_.size(); ++i) {
        if (list_[i].id == id) {
            index = i;
            return {};
        }
    }
    return errorf("Interface %s not found", id);
}

Error Network::listInterface(const std::string &type, std::string &out)
{
    std::lock_guard<std::mutex> g(m_);
    // Fails for either type when no interface at all is live, even if the requested record exists.
    if (Error e = update_networks_addrLocked())
        return e;
    size_t i = 0;
    if (Error e = findIfaceLocked(type, i))
        return e;
    out = json::encode(forDisplay(list_[i]));
    return {};
}

Error Network::configFor(const std::string &body, const std::string &type, IfaceInfo &rec, std::string &configText,
                         bool &refused)
{
    // A body that is no interface record fails as such; a record is refused
    // by its members.
    refused = false;
    json::Json j;
    if (Error e = json::parse(body, j))
        return netconf::withoutQuotedText(e);
    // The JSON text "null" parses without error but holds no record, so it needs its own refusal.
    if (j.is_null())
        return Error("Incorrect json data");
    // Clears whatever the caller's record held, so members absent from the body come out empty.
    rec = IfaceInfo{};
    if (Error e = json::decodeValue(j, rec))
        return netconf::withoutQuotedText(e);
    refused = true;
    // The id must also match the route: an "ethernet" record posted to the wireless route is
    // refused.
    if ((rec.id != kWireless && rec.id != kEthernet) || rec.id != type)
        return Error("Network interface 'id' not found.");
    // This may change rec too, setting an empty iface to its own interface, so it runs before any
    // text is made from the record.
    if (std::string why = checkRecord(rec); !why.empty())
        return Error(why);
    // The parsed body goes along with the record, because the template also takes members that
    // IfaceInfo lacks, such as gateway.
    if (rec.id == kEthernet)
        return ethernetConfigText(rec, j, configText, refused);
    // An empty pass phrase for the same network keeps the stored one: the
    // API never gives it out, so a client posts it back empty.
    if (rec.options && netconf::optionOf(rec, "psk").empty()) {
        // Held for the lookup only. Callers must not hold m_ when they call configFor.
        std::lock_guard<std::mutex> g(m_);
        for (const IfaceInfo &stored : list_) {
            // The ssid must match too, or the old pass phrase would be tied to a different
            // network: stored "Home" and posted "Cafe" with no psk stays without one.
            if (stored.id == kWireless && netconf::optionOf(rec, "ssid") == netconf::optionOf(stored, "ssid") &&
                !netconf::optionOf(stored, "psk").empty()) {
                (*rec.options)["psk"] = netconf::optionOf(stored, "psk");
                break;
            }
        }
    }
    return wirelessConfigText(rec, configText, refused);
}

Error Network::updateConf(const std::string &body, const std::string &type, std::string &configText,
                          IfaceInfo *replaced, bool &refused)
{
    IfaceInfo rec;
    // Runs before the lock below, since configFor locks m_ itself for a wireless record.
    if (Error e = configFor(body, type, rec, configText, refused))
        return e;
    // The posted record has passed its checks, so a failure from here on is not a refusal.
    refused = false;
    std::lock_guard<std::mutex> g(m_);
    size_t index = 0;
    if (Error e = findIfaceLocked(rec.id, index)) {
        log::line("[Network::proceedWireless] Can't find interface");
        return e;
    }
    // Copied before the overwrite; updateEthernet hands it to restoreRecord when a later step
    // fails.
    if (replaced)
        *replaced = list_[index];
    // Changes memory only. Writing the files, and undoing this when that fails, is up to the
    // caller.
    list_[index] = rec;
    return {};
}

void Network::restoreRecord(const IfaceInfo &rec)
{
    std::lock_guard<std::mutex> g(m_);
    size_t index = 0;
    // No error means the id was found; a record whose id is no longer listed is dropped silently.
    if (!findIfaceLocked(rec.id, index))
        list_[index] = rec;
}

void Network::ListNetworks(http::ResponseWriter &w, http::Request &r)
{
    Response res(w);
    const std::string &type = r.var("type");
    if (type != kWireless && type != kEthernet) {
        res.Sendf(500, "Incorrect type '%s' (should be '%s' or '%s'", type, kWireless, kEthernet);
        return;
    }
    std::string out;
    if (listInterface(type, out)) {
        res.Sendf(500, "Incorrect %s network configuration", type);
        return;
    }
    res.SendJSON(out);
}

void Network::Update(http::ResponseWriter &w, http::Request &r)
{
    Response res(w);
    const std::string &type = r.var("type");
    if (type != kWireless && type != kEthernet) {
        res.Sendf(500, "Incorrect type '%s' (should be '%s' or '%s'", type, kWireless, kEthernet);
        return;
    }
    UpdateFault fault = UpdateFault::Device;
    // When the body did not arrive whole, no update is tried and fault keeps its Device value, so
    // the client gets the general reply.
    Error e = r.readError();
    if (!e)
        e = type == kWireless ? updateWireless(r.body, &fault) : updateEthernet(r.body, &fault);
    if (e) {
        if (fault == UpdateFault::Refused) {
            // The reason names the member, never its value.
            res.Send(500, "Network, update failed: " + e.message());
        } else if (fault == UpdateFault::List) {
            res.Send(500, "Network, update configuration failed");
        } else {
            res.Send(500, "Network, update failed");
            // The detail goes to the log alone, since it can name system files and commands.
            log::printf("%v", log::clientText(e.message()));
        }
        return;
    }
    // The wireless update wrote the list file itself, before the restart.
    res.Finish();
    // Scheduled after the reply is written, so that the client has its answer before the device
    // goes down.
    if (type == kEthernet)
        w.afterWrite([] { RebootAfter(200); });
}

void Network::ReconnectWireless(http::ResponseWriter &w, http::Request &)
{
    Response res(w);
    // Runs "stop wireless-network", then "start wireless-network"; only a failed start is
    // reported.
    if (Error e = restart_network("stop", "start", {"wireless-network"})) {
        res.Send(500, "Wifi network could not be established with specified data. Probably you entered incorrect "
                      "SSID/Password.");
        log::printf("[Network::List] Errour ocour because of: %v", e);
        return;
    }
    res.Finish();
}

} // namespace vx

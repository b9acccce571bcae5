#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "admin/net_address.h"
#include "admin/net_template.h"
#include "http/request.h"
#include "util/error.h"

namespace vx {

class Modules;

// One interface record of cfg/network.json.
struct IfaceInfo {
    std::string id;    // "wireless" or "ethernet"
    std::string ip;    // refreshed from the live interface
    std::string mask;
    std::string bcast;
    std::string iface; // "wlan0", "eth0"
    std::optional<std::map<std::string, std::string>> options; // wireless settings
};

template <class V>
void fields(V &v, IfaceInfo &i) {
    v("id", i.id);
    v("ip", i.ip);
    v("mask", i.mask);
    v("bcast", i.bcast);
    v("iface", i.iface);
    v("options", i.options);
}

struct NetworkList {
    std::vector<IfaceInfo> network;
};

template <class V>
void fields(V &v, NetworkList &l) {
    v("network", l.network);
}

// Live state of one interface.
struct NetInfo {
    std::string IP = "0.0.0.0";
    std::string Mask = "0.0.0.0";
    std::string Bcast = "0.0.0.0";
    std::string MAC = "0";
    bool down = true;
    bool active = false;
    std::string text() const; // "ip,mask,bcast,mac,down,active"
};

// Reads the live state of a system interface; false when it does not exist or
// its addresses cannot be listed.
bool readNetInfo(const std::string &iface, NetInfo &out);

// The system interface of a record: "wlan0" for "wireless", "eth0" for
// "ethernet", empty for any other id.
std::string ownInterface(const std::string &id);

// Why a posted record may not be stored; empty when it may. Its iface must be
// its own interface (an empty one is set to it), its ip, mask and bcast empty
// or dotted IPv4 addresses. The text names the member and why.
std::string checkRecord(IfaceInfo &rec);

// Sets the members of a stored record that checkRecord refuses back to their
// defaults (its own interface, empty addresses); the names of those members.
std::vector<std::string> repairStoredRecord(IfaceInfo &rec);

// Device settings of the wireless reset (cfg/wireless_reset.json, mode 0600).
struct WirelessResetSettings {
    std::string ssid = "VOM1";
    std::string psk = "quietharbour";
};

template <class V>
void fields(V &v, WirelessResetSettings &s) {
    v("ssid", s.ssid);
    v("psk", s.psk);
}

// Why an update failed, for its reply.
enum class UpdateFault {
    None,
    Refused, // the posted record fails a check; the error names the member and why
    List,    // cfg/network.json could not be written
    Device,  // a file, a command or the body's transfer failed
};

class Network {
public:
    Network(Modules *modules, std::string dataDir);

    // Start-up: the temporary files that a killed update left are removed,
    // then the default file when missing, then the interface list, each
    // failure logged with its start-up line.
    void Startup();
    void removeLeftovers();

    Error CreateConfigFileIfEmpty();
    // Parses the file text into the list and refreshes the addresses. A record
    // whose members would break the listings has them set back to their
    // defaults, with a log line.
    Error Load(const std::string &text);
    Error update_networks_addr();

    void ListNetworks(http::ResponseWriter &w, http::Request &r);
    void Update(http::ResponseWriter &w, http::Request &r);
    void ReconnectWireless(http::ResponseWriter &w, http::Request &r);
    void ResetWireless(http::ResponseWriter &w, http::Request &r);

    // The reset settings: the file's values over the defaults.
    WirelessResetSettings resetSettings() const;
    Error CreateResetSettingsIfEmpty();

    // Copy of the list (for tests and diagnostics).
    std::vector<IfaceInfo> interfaces() const;

    // The default cfg/network.json text and its records.
    static std::string defaultConfigText();
    static std::vector<IfaceInfo> defaultRecords();

    // System files and their temporary files.
    static constexpr const char *kWpaConf = "/etc/wpa_supplicant.conf";
    static constexpr const char *kWpaConfNew = "/etc/wpa_supplicant.conf.new";
    static constexpr const char *kInterfacesTempl = "/etc/network/interfaces.templ";
    static constexpr const char *kInterfacesTemplTmp = "/etc/network/interfaces.templ.tmp";
    static constexpr const char *kTmpInterfaces = "/tmp/interfaces";
    static constexpr const char *kTmpInterfacesTmp = "/tmp/interfaces.tmp";

    // Flushes the temporary file and renames it over the target; the temporary
    // file is gone on every way out.
    static Error atomic_move(const std::string &tmp, const std::string &target);
    // Flushes a file to the storage device (it must exist).
    static Error flushFile(const std::string &file);
    // Runs first, then second, with the same arguments; the second's error.
    static Error restart_network(const std::string &first, const std::string &second,
                                 const std::vector<std::string> &args);

    // Writes cfg/network.json and the supplicant file, both before the
    // wireless restart, so that whatever happens to the restart (it fails,
    // the server dies in it) the list shows what the device joins. A failure
    // before the supplicant file is replaced puts the old record back in
    // memory. `fault`, when given, says what failed.
    Error updateWireless(const std::string &body, UpdateFault *fault = nullptr);
    // Checks the record, then writes both interfaces files before either
    // replaces its old one; a failure up to the read-only remount leaves the
    // old files and the old record in place.
    Error updateEthernet(const std::string &body, UpdateFault *fault = nullptr);

    // The record a posted body binds to and the text of its system file, as
    // an update would write it; nothing is stored or written. `refused` is
    // set when a check of the record refuses it (the error names the member).
    Error configFor(const std::string &body, const std::string &type, IfaceInfo &rec, std::string &configText,
                    bool &refused);

private:
    // `replaced`, when given, receives the record that the posted one replaced;
    // `refused` is set when the body fails a check.
    Error updateConf(const std::string &body, const std::string &type, std::string &configText,
                     IfaceInfo *replaced, bool &refused);
    // Puts a record back in the list (by its id).
    void restoreRecord(const IfaceInfo &rec);
    // A list file left staged by a killed wireless update: renamed over the
    // list when its wireless record makes the supplicant file as it is (the
    // update got that far), else removed.
    void completeStagedList();
    Error wirelessConfigText(IfaceInfo &posted, std::string &out, bool &refused);
    Error ethernetConfigText(const IfaceInfo &rec, const nlohmann::ordered_json &posted, std::string &out,
                             bool &refused);
    Error findIfaceLocked(const std::string &id, size_t &index) const;
    Error update_networks_addrLocked();
    Error listInterface(const std::string &type, std::string &out);
    std::string path(const char *rel) const { return dataDir_ + rel; }

    Modules *modules_;
    std::string dataDir_;
    // Guards the list between listings (which refresh addresses) and updates.
    mutable std::mutex m_;
    std::vector<IfaceInfo> list_;
};

} // namespace vx

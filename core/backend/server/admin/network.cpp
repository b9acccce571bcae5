#include "admin/network.h"

#include "modules.h"
#include "response.h"
#include "admin/system.h"
#include "util/files.h"
#include "util/json.h"
#include "util/process.h"
#include "util/syslog.h"

#include <corvid/ipv4.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <cstdlib>
#include <set>

namespace vx::netconf {
namespace {

bool hasControl(const std::string &v)
{
    for (unsigned char c : v)
        if (c < 0x20 || c == 0x7f)
            return true;
    return false;
}

bool allOf(const std::string &v, bool (*ok)(unsigned char))
{
    for (unsigned char c : v)
        if (!ok(c))
            return false;
    return true;
}

bool ifaceChar(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool hexChar(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool pskChar(unsigned char c) { return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\'; }
bool plainChar(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == ':' || c == '/' || c == '-';
}

const std::set<std::string> &addressMembers()
{
    static const std::set<std::string> names = {"ip",      "mask",      "bcast",   "gateway",
                                                "address", "netmask",   "broadcast", "network",
                                                "dns",     "dns1",      "dns2",    "nameserver"};
    return names;
}

} // namespace

std::string checkValue(const std::string &name, const std::string &value)
{
    if (addressMembers().count(name))
        return corvid::net::is_dotted_ipv4(value) ? "" : "'" + name + "' is not a dotted IPv4 address";
    if (name == "iface")
        return (!value.empty() && value.size() <= 15 && allOf(value, ifaceChar))
                   ? ""
                   : "'iface' is not an interface name";
    if (name == "ssid") {
        bool ok = !value.empty() && value.size() <= 32 && !hasControl(value) &&
                  value.find_first_of("\"\\") == std::string::npos;
        return ok ? "" : "'ssid' must be 1 to 32 bytes without quote, backslash or control character";
    }
    if (name == "psk") {
        bool ok = (value.size() >= 8 && value.size() <= 63 && allOf(value, pskChar)) ||
                  (value.size() == 64 && allOf(value, hexChar));
        return ok ? "" : "'psk' must be 8 to 63 printable characters without quote or backslash, or 64 hex digits";
    }
    bool ok = !value.empty() && value.size() <= 64 && allOf(value, plainChar);
    return ok ? "" : "'" + name + "' holds characters that are not allowed";
}

std::string formatNumber(double v)
{
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string sci(buf, r.ptr);
    size_t e = sci.find('e');
    int exp = e == std::string::npos ? 0 : std::atoi(sci.c_str() + e + 1);
    if (v != 0 && (exp < -4 || exp >= 6))
        return sci;
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

bool scalarText(const nlohmann::ordered_json &v, std::string &out)
{
    if (v.is_string())
        out = v.get<std::string>();
    else if (v.is_boolean())
        out = v.get<bool>() ? "true" : "false";
    else if (v.is_number())
        out = formatNumber(v.get<double>());
    else
        return false;
    return true;
}

bool matchReplace(const nlohmann::ordered_json &object, const std::string &tmpl, std::string &out,
                  std::string &err)
{
    std::map<std::string, std::string> values;
    if (object.is_object()) {
        for (auto it = object.begin(); it != object.end(); ++it) {
            std::string text;
            if (!scalarText(it.value(), text))
                continue;
            if (hasControl(text)) {
                err = "'" + it.key() + "' holds a control character";
                return false;
            }
            values.emplace(it.key(), text);
        }
    }
    std::string result;
    size_t pos = 0;
    while (pos < tmpl.size()) {
        size_t open = tmpl.find('%', pos);
        if (open == std::string::npos)
            break;
        result.append(tmpl, pos, open - pos);
        size_t close = tmpl.find('%', open + 1);
        if (close == std::string::npos) {
            pos = open;
            break;
        }
        auto hit = values.find(tmpl.substr(open + 1, close - open - 1));
        if (hit == values.end()) {
            // Not a placeholder of ours: keep the '%' and look again from the next one.
            result += '%';
            pos = open + 1;
            continue;
        }
        std::string why = checkValue(hit->first, hit->second);
        if (!why.empty()) {
            err = why;
            return false;
        }
        result += hit->second;
        pos = close + 1;
    }
    result.append(tmpl, pos, std::string::npos);
    out = std::move(result);
    return true;
}

} // namespace vx::netconf

namespace vx {

namespace {

const char *const kWireless = "wireless";
const char *const kEthernet = "ethernet";

std::string ipText(const sockaddr *sa)
{
    char buf[INET_ADDRSTRLEN] = "0.0.0.0";
    if (sa && sa->sa_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(sa)->sin_addr, buf, sizeof buf);
    return buf;
}

// Writes through a temporary file of the same directory.
Error replaceFile(const std::string &tmp, const std::string &target, const std::string &data, mode_t mode)
{
    if (Error e = files::writeFile(tmp, data, mode)) {
        ::unlink(tmp.c_str());
        return e;
    }
    return Network::atomic_move(tmp, target);
}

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

// A parse or type error of an interface record without the record's own text:
// the JSON parser quotes the last token it read and the binder the offending
// number, either of which may be the pass phrase. The error is logged.
Error withoutQuotedText(const Error &e)
{
    std::string m = e.message();
    size_t lastRead = m.find("; last read:");
    if (lastRead != std::string::npos)
        m.erase(lastRead);
    const std::string number = "unmarshal number ";
    size_t at = m.find(number);
    if (at != std::string::npos) {
        size_t end = m.find(' ', at + number.size());
        m.erase(at + number.size() - 1, end == std::string::npos ? std::string::npos : end - (at + number.size() - 1));
    }
    return Error(m);
}

std::string optionOf(const IfaceInfo &rec, const char *key)
{
    if (!rec.options)
        return "";
    auto it = rec.options->find(key);
    return it == rec.options->end() ? "" : it->second;
}

// The record as the API shows it: the pass phrase is never given out.
IfaceInfo forDisplay(IfaceInfo rec)
{
    if (rec.options) {
        auto it = rec.options->find("psk");
        if (it != rec.options->end())
            it->second.clear();
    }
    return rec;
}

} // namespace

std::string NetInfo::text() const
{
    return IP + "," + Mask + "," + Bcast + "," + MAC + "," + (down ? "true" : "false") + "," +
           (active ? "true" : "false");
}

bool readNetInfo(const std::string &iface, NetInfo &out)
{
    ifaddrs *list = nullptr;
    if (::getifaddrs(&list) != 0)
        return false;
    bool found = false;
    out = NetInfo{};
    for (ifaddrs *a = list; a; a = a->ifa_next) {
        if (!a->ifa_name || iface != a->ifa_name)
            continue;
        found = true;
        out.down = !(a->ifa_flags & IFF_UP);
        if (!a->ifa_addr)
            continue;
        if (a->ifa_addr->sa_family == AF_PACKET) {
            auto *ll = reinterpret_cast<const sockaddr_ll *>(a->ifa_addr);
            char mac[32] = "";
            size_t n = 0;
            for (int i = 0; i < ll->sll_halen && i < 8; ++i)
                n += static_cast<size_t>(std::snprintf(mac + n, sizeof mac - n, i ? ":%02x" : "%02x", ll->sll_addr[i]));
            if (n)
                out.MAC = mac;
        } else if (a->ifa_addr->sa_family == AF_INET && !out.active) {
            auto ip = reinterpret_cast<const sockaddr_in *>(a->ifa_addr)->sin_addr.s_addr;
            uint32_t mask = a->ifa_netmask ? reinterpret_cast<const sockaddr_in *>(a->ifa_netmask)->sin_addr.s_addr : 0;
            out.IP = ipText(a->ifa_addr);
            out.Mask = ipText(a->ifa_netmask);
            in_addr b;
            b.s_addr = ip | ~mask;
            char buf[INET_ADDRSTRLEN];
            ::inet_ntop(AF_INET, &b, buf, sizeof buf);
            out.Bcast = buf;
            out.active = true;
        }
    }
    ::freeifaddrs(list);
    return found;
}

Network::Network(Modules *modules, std::string dataDir) : modules_(modules), dataDir_(std::move(dataDir)) {}

std::string Network::defaultConfigText()
{
    return "{\n"
           "\t\"network\": [\n"
           "\t\t{\n"
           "\t\t\t\"id\": \"wireless\",\n"
           "\t\t\t\"iface\": \"wlan0\",\n"
           "\t\t\t\"options\": {\n"
           "\t\t\t\t\"key_mgmt\": \"WPA-PSK\",\n"
           "\t\t\t\t\"psk\": \"\",\n"
           "\t\t\t\t\"ssid\": \"\",\n"
           "\t\t\t\t\"version\": \"RSN\"\n"
           "\t\t\t}\n"
           "\t\t},\n"
           "\t\t{\n"
           "\t\t\t\"id\": \"ethernet\",\n"
           "\t\t\t\"iface\": \"eth0\"\n"
           "\t\t}\n"
           "\t]\n"
           "}";
}

Error Network::CreateConfigFileIfEmpty()
{
    std::string file = path("/cfg/network.json");
    struct stat st;
    if (::lstat(file.c_str(), &st) == 0 || errno != ENOENT)
        return {};
    log::line("Network configuration not found, creating");
    (void)files::mkdirAll(path("/cfg"), 0755);
    // The file holds the Wi-Fi pass phrase: readable by the owner only.
    return replaceFile(file + ".tmp", file, defaultConfigText(), 0600);
}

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
        if (wirelessConfigText(rec, made) || made != supplicant)
            return;
        if (::rename(staged.c_str(), list.c_str()) == 0)
            log::line("[Network::removeLeftovers] Completed an interrupted wireless update");
        return;
    }
}

void Network::removeLeftovers()
{
    const std::string file = path("/cfg/network.json");
    completeStagedList();
    files::removeLeftover(file + ".tmp");
    files::removeTempsOf(path("/cfg/wireless_reset.json"));
    files::removeLeftover(kTmpInterfacesTmp);
    // The other two lie on the root file system, writable only around the removal.
    bool onRoot = false;
    for (const char *tmp : {kWpaConfNew, kInterfacesTemplTmp}) {
        struct stat st;
        onRoot = onRoot || (::lstat(tmp, &st) == 0 && S_ISREG(st.st_mode));
    }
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
    removeLeftovers();
    if (Error e = CreateConfigFileIfEmpty())
        log::printf("[startup] Network create config file fail: %v", e);
    (void)CreateResetSettingsIfEmpty();
    std::string text;
    if (Error e = files::read(path("/cfg/network.json"), text))
        log::printf("[startup] Network interface file not found: %v", e);
    if (Error e = Load(text))
        log::printf("[startup] Network interface load failed: %v", e);
}

Error Network::Load(const std::string &text)
{
    log::line("Loading network interfaces");
    NetworkList l;
    if (Error e = json::decode(text, l))
        return withoutQuotedText(e);
    std::lock_guard<std::mutex> g(m_);
    list_ = std::move(l.network);
    return update_networks_addrLocked();
}

std::vector<IfaceInfo> Network::interfaces() const
{
    std::lock_guard<std::mutex> g(m_);
    return list_;
}

Error Network::update_networks_addr()
{
    std::lock_guard<std::mutex> g(m_);
    return update_networks_addrLocked();
}

Error Network::update_networks_addrLocked()
{
    bool any = false;
    for (auto &rec : list_) {
        NetInfo info;
        if (!readNetInfo(rec.iface, info) || info.down || !info.active)
            continue;
        rec.ip = info.IP;
        rec.mask = info.Mask;
        rec.bcast = info.Bcast;
        log::printf("Found network interface: %s", info.text());
        any = true;
    }
    if (!any)
        return Error("network not loaded (possible empty)");
    return {};
}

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
    if (Error e = update_networks_addrLocked())
        return e;
    size_t i = 0;
    if (Error e = findIfaceLocked(type, i))
        return e;
    out = json::encode(forDisplay(list_[i]));
    return {};
}

Error Network::wirelessConfigText(IfaceInfo &posted, std::string &out)
{
    std::string head;
    if (Error e = files::read(path("/template/wpa_supplicant.conf"), head))
        return e;
    if (!posted.options)
        return Error("Incorrect configuration data, options not present");
    std::string keyMgmt = optionOf(posted, "key_mgmt");
    bool keyOk = !keyMgmt.empty();
    for (char c : keyMgmt)
        keyOk = keyOk && ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c == '-');
    if (!keyOk)
        return errorf("Incorrect key management '%s'", keyMgmt);
    std::string tmpl;
    if (Error e = files::read(path("/template/") + lowerAscii(keyMgmt) + ".conf", tmpl))
        return e;
    json::Json values = json::toJson(*posted.options);
    std::string filled, why;
    if (!netconf::matchReplace(values, tmpl, filled, why))
        return Error("Incorrect configuration data, " + why);
    out = head + filled;
    return {};
}

Error Network::ethernetConfigText(const json::Json &posted, std::string &out)
{
    std::string head, tmpl;
    if (Error e = files::read(path("/template/interfaces"), head))
        return e;
    if (Error e = files::read(path("/template/eth0-static.conf"), tmpl))
        return e;
    std::string filled, why;
    if (!netconf::matchReplace(posted, tmpl, filled, why))
        return Error("Incorrect configuration data, " + why);
    out = head + filled;
    return {};
}

Error Network::updateConf(const std::string &body, const std::string &type, std::string &configText,
                          IfaceInfo *replaced)
{
    json::Json j;
    if (Error e = json::parse(body, j))
        return withoutQuotedText(e);
    if (j.is_null())
        return Error("Incorrect json data");
    IfaceInfo rec;
    if (Error e = json::decodeValue(j, rec))
        return withoutQuotedText(e);
    if ((rec.id != kWireless && rec.id != kEthernet) || rec.id != type)
        return Error("Network interface 'id' not found.");

    std::lock_guard<std::mutex> g(m_);
    if (rec.id == kWireless) {
        // An empty pass phrase for the same network keeps the stored one: the
        // API never gives it out, so a client posts it back empty.
        size_t i = 0;
        for (i = 0; i < list_.size() && list_[i].id != kWireless; ++i) {
        }
        if (i < list_.size() && rec.options && optionOf(rec, "psk").empty() &&
            optionOf(rec, "ssid") == optionOf(list_[i], "ssid") && !optionOf(list_[i], "psk").empty())
            (*rec.options)["psk"] = optionOf(list_[i], "psk");
        if (Error e = wirelessConfigText(rec, configText))
            return e;
    } else {
        if (Error e = ethernetConfigText(j, configText))
            return e;
    }
    size_t index = 0;
    if (Error e = findIfaceLocked(rec.id, index)) {
        log::line("[Network::proceedWireless] Can't find interface");
        return e;
    }
    if (replaced)
        *replaced = list_[index];
    list_[index] = rec;
    return {};
}

void Network::restoreRecord(const IfaceInfo &rec)
{
    std::lock_guard<std::mutex> g(m_);
    size_t index = 0;
    if (!findIfaceLocked(rec.id, index))
        list_[index] = rec;
}

Error Network::flushFile(const std::string &file)
{
    int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return Error("open " + file + ": " + std::strerror(errno));
    if (::fsync(fd) != 0) {
        Error e("sync " + file + ": " + std::strerror(errno));
        ::close(fd);
        return e;
    }
    if (::close(fd) != 0)
        return Error("close " + file + ": " + std::strerror(errno));
    return {};
}

Error Network::atomic_move(const std::string &tmp, const std::string &target)
{
    if (Error e = flushFile(tmp)) {
        ::unlink(tmp.c_str());
        return e;
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        Error e("rename " + tmp + " " + target + ": " + std::strerror(errno));
        ::unlink(tmp.c_str());
        return e;
    }
    return {};
}

Error Network::restart_network(const std::string &first, const std::string &second,
                               const std::vector<std::string> &args)
{
    std::vector<std::string> a{first};
    a.insert(a.end(), args.begin(), args.end());
    (void)proc::run(a);
    a[0] = second;
    return proc::run(a);
}

Error Network::updateWireless(const std::string &body, bool *listFailed)
{
    log::printf("received data %s", log::clientText(withoutPsk(body)));
    std::string text;
    IfaceInfo previous;
    if (Error e = updateConf(body, kWireless, text, &previous)) {
        log::printf("[Network::updateWireless] Wifi configuration not updated, err %v", log::clientText(e.message()));
        return e;
    }
    // The list with the new record is staged and flushed first, renamed over
    // the list right after the supplicant file (a kill in between is
    // completed at the next start), and both are in place before the
    // restart.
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
            if (listFailed)
                *listFailed = true;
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
    if (listError && listFailed)
        *listFailed = true;
    return listError;
}

Error Network::updateEthernet(const std::string &body)
{
    std::string text;
    // The short name goes into /tmp/interfaces, which ifup reads as root: the
    // rule of the template values holds for it too.
    const std::string shortName = modules_ ? modules_->ShortName() : std::string();
    if (netconf::hasControl(shortName) || shortName.find_first_of("\"\\") != std::string::npos) {
        log::line("[Network::updateEthernet] Ethernet configuration not updated");
        return Error("the device short name holds a control character, a quote or a backslash");
    }
    if (Error e = updateConf(body, kEthernet, text)) {
        log::line("[Network::updateEthernet] Ethernet configuration not updated");
        return e;
    }
    if (Error e = mount("rw")) {
        log::line("[Network::updateEthernet] Can't unlock filesystem for Ethernet configuration update");
        return e;
    }
    if (Error e = files::writeFile(kInterfacesTemplTmp, text, 0644)) {
        ::unlink(kInterfacesTemplTmp);
        log::printf("[Network::updateEthernet] Failed to write interfaces temp file [1] (err:%v)", e);
        (void)mount("ro");
        return e;
    }
    if (Error e = atomic_move(kInterfacesTemplTmp, kInterfacesTempl)) {
        log::printf("[Network::updateEthernet] Failed to write interfaces file [1] (err:%v)", e);
        (void)mount("ro");
        return e;
    }
    std::string device = text;
    size_t at = device.find("INITDEVICE");
    if (at != std::string::npos)
        device.replace(at, 10, shortName);
    if (Error e = files::writeFile(kTmpInterfacesTmp, device, 0644)) {
        ::unlink(kTmpInterfacesTmp);
        log::printf("[Network::updateEthernet] Failed to write interfaces temp file [2] (err:%v)", e);
        (void)mount("ro");
        return e;
    }
    if (Error e = atomic_move(kTmpInterfacesTmp, kTmpInterfaces)) {
        log::printf("[Network::updateEthernet] Failed to write interfaces file [2] (err:%v)", e);
        (void)mount("ro");
        return e;
    }
    if (Error e = mount("ro")) {
        log::printf("[Network::updateEthernet] Can't lock filesystem after Ethernet configutation update due to %v", e);
        return e;
    }
    if (Error e = restart_network("ifdown", "ifup", {"-f", "eth0"})) {
        log::printf("[Network::updateEthernet] Ethernet network could not be established with specified data due to %v",
                    e);
        return e;
    }
    return {};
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
    if (type == kWireless) {
        // The list file is written by the update itself, before the restart.
        bool listFailed = false;
        if (Error e = r.readError() ? r.readError() : updateWireless(r.body, &listFailed)) {
            if (listFailed) {
                res.Send(500, "Network, update configuration failed");
                return;
            }
            res.Send(500, "Network, update failed");
            log::printf("%v", log::clientText(e.message()));
            return;
        }
        res.Finish();
        return;
    }
    if (type == kEthernet) {
        if (Error e = r.readError() ? r.readError() : updateEthernet(r.body)) {
            res.Send(500, "Network, update failed");
            log::printf("%v", log::clientText(e.message()));
            return;
        }
        res.Finish();
        w.afterWrite([] { RebootAfter(200); });
        return;
    }
    res.Sendf(500, "Incorrect type '%s' (should be '%s' or '%s'", type, kWireless, kEthernet);
}

void Network::ReconnectWireless(http::ResponseWriter &w, http::Request &)
{
    Response res(w);
    if (Error e = restart_network("stop", "start", {"wireless-network"})) {
        res.Send(500, "Wifi network could not be established with specified data. Probably you entered incorrect "
                      "SSID/Password.");
        log::printf("[Network::List] Errour ocour because of: %v", e);
        return;
    }
    res.Finish();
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
    rec.iface = "wlan0";
    // "version" as in the default wireless record: the supplicant templates
    // use it (proto=%version%).
    rec.options = std::map<std::string, std::string>{
        {"ssid", s.ssid}, {"psk", s.psk}, {"key_mgmt", "WPA-PSK"}, {"version", "RSN"}};
    if (updateWireless(json::encode(rec))) {
        log::line("Network::Reset, Can't update settings");
        res.Send(500, "Wireless reset unsuccessful");
        return;
    }
    if (::unlink(file.c_str()) != 0) {
        log::printf("Network::Reset, Can't remove %s file, error %v", file, std::string(std::strerror(errno)));
        res.Send(500, "Wireless reset unsuccessful");
        return;
    }
    (void)CreateConfigFileIfEmpty();
    res.Finish();
    w.afterWrite([] { RebootAfter(500); });
}

} // namespace vx

// The interface records: their defaults, their own checks, the live state of
// the system interfaces they name.

#include "admin/network.h"

#include "admin/network_internal.h"
#include "util/json.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netpacket/packet.h>

#include <cstdio>

namespace vx {

namespace netconf {

// Gives "" both for a record without options and for one that lacks the key. A caller that must
// tell the two apart looks at rec.options itself, as wirelessConfigText does.
std::string optionOf(const IfaceInfo &rec, const char *key)
{
    if (!rec.options)
        return "";
    auto it = rec.options->find(key);
    return it == rec.options->end() ? "" : it->second;
}

// Cuts the parts of a decode message that repeat the input: everything from "; last read:" on, and
// the literal after the first "unmarshal number ".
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
        // The erase starts at the space before the literal and stops at the space after it, so
        // "unmarshal number 300 into x" becomes "unmarshal number into x". When no space follows,
        // the rest of the message goes.
        m.erase(at + number.size() - 1, end == std::string::npos ? std::string::npos : end - (at + number.size() - 1));
    }
    return Error(m);
}

} // namespace netconf

namespace {

std::string ipText(const sockaddr *sa)
{
    // A null or non-IPv4 address leaves this text in place.
    char buf[INET_ADDRSTRLEN] = "0.0.0.0";
    if (sa && sa->sa_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(sa)->sin_addr, buf, sizeof buf);
    return buf;
}

// The address members of a record, by name.
struct AddressMember {
    const char *name;
    std::string IfaceInfo::*field;
};
const AddressMember kAddressMembers[] = {
    {"ip", &IfaceInfo::ip}, {"mask", &IfaceInfo::mask}, {"bcast", &IfaceInfo::bcast}};

} // namespace

std::string NetInfo::text() const
{
    return IP + "," + Mask + "," + Bcast + "," + MAC + "," + (down ? "true" : "false") + "," +
           (active ? "true" : "false");
}

// The system lists one entry per address, so an interface can turn up several times, and its MAC
// and IPv4 address come from different entries. Returns false with out untouched when the listing
// fails, and false with out reset when no entry has the name.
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
        // Set before the address is looked at, so an interface that has no address yet still
        // counts as found.
        found = true;
        out.down = !(a->ifa_flags & IFF_UP);
        if (!a->ifa_addr)
            continue;
        if (a->ifa_addr->sa_family == AF_PACKET) {
            auto *ll = reinterpret_cast<const sockaddr_ll *>(a->ifa_addr);
            char mac[32] = "";
            size_t n = 0;
            // Stops at 8 bytes, the size of sll_addr; they make 23 characters, which fit in mac.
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

std::string ownInterface(const std::string &id)
{
    if (id == netconf::kWireless)
        return "wlan0";
    if (id == netconf::kEthernet)
        return "eth0";
    return "";
}

// Returns the first complaint, or "" when the record passes. An empty iface is filled in within
// rec, so the caller goes on with a changed record.
std::string checkRecord(IfaceInfo &rec)
{
    const std::string own = ownInterface(rec.id);
    if (rec.iface.empty())
        rec.iface = own;
    else if (rec.iface != own)
        return "'iface' must be " + own + " for the " + rec.id + " record";
    for (const AddressMember &m : kAddressMembers)
        if (std::string why = netconf::checkAddressOrEmpty(m.name, rec.*m.field); !why.empty())
            return why;
    return "";
}

// Resets bad members where checkRecord would refuse the record, and returns their names. A record
// whose id has no interface of its own is left as it is.
std::vector<std::string> repairStoredRecord(IfaceInfo &rec)
{
    std::vector<std::string> reset;
    const std::string own = ownInterface(rec.id);
    if (own.empty())
        return reset;
    if (rec.iface != own) {
        rec.iface = own;
        reset.push_back("iface");
    }
    for (const AddressMember &m : kAddressMembers) {
        if (!netconf::checkAddressOrEmpty(m.name, rec.*m.field).empty()) {
            (rec.*m.field).clear();
            reset.push_back(m.name);
        }
    }
    return reset;
}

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

std::vector<IfaceInfo> Network::defaultRecords()
{
    // The text is a constant, so the decode error is dropped; an edit that breaks its JSON would
    // go unreported here.
    NetworkList l;
    (void)json::decode(defaultConfigText(), l);
    return l.network;
}

} // namespace vx

// The files of the network records as the device's own readers take them:
// every seed of the network harness and every record of its saved corpus is
// accepted by its route, and wpa_supplicant and ifupdown read the file it
// gives with the posted values. Hand-broken files show that the readers do
// refuse what they cannot read.

#include "network_fuzz_target.h"
#include "support/system_readers.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace readers = vxtest::readers;

namespace {

std::string fileText(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeText(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::vector<std::string> corpus() {
    std::vector<std::string> names, out;
    if (DIR *d = ::opendir(VOMIRA_NETWORK_CORPUS)) {
        while (dirent *e = ::readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    for (const std::string &n : names) out.push_back(fileText(std::string(VOMIRA_NETWORK_CORPUS) + "/" + n));
    return out;
}

std::string lower(std::string s) {
    for (char &c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return s;
}

// "ip/prefix brd broadcast" as ip shows eth0 when the file's addresses are in
// force; without a posted broadcast, the subnet's.
std::string addressShown(const std::string &ip, const std::string &mask, const std::string &bcast) {
    in_addr a{}, m{};
    ::inet_pton(AF_INET, ip.c_str(), &a);
    ::inet_pton(AF_INET, mask.c_str(), &m);
    const int prefix = __builtin_popcount(m.s_addr);
    std::string b = bcast;
    if (b.empty()) {
        in_addr d{};
        d.s_addr = a.s_addr | ~m.s_addr;
        char buf[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, &d, buf, sizeof buf);
        b = buf;
    }
    return ip + "/" + std::to_string(prefix) + " brd " + b;
}

std::string option(const vx::IfaceInfo &rec, const char *key) {
    if (!rec.options) return "";
    auto it = rec.options->find(key);
    return it == rec.options->end() ? "" : it->second;
}

// The supplicant's "proto:" line for a posted version; none without one.
std::string protoShown(const std::string &version) {
    if (version.empty()) return "";
    return version == "WPA" ? "proto: 0x1" : "proto: 0x2";
}

const std::string kFile = "/tmp/network-reader-file";

// Runs the reader of the route over the record's file and says what it did
// not read as posted; empty when it did.
std::string readAsPosted(const std::string &route, const vx::fuzz::NetworkFill &f) {
    if (route == "wireless") {
        writeText(kFile, f.text);
        const readers::WpaRead r = readers::readSupplicantFile(kFile);
        const std::string psk = option(f.rec, "psk");
        const bool raw = psk.size() == 64;
        std::string why;
        if (!r.parsed) why = "wpa_supplicant refused the file";
        else if (r.networks != 1) why = "wpa_supplicant read " + std::to_string(r.networks) + " network blocks";
        else if (r.ssid != option(f.rec, "ssid")) why = "ssid read as '" + r.ssid + "'";
        else if (raw ? r.rawKey != lower(psk) || !r.passphrase.empty() : r.passphrase != psk || !r.rawKey.empty())
            why = "psk read as passphrase '" + r.passphrase + "', raw key '" + r.rawKey + "'";
        else if (r.proto != protoShown(option(f.rec, "version"))) why = "proto read as '" + r.proto + "'";
        return why.empty() ? "" : why + "\nfile:\n" + f.text + "\nwpa_supplicant:\n" + r.output;
    }
    // The boot file and /tmp/interfaces, with the device's name put in.
    std::string live = f.text;
    if (size_t at = live.find("INITDEVICE"); at != std::string::npos) live.replace(at, 10, "Recorder");
    for (const std::string &text : {f.text, live}) {
        writeText(kFile, text);
        const readers::IfupApplied r = readers::applyInterfacesFile(kFile);
        const std::string want = addressShown(f.rec.ip, f.rec.mask, f.rec.bcast);
        std::string why;
        if (!r.applied) why = "ifupdown did not apply the file";
        else if (r.address != want) why = "eth0 has '" + r.address + "', not '" + want + "'";
        else if (r.gateway != f.gateway) why = "the default route is via '" + r.gateway + "', not '" + f.gateway + "'";
        if (!why.empty()) return why + "\nfile:\n" + text + "\nifupdown and ip:\n" + r.output;
    }
    return "";
}

class NetworkReaders : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(readers::installed()) << "wpa_supplicant or ifupdown is missing: run tools/install-deps";
    }
};

// Each input is meant for one route: that route takes it and its reader reads
// the posted values; the other route refuses it.
void readsEveryOne(const std::vector<std::string> &inputs) {
    for (const std::string &body : inputs) {
        SCOPED_TRACE(body);
        int accepted = 0;
        for (const char *route : vx::fuzz::kNetworkRoutes) {
            const vx::fuzz::NetworkFill f = vx::fuzz::fillNetworkRecord(body, route);
            if (!f.accepted) continue;
            ++accepted;
            EXPECT_EQ(readAsPosted(route, f), "") << route;
        }
        EXPECT_EQ(accepted, 1) << "the input is accepted by exactly one route";
    }
}

TEST_F(NetworkReaders, ReadTheHarnessSeedsAsPosted) { readsEveryOne(vx::fuzz::networkSeeds()); }

TEST_F(NetworkReaders, ReadTheSavedCorpusAsPosted) {
    const std::vector<std::string> inputs = corpus();
    ASSERT_FALSE(inputs.empty()) << "no corpus in " << VOMIRA_NETWORK_CORPUS;
    readsEveryOne(inputs);
}

// The readers refuse what a device could not use: a placeholder left, a raw
// key in quotes.
TEST_F(NetworkReaders, RefuseHandBrokenFiles) {
    const std::string wpaHead = vx::fuzz::deviceTemplate("wpa_supplicant.conf");
    const std::string ifHead = vx::fuzz::deviceTemplate("interfaces");
    const std::string key = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    const struct {
        const char *what;
        bool wireless;
        std::string text;
    } cases[] = {
        {"a raw key in quotes", true,
         wpaHead + "network={\n\tssid=\"Stage\"\n\tpsk=\"" + key + "\"\n\tproto=RSN\n\tkey_mgmt=WPA-PSK\n}\n"},
        {"the pass phrase placeholder left", true,
         wpaHead + "network={\n\tssid=\"Stage\"\n\tpsk=\"%psk%\"\n\tproto=RSN\n\tkey_mgmt=WPA-PSK\n}\n"},
        {"the protocol placeholder left", true,
         wpaHead + "network={\n\tssid=\"Stage\"\n\tpsk=\"pass-phrase-1\"\n\tproto=%version%\n\tkey_mgmt=WPA-PSK\n}\n"},
        {"the address placeholder left", false,
         ifHead + "auto eth0\niface eth0 inet static\n\taddress %ip%\n\tnetmask 255.255.255.0\n"},
        {"the gateway placeholder left", false,
         ifHead + "auto eth0\niface eth0 inet static\n\taddress 10.66.0.1\n\tnetmask 255.255.255.0\n"
                  "\tgateway %gateway%\n"},
        {"the broadcast placeholder left", false,
         ifHead + "auto eth0\niface eth0 inet static\n\taddress 10.66.0.1\n\tnetmask 255.255.255.0\n"
                  "\tbroadcast %bcast%\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        writeText(kFile, c.text);
        if (c.wireless) {
            const readers::WpaRead r = readers::readSupplicantFile(kFile);
            EXPECT_FALSE(r.parsed) << r.output;
            EXPECT_NE(r.output.find("Failed to read or parse configuration"), std::string::npos) << r.output;
            if (std::getenv("VOMIRA_SHOW_READERS")) std::cout << c.what << ":\n" << r.output << "\n";
        } else {
            const readers::IfupApplied r = readers::applyInterfacesFile(kFile);
            EXPECT_FALSE(r.applied) << r.output;
            if (std::getenv("VOMIRA_SHOW_READERS")) std::cout << c.what << ":\n" << r.output << "\n";
        }
    }
    // The same files mended are read.
    writeText(kFile, wpaHead + "network={\n\tssid=\"Stage\"\n\tpsk=" + key + "\n\tproto=RSN\n\tkey_mgmt=WPA-PSK\n}\n");
    const readers::WpaRead wpa = readers::readSupplicantFile(kFile);
    EXPECT_TRUE(wpa.parsed) << wpa.output;
    EXPECT_EQ(wpa.rawKey, key) << wpa.output;
    writeText(kFile, ifHead + "auto eth0\niface eth0 inet static\n\taddress 10.66.0.1\n\tnetmask 255.255.255.0\n"
                              "\tgateway 10.66.0.254\n");
    const readers::IfupApplied eth = readers::applyInterfacesFile(kFile);
    EXPECT_TRUE(eth.applied) << eth.output;
    EXPECT_EQ(eth.address, "10.66.0.1/24 brd 10.66.0.255") << eth.output;
    EXPECT_EQ(eth.gateway, "10.66.0.254") << eth.output;
}

} // namespace

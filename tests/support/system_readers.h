#pragma once
// The programs that read the network files on a device, run over a file of the
// test's own: wpa_supplicant parses a supplicant file (in a network namespace
// of its own, where it then finds no interface), and ifupdown says what it would
// run for eth0 (--no-act, its state in a directory of its own), which is then
// run in a network namespace of its own on a veth eth0 of its own. Nothing here
// touches the host's network or files; inside the device sandbox the fake ifup
// first on PATH is passed by by absolute paths.

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace vxtest::readers {

inline const char *const kWpaSupplicant = "/usr/sbin/wpa_supplicant";
inline const char *const kIfup = "/usr/sbin/ifup";

// Whether both readers are installed (tools/install-deps installs them).
inline bool installed() { return ::access(kWpaSupplicant, X_OK) == 0 && ::access(kIfup, X_OK) == 0; }

// Runs argv, standard error joined to standard output; its exit status or -1.
inline int run(const std::vector<std::string> &argv, std::string &output) {
    output.clear();
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::dup2(fds[1], 2);
        ::close(fds[0]);
        ::close(fds[1]);
        std::vector<char *> a;
        for (const std::string &s : argv) a.push_back(const_cast<char *>(s.c_str()));
        a.push_back(nullptr);
        ::execv(a[0], a.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) output.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What wpa_supplicant read from a supplicant file: its debug output names every
// value it took (-K includes the keys), or the line it refused.
struct WpaRead {
    bool parsed = false;     // the whole file was read; it then looked for the interface
    std::string output;      // all it printed
    int networks = 0;        // network blocks read
    std::string ssid;        // of the first network block, as bytes
    std::string passphrase;  // its quoted pass phrase, or
    std::string rawKey;      // its raw key as 64 lower-case hex digits
    std::string proto;       // "proto: 0x..", as it printed it
};

namespace detail {

inline int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The bytes of a "NAME - hexdump_ascii(len=N):" dump: up to 16 hex bytes at
// the start of each following line.
inline std::string asciiDump(std::istringstream &lines, size_t len) {
    std::string out, line;
    while (out.size() < len && std::getline(lines, line)) {
        std::istringstream words(line);
        std::string w;
        for (size_t i = 0; i < 16 && out.size() < len && words >> w; ++i) {
            if (w.size() != 2 || hexValue(w[0]) < 0 || hexValue(w[1]) < 0) return out;
            out += static_cast<char>(hexValue(w[0]) * 16 + hexValue(w[1]));
        }
    }
    return out;
}

inline size_t dumpLength(const std::string &line) {
    const size_t at = line.find("(len=");
    return at == std::string::npos ? 0 : static_cast<size_t>(std::strtoul(line.c_str() + at + 5, nullptr, 10));
}

} // namespace detail

// Runs wpa_supplicant over the file for an interface wlan0 in a network
// namespace of its own: it parses the whole file first, then fails to find
// the interface ("Failed to add interface").
inline WpaRead readSupplicantFile(const std::string &file) {
    WpaRead r;
    run({"/usr/bin/unshare", "-n", kWpaSupplicant, "-dd", "-K", "-c", file, "-i", "wlan0", "-D", "wired"}, r.output);
    const bool failed = r.output.find("Failed to read or parse configuration") != std::string::npos;
    const bool read = r.output.find("Reading configuration file") != std::string::npos;
    const bool beyond = r.output.find("Failed to add interface") != std::string::npos;
    r.parsed = read && beyond && !failed;
    std::istringstream lines(r.output);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find("- start of a new network block") != std::string::npos) {
            ++r.networks;
            continue;
        }
        if (r.networks != 1) continue;
        if (line.rfind("ssid - hexdump_ascii(", 0) == 0)
            r.ssid = detail::asciiDump(lines, detail::dumpLength(line));
        else if (line.rfind("PSK (ASCII passphrase) - hexdump_ascii(", 0) == 0)
            r.passphrase = detail::asciiDump(lines, detail::dumpLength(line));
        else if (line.rfind("PSK - hexdump(len=32):", 0) == 0) {
            std::istringstream words(line.substr(22));
            std::string w;
            while (words >> w) r.rawKey += w;
        } else if (line.rfind("proto: ", 0) == 0)
            r.proto = line;
    }
    return r;
}

// What ifupdown did with an interfaces file for eth0.
struct IfupApplied {
    bool applied = false;    // ifup read the file and every command it printed ran
    std::string output;      // what ifup printed, then what running it printed
    std::string address;     // "ADDRESS/PREFIX brd BROADCAST" of eth0 afterwards, or empty
    std::string gateway;     // the default route's gateway, or empty when there is none
};

// `ifup --no-act` prints the commands it would run for eth0 (no hook scripts,
// its state in a temporary directory); they run, unchanged and without a
// shell, in a network namespace of their own on a veth eth0 of their own,
// which is then read back.
inline IfupApplied applyInterfacesFile(const std::string &file) {
    static const char *const script = R"SH(
set -u
file=$1
state=$(mktemp -d) || exit 90
trap 'rm -rf "$state"' EXIT
cmds=$state/commands
/usr/sbin/ifup --no-act --no-scripts --state-dir "$state" -i "$file" eth0 >"$cmds" 2>&1 ||
  { cat "$cmds"; echo "ifup: refused the file"; exit 91; }
cat "$cmds"
exec /usr/bin/unshare -n /bin/bash -c '
set -u
/usr/sbin/ip link set lo up && /usr/sbin/ip link add eth0 type veth peer name peer0 || exit 92
while IFS= read -r line; do
  [ -z "${line//[[:space:]]/}" ] && continue
  read -ra w <<<"$line"
  [ "${w[0]}" = ip ] || { echo "not an ip command: $line"; exit 93; }
  /usr/sbin/ip "${w[@]:1}" || { echo "failed: $line"; exit 94; }
done <"$1"
echo "== address"
/usr/sbin/ip -4 -o addr show dev eth0
echo "== route"
/usr/sbin/ip -4 route show default
' _ "$cmds"
)SH";
    IfupApplied r;
    const int rc = run({"/bin/bash", "-c", script, "_", file}, r.output);
    r.applied = rc == 0;
    const size_t a = r.output.find("== address\n"), b = r.output.find("== route\n");
    if (!r.applied || a == std::string::npos || b == std::string::npos) return r;
    // "2: eth0    inet 10.1.2.3/24 brd 10.1.2.255 scope global eth0 ..."
    std::istringstream addr(r.output.substr(a + 11, b - a - 11));
    std::string w;
    int inets = 0;
    while (addr >> w) {
        if (w != "inet") continue;
        ++inets;
        std::string ip, brd, bcast;
        addr >> ip >> brd >> bcast;
        r.address = ip + (brd == "brd" ? " brd " + bcast : "");
    }
    if (inets != 1) r.address = inets ? "(" + std::to_string(inets) + " addresses)" : "";
    std::istringstream route(r.output.substr(b + 9));
    std::string line;
    while (std::getline(route, line)) {
        std::istringstream words(line);
        std::string d, via, gw;
        if (words >> d >> via >> gw && d == "default" && via == "via") r.gateway = gw;
    }
    return r;
}

} // namespace vxtest::readers

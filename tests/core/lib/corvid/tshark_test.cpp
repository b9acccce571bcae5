// Checks the parser's records against an independent decoder: the fixture packets
// are written to a capture file and decoded by tshark's Art-Net dissector.
#include "artnet_fixtures.h"

#include <corvid/ArtNetParser.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Copies the four bytes of v as they lie in memory. A pcap reader learns the byte order from the
// magic number, which pcap() writes through this same function, so the magic and the later header
// fields have to share one order.
void put32(std::string& s, std::uint32_t v)
{
    s.append(reinterpret_cast<const char*>(&v), 4); // pcap headers are host order
}

// Internet checksum: adds the bytes as big-endian 16-bit words, folds the carries back in and
// inverts the result. The checksum field inside p has to be zero during the sum. An odd last byte
// would be left out; frame() passes 20 bytes.
std::uint16_t ip_checksum(const std::uint8_t* p, size_t n)
{
    std::uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += static_cast<std::uint32_t>((p[i] << 8) | p[i + 1]);
    // One fold can carry again, hence a loop: 0x1FFFF becomes 0xFFFF + 1 = 0x10000, and the second
    // round turns that into 1.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

// Ethernet + IPv4 + UDP frame from 10.66.0.2:6454 to 10.66.0.255:6454.
std::string frame(const std::string& payload)
{
    // The explicit length 14 keeps the final zero byte, at which a plain C string would end.
    // Broadcast destination, source MAC, then type 0x0800 for IPv4.
    std::string f("\xff\xff\xff\xff\xff\xff\x02\xa1\xb2\xc3\xd4\xe6\x08\x00", 14);
    // The IP length counts its own header, the UDP header and the payload: 530 payload bytes give
    // 558, stored below as 0x02 0x2E.
    const std::uint16_t ip_len = static_cast<std::uint16_t>(20 + 8 + payload.size());
    // 0x45 means version 4 with a header of five 32-bit words, thus 20 bytes without options.
    // Protocol 17 is UDP. Bytes 10 and 11 stay zero until the checksum over the whole header is
    // known.
    std::uint8_t ip[20] = {0x45, 0, static_cast<std::uint8_t>(ip_len >> 8),
                           static_cast<std::uint8_t>(ip_len & 0xFF), 0, 1, 0x40, 0, 64, 17, 0, 0,
                           10, 66, 0, 2, 10, 66, 0, 255};
    const std::uint16_t sum = ip_checksum(ip, 20);
    ip[10] = static_cast<std::uint8_t>(sum >> 8);
    ip[11] = static_cast<std::uint8_t>(sum & 0xFF);
    f.append(reinterpret_cast<const char*>(ip), 20);
    const std::uint16_t udp_len = static_cast<std::uint16_t>(8 + payload.size());
    // 0x1936 is 6454, for both ports. A zero UDP checksum means "not computed" over IPv4, so no
    // pudding of pseudo-header fields has to be summed here.
    const std::uint8_t udp[8] = {0x19, 0x36, 0x19, 0x36, static_cast<std::uint8_t>(udp_len >> 8),
                                 static_cast<std::uint8_t>(udp_len & 0xFF), 0, 0};
    f.append(reinterpret_cast<const char*>(udp), 8);
    return f + payload;
}

// Builds the capture in memory: a 24-byte file header, then for each payload a 16-byte record
// header followed by its frame. Records keep the order of payloads, on which the comparison by
// line number relies.
std::string pcap(const std::vector<std::string>& payloads)
{
    std::string s;
    put32(s, 0xa1b2c3d4);
    s += std::string("\x02\x00\x04\x00", 4);   // version 2.4 (little-endian host)
    put32(s, 0);
    put32(s, 0);
    // The snap length, the most bytes kept per packet. The frames built here are far shorter, so
    // the two lengths in a record header are equal and nothing counts as cut.
    put32(s, 65535);
    put32(s, 1);                               // Ethernet
    // A fixed start time, advanced by one second per packet, gives the same file for the same
    // payloads on every run.
    std::uint32_t t = 1700000000;
    for (const auto& p : payloads) {
        const std::string f = frame(p);
        put32(s, t++);
        put32(s, 0);
        put32(s, static_cast<std::uint32_t>(f.size()));
        put32(s, static_cast<std::uint32_t>(f.size()));
        s += f;
    }
    return s;
}

// Runs tshark without a shell and returns its standard output.
bool run_tshark(const std::vector<std::string>& args, std::string& out)
{
    int fds[2];
    if (pipe(fds) != 0)
        return false;
    const pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        // The child's standard output becomes the write end of the pipe. Both original descriptors
        // are then surplus and are closed before the new program starts.
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        // execvp wants a null-terminated array of mutable pointers. They point into the strings of
        // args, which stay alive until the process image is replaced.
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // Reached when execvp fails. _exit skips the exit handlers and stdio buffers copied from
        // the test process, and status 127 makes the parent return false.
        _exit(127);
    }
    // The parent has to give up its write end, or read() would never see end of file after the
    // child exits.
    close(fds[1]);
    char buf[4096];
    ssize_t n;
    // Draining the pipe comes before waitpid: a child with more output than the pipe holds would
    // block on writing while the parent waited for its exit.
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal counts as a failure too. Whatever it printed before is still in
    // out, so the caller can show it.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Keeps empty parts, since tshark prints an absent field as an empty column: "a\t\tb" gives three
// parts. getline drops an empty part after a final separator, so that one is added by hand and
// "a\t" gives two. An empty string gives none.
std::vector<std::string> split(const std::string& s, char sep)
{
    std::vector<std::string> parts;
    std::string cur;
    std::istringstream in(s);
    while (std::getline(in, cur, sep))
        parts.push_back(cur);
    if (!s.empty() && s.back() == sep)
        parts.push_back("");
    return parts;
}

// Two lowercase digits per byte, with sep between bytes but not at the ends; a null sep joins them
// directly. With ":" this is the form in which tshark prints a MAC address.
std::string hex(const std::uint8_t* p, size_t n, const char* sep)
{
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        if (i && sep)
            s += sep;
        std::snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

std::string num(unsigned v) { return std::to_string(v); }

} // namespace

// Both decoders get the same bytes. Each callback stores its record under tshark's field names, so
// the two results can be compared as text by key.
TEST(ArtNetParserVsTshark, FixturesDecodeAlike)
{
    if (system("command -v tshark >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "tshark is not installed";

    fixtures::PollReplyFields reply;
    reply.short_name = "Stage left";
    reply.long_name = "Stage left dimmer rack";
    reply.num_ports = 4;
    reply.oem = 0x2ad1;
    reply.esta_man = 0x7ff0;
    // The position in this list is the frame number less one, and output line i is compared with
    // payloads[i].
    const std::vector<std::string> payloads = {
        fixtures::dmx(0, 1, 2, 10),
        fixtures::dmx(0x0105, 77, 24, 200, 3),
        fixtures::dmx(0x7FFF, 255, 512, 1),
        fixtures::poll(0x06, 0x40),
        fixtures::poll_reply(reply),
        fixtures::trigger(0xFFFF, 1, 5),
    };

    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/corvid-tshark-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string file = dir + "/fixtures.pcap";
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before tshark opens it.
    std::ofstream(file, std::ios::binary) << pcap(payloads);

    const std::vector<std::string> fields = {
        "artnet.header.opcode",          "artnet.output.universe",
        "artnet.output.length",          "artnet.output.sequence",
        "artnet.output.physical",        "artnet.poll.talktome",
        "artnet.poll.diag_priority",     "artnet.poll_reply.ip_address",
        "artnet.poll_reply.port_nr",     "artnet.poll_reply.versinfo",
        "artnet.poll_reply.oem",         "artnet.poll_reply.esta_man",
        "artnet.poll_reply.short_name",  "artnet.poll_reply.long_name",
        "artnet.poll_reply.num_ports",   "artnet.poll_reply.mac",
        "artnet.trigger.oemcode",        "artnet.trigger.key",
        "artnet.trigger.subkey",         "artnet.header.protver",
    };
    // -n turns name lookups off, -d decodes UDP port 6454 as Art-Net, and occurrence=f prints the
    // first value of a repeated field, so a column holds one value.
    std::vector<std::string> args = {"tshark", "-n", "-r", file, "-d", "udp.port==6454,artnet",
                                      "-T", "fields", "-E", "separator=\t", "-E", "occurrence=f"};
    for (const auto& f : fields) {
        args.push_back("-e");
        args.push_back(f);
    }
    std::string out;
    ASSERT_TRUE(run_tshark(args, out)) << out;
    system(("rm -rf '" + dir + "'").c_str());

    const std::vector<std::string> lines = split(out, '\n');
    // At least, not exactly: the newline after the last line gives split() one more, empty part.
    ASSERT_GE(lines.size(), payloads.size()) << out;

    for (size_t i = 0; i < payloads.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i + 1) + ": " + lines[i]);
        const std::vector<std::string> col = split(lines[i], '\t');
        ASSERT_EQ(col.size(), fields.size());
        std::map<std::string, std::string> t;
        for (size_t k = 0; k < fields.size(); ++k)
            t[fields[k]] = col[k];

        // A new parser and map for each packet, so that no value from an earlier one can stand in
        // for a missing value.
        ArtNetParser parser;
        std::map<std::string, std::string> ours;
        parser.on_artdmx = [&](ArtDmx& d) {
            ours["artnet.header.opcode"] = num(d.header.OpCode);
            // The universe number is put together from two bytes: Net 1 and SubUni 5 give 0x0105,
            // which is 261.
            ours["artnet.output.universe"] = num(static_cast<unsigned>(d.Net << 8 | d.SubUni));
            ours["artnet.output.length"] = num(d.Length);
            ours["artnet.output.sequence"] = num(d.Sequence);
            ours["artnet.output.physical"] = num(d.Physical);
            ours["artnet.header.protver"] = num(static_cast<unsigned>(d.ProtVerHi << 8 | d.ProtVerLo));
        };
        parser.on_artpoll = [&](ArtPoll& p) {
            ours["artnet.header.opcode"] = num(p.header.OpCode);
            ours["artnet.poll.talktome"] = num(p.Flags);
            ours["artnet.poll.diag_priority"] = num(p.DiagPriority);
            ours["artnet.header.protver"] = num(static_cast<unsigned>(p.ProtVerHi << 8 | p.ProtVerLo));
        };
        parser.on_artpollreply = [&](ArtPollReply& r) {
            ours["artnet.header.opcode"] = num(r.header.OpCode);
            ours["artnet.poll_reply.ip_address"] = num(r.IPAddress[0]) + "." + num(r.IPAddress[1]) + "." +
                                                   num(r.IPAddress[2]) + "." + num(r.IPAddress[3]);
            ours["artnet.poll_reply.port_nr"] = num(r.Port);
            ours["artnet.poll_reply.versinfo"] = num(r.VersInfo);
            ours["artnet.poll_reply.oem"] = num(r.Oem);
            ours["artnet.poll_reply.esta_man"] = num(r.EstaMan);
            ours["artnet.poll_reply.short_name"] = r.ShortName;
            ours["artnet.poll_reply.long_name"] = r.LongName;
            ours["artnet.poll_reply.num_ports"] = num(r.NumPorts);
            ours["artnet.poll_reply.mac"] = hex(r.MAC, 6, ":");
        };
        parser.on_trigger = [&](ArtTrigger& tr) {
            ours["artnet.header.opcode"] = num(tr.header.OpCode);
            ours["artnet.trigger.oemcode"] = num(tr.OemCode);
            ours["artnet.trigger.key"] = num(tr.Key);
            ours["artnet.trigger.subkey"] = num(tr.SubKey);
            ours["artnet.header.protver"] = num(tr.ProtVer);
        };
        std::istringstream in(payloads[i]);
        std::error_code ec;
        parser.parse(in, ec);
        ASSERT_FALSE(ec) << ec.message();
        // Without this check a packet for which no callback ran would pass, as the loop below
        // would compare nothing.
        ASSERT_FALSE(ours.empty());

        // Walks our fields rather than tshark's columns, so columns that belong to other packet
        // types are not compared.
        for (const auto& [field, value] : ours) {
            // A key missing from the field list reads as an empty text here. The conversion below
            // turns 0x2ad1 into 10961, the decimal form that num() produces.
            std::string theirs = t[field];
            // tshark prints some numbers in hexadecimal.
            if (theirs.rfind("0x", 0) == 0)
                theirs = std::to_string(std::stoul(theirs, nullptr, 16));
            EXPECT_EQ(value, theirs) << field;
        }
    }
}

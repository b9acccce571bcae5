#pragma once

// Art-Net packet records: packed byte images of the packets as they lie on the wire.
// Multi-byte fields keep wire order, except those marked "host order", which the
// parser converts after reading.

#include <cstdint>

enum ArtOpCode : std::uint16_t {
    OpOemVfpsNs = 0x00FE,
    OpOemVfps = 0x00FF,
    OpPoll = 0x2000,
    OpPollReply = 0x2100,
    OpDmx = 0x5000,
    OpTrigger = 0x9900,
};

#pragma pack(push, 1)

struct ArtHeader
{
    std::uint8_t ID[8];     // "Art-Net" and one NUL
    std::uint16_t OpCode;   // little-endian, as Art-Net sends it
};

struct ArtPoll
{
    ArtHeader header;
    std::uint8_t ProtVerHi;
    std::uint8_t ProtVerLo;
    std::uint8_t Flags;
    std::uint8_t DiagPriority;
};

struct ArtPollReply
{
    ArtHeader header;
    std::uint8_t IPAddress[4];   // most significant byte first
    std::uint16_t Port;          // little-endian, as on the wire
    std::uint16_t VersInfo;      // host order
    std::uint8_t NetSwitch;
    std::uint8_t SubSwitch;
    std::uint16_t Oem;           // host order
    std::uint8_t UbeaVersion;
    std::uint8_t Status1;
    std::uint16_t EstaMan;       // little-endian, as on the wire
    char ShortName[18];
    char LongName[64];
    char NodeReport[64];
    std::uint16_t NumPorts;      // host order
    std::uint8_t PortTypes[4];
    std::uint8_t GoodInput[4];
    std::uint8_t GoodOutput[4];
    std::uint8_t SwIn[4];
    std::uint8_t SwOut[4];
    std::uint8_t SwVideo;
    std::uint8_t SwMacro;
    std::uint8_t SwRemote;
    std::uint8_t Spare[3];
    std::uint8_t Style;
    std::uint8_t MAC[6];         // most significant byte first
    std::uint8_t BindIp[4];
    std::uint8_t BindIndex;
    std::uint8_t Status2;
    std::uint8_t Filler[26];
};

struct ArtDmx
{
    ArtHeader header;
    std::uint8_t ProtVerHi;
    std::uint8_t ProtVerLo;
    std::uint8_t Sequence;
    std::uint8_t Physical;
    std::uint8_t SubUni;         // low 8 bits of the port-address
    std::uint8_t Net;            // high 7 bits of the port-address
    std::uint16_t Length;        // host order after parsing; at most 512
    std::uint8_t Data[512];
};

struct ArtTrigger
{
    ArtHeader header;
    std::uint16_t ProtVer;       // host order
    std::uint8_t Filler1;
    std::uint8_t Filler2;
    std::uint16_t OemCode;       // host order
    std::uint8_t Key;
    std::uint8_t SubKey;
    std::uint8_t Data[512];
};

// Timing records between the packets of a cue file.
struct ArtOemVfps
{
    ArtHeader header;
    std::uint32_t delay;         // milliseconds, little-endian
};

struct ArtOemVfpsNs
{
    ArtHeader header;
    std::uint64_t delay;         // nanoseconds, little-endian
};

#pragma pack(pop)

// The universe of an ArtDmx, counted from 0: its 15-bit port-address, SubUni below the
// low 7 bits of Net (bit 7 of Net is no part of it).
inline int dmx_universe(const ArtDmx& dmx)
{
    return (dmx.Net & 0x7F) << 8 | dmx.SubUni;
}

static_assert(sizeof(ArtHeader) == 10, "ArtHeader size");
static_assert(sizeof(ArtPoll) == 14, "ArtPoll size");
static_assert(sizeof(ArtPollReply) == 239, "ArtPollReply size");
static_assert(sizeof(ArtDmx) == 530, "ArtDmx size");
static_assert(sizeof(ArtTrigger) == 530, "ArtTrigger size");
static_assert(sizeof(ArtOemVfps) == 14, "ArtOemVfps size");
static_assert(sizeof(ArtOemVfpsNs) == 18, "ArtOemVfpsNs size");

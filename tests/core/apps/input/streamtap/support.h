#pragma once
// Helpers for the recorder's tests inside the device sandbox: peer sockets in the
// peer network namespace, device-side sockets, Art-Net packet builders and waits.

#include <QCoreApplication>
#include <QString>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <sys/types.h>

namespace st {

using Bytes = std::vector<std::uint8_t>;

// The application object every test needs for queued signals; created once.
QCoreApplication& app();

// Writes the device's brand file used by every test of the process (before the first
// device identity read).
void write_brand_file();
// The brand values write_brand_file writes.
extern const char* const brand_short_name; // 20 characters: cut to 17 in replies
extern const char* const brand_long_name;
constexpr std::uint16_t brand_oem = 0x04D2;
constexpr std::uint16_t brand_esta = 0x7FF0;

// A UDP socket bound to address:port in the sandbox's peer namespace (10.66.0.2).
int peer_socket(int port, const char* address = "0.0.0.0");
// A UDP socket in the device namespace bound to address:port (port 0: any).
int device_socket(const char* address, int port = 0);

void send_to(int fd, const Bytes& data, const char* ip, int port);
// Receives one datagram within timeout; false on time-out.
bool receive(int fd, Bytes& out, int timeout_ms, std::string* from_ip = nullptr,
             int* from_port = nullptr);
// Drops everything waiting on the socket.
void drain(int fd);
// Waits until the recorder at ip:6454 has handled every datagram sent to it from fd
// before the call: it reads its socket in order and answers an ArtPoll sent after
// them. A poll goes out again every second (one may be lost in a flood). Drops what
// else waits on fd; false when no answer came within the time.
bool synced_with_recorder(int fd, const char* ip, int timeout_ms = 30000);

// Polls cond (processing Qt events) until true or the deadline passes.
bool wait_for(const std::function<bool()>& cond, int timeout_ms = 10000);
// Processes Qt events for a short while.
void pump(int ms);

Bytes art_dmx(int universe, const Bytes& values, std::uint8_t sequence = 0);
Bytes art_poll();
Bytes art_trigger(int key, int subkey, std::uint16_t oem = 0xFFFF);
struct ReplyFields
{
    std::string short_name = "Node";
    std::string long_name = "Test node";
    std::uint8_t ip[4] = {10, 0, 0, 9};
    std::uint16_t port = 6454;
    std::uint8_t net = 0, sub = 0;
    std::uint16_t num_ports = 1;
    std::uint8_t port_types[4] = {0x80, 0, 0, 0};
    std::uint8_t swout[4] = {0, 0, 0, 0};
    std::uint16_t oem = 0x0001;
    std::uint16_t esta = 0x1234;
};
Bytes art_poll_reply(const ReplyFields& fields);

std::uint64_t le64(const std::uint8_t* p);
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
// Runs a command, returns its exit status; its standard output goes to *out when given.
int run(const std::string& command, std::string* out = nullptr);

// The card as the recorder's sync calls see it: every call with what it synced, in
// order; calls wait while the card is closed, and from call number `hold_from` on
// (counted from 0); opening it lets every call go.
struct SyncCard
{
    struct Sync
    {
        std::string path; // the descriptor's, at the call
        ino_t inode;
        bool directory;
        off_t size; // at the call
    };
    std::mutex mutex;
    std::condition_variable cond;
    bool open = true;
    int hold_from = INT_MAX;
    int calls = 0;
    int held = 0;
    std::vector<Sync> passed;

    // The sync call: answers 0 after ::fsync when `real`, else without it.
    int call(int fd, bool real = false);
    void set_open(bool value);
    // Waits until a call is held.
    bool wait_held(int ms);
    // Waits until a call that `seen` accepts has passed.
    bool wait_passed(const std::function<bool(const Sync&)>& seen, int ms);
    std::vector<Sync> snapshot();
};

} // namespace st

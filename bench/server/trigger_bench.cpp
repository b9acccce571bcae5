// Trigger latency inside the device sandbox, from a trigger's arrival to the
// moment the dispatcher runs its trigger task (where playback is called):
//   artnet   an ArtTrigger datagram sent from the peer namespace, through the
//            real recorder service and the bus
//   midi     a note-on written to /dev/midi, through the real input service
//   baseline the same trigger signal emitted on the bus by a connection of this
//            process that owns the recorder's name (the bus hop alone)
// Prints p50, p99 and max per path over N triggers (default 50).
//   trigger_bench [N]

#include "bus/dbus_client.h"
#include "capture/event_trigger.h"
#include "support.h"
#include "util/app.h"

#include <dbus/dbus.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace vx;
using Clock = std::chrono::steady_clock;

namespace {

struct Arrivals {
    std::mutex m;
    std::condition_variable cv;
    int key = -1, subkey = -1;
    Clock::time_point at;
    void hit(int k, int s) {
        std::lock_guard<std::mutex> g(m);
        key = k;
        subkey = s;
        at = Clock::now();
        cv.notify_all();
    }
    // Waits up to 2 s for (k, s); the time it arrived.
    bool wait(int k, int s, Clock::time_point &when) {
        std::unique_lock<std::mutex> g(m);
        bool ok = cv.wait_for(g, std::chrono::seconds(2), [&] { return key == k && subkey == s; });
        when = at;
        key = subkey = -1;
        return ok;
    }
};

void report(const char *name, std::vector<double> us, int lost) {
    if (us.empty()) {
        std::printf("%-9s no trigger arrived (%d lost)\n", name, lost);
        return;
    }
    std::sort(us.begin(), us.end());
    auto pct = [&](double p) { return us[std::min(us.size() - 1, static_cast<std::size_t>(p * (us.size() - 1) + 0.5))]; };
    std::printf("%-9s n=%zu lost=%d  p50 %8.1f us  p99 %8.1f us  max %8.1f us\n", name, us.size(), lost, pct(0.5),
                pct(0.99), us.back());
}

} // namespace

int main(int argc, char **argv) {
    const int n = argc > 1 ? std::max(1, std::min(1000, std::atoi(argv[1]))) : 50;
    Error err;
    auto conn = bus::Connection::session(err);
    if (!conn) {
        std::fprintf(stderr, "no session bus: %s\n", err.message().c_str());
        return 1;
    }
    app::setBus(conn.get());
    Arrivals arrivals;
    EventTrigger trigger;
    trigger.SetTaskRunner([](const std::function<Error()> &t) { return t(); });
    auto task = [&](int32_t k, int32_t s) {
        arrivals.hit(k, s);
        return Error();
    };
    trigger.OnArtnet(task, "artnet");
    trigger.OnMidi(task, "midi");
    trigger.OnGpio(task, "gpio");
    if (Error e = trigger.Run()) {
        std::fprintf(stderr, "dispatcher: %s\n", e.message().c_str());
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // Art-Net from the peer. Subkeys differ from one trigger to the next, so none
    // counts as a held trigger.
    int peer = st::peer_socket(0);
    std::vector<double> artnet;
    int lost = 0;
    for (int i = 0; i < n; ++i) {
        const int subkey = 1 + i % 200;
        const Clock::time_point sent = Clock::now();
        st::send_to(peer, st::art_trigger(1, subkey), "10.66.0.1", 6454);
        Clock::time_point got;
        if (arrivals.wait(1, subkey, got))
            artnet.push_back(std::chrono::duration<double, std::micro>(got - sent).count());
        else
            ++lost;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    report("artnet", artnet, lost);
    ::close(peer);

    // MIDI notes.
    int midi = ::open("/dev/midi", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    std::vector<double> notes;
    lost = 0;
    for (int i = 0; midi >= 0 && i < n; ++i) {
        const unsigned char note = static_cast<unsigned char>(i % 128);
        const unsigned char msg[] = {0x90, note, 100};
        const Clock::time_point sent = Clock::now();
        if (::write(midi, msg, sizeof msg) != static_cast<ssize_t>(sizeof msg)) break;
        Clock::time_point got;
        if (arrivals.wait(3, note, got))
            notes.push_back(std::chrono::duration<double, std::micro>(got - sent).count());
        else
            ++lost;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    report("midi", notes, lost);
    if (midi >= 0) ::close(midi);

    // Baseline: the bus hop alone, from a connection that owns the recorder's name.
    trigger.SetOwnerCheck([](const std::string &, const std::string &) { return true; });
    DBusError derr;
    dbus_error_init(&derr);
    DBusConnection *raw = dbus_bus_get_private(DBUS_BUS_SESSION, &derr);
    std::vector<double> base;
    lost = 0;
    for (int i = 0; raw && i < n; ++i) {
        const int subkey = 1 + i % 200;
        DBusMessage *m = dbus_message_new_signal("/", "com.vomiraserver.Streamtap.Dump", "OnArtnetTrigger");
        dbus_int32_t k = 2, s = subkey;
        dbus_message_append_args(m, DBUS_TYPE_INT32, &k, DBUS_TYPE_INT32, &s, DBUS_TYPE_INVALID);
        // The broad rule of another consumer brings this sender's signal in.
        if (i == 0) conn->addMatch("type='signal',interface='com.vomiraserver.Streamtap.Dump'");
        const Clock::time_point sent = Clock::now();
        dbus_connection_send(raw, m, nullptr);
        dbus_connection_flush(raw);
        dbus_message_unref(m);
        Clock::time_point got;
        if (arrivals.wait(2, subkey, got))
            base.push_back(std::chrono::duration<double, std::micro>(got - sent).count());
        else
            ++lost;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    report("baseline", base, lost);
    if (raw) {
        dbus_connection_close(raw);
        dbus_connection_unref(raw);
    }
    return 0;
}

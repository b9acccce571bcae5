#include "Dump.h"

#include <corvid/ArtNetWire.h>
#include <corvid/byte_order.h>
#include <corvid/cue_takes.h>
#include <corvid/delay.h>
#include <corvid/device_info.h>
#include <corvid/json_text.h>
#include <corvid/logger.h>
#include <corvid/paths.h>
#include <corvid/regular_file.h>

#include <QByteArray>
#include <QtDBus/QDBusMetaType>
#include <QtDBus/QDBusServiceWatcher>

#include <uuid.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <streambuf>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// ---------------------------------------------------------------------------------
// Reply texts

namespace dump_format {

QString latest_grab_text(const QString& filename, bool empty, int uniceil,
                         const std::vector<int>& universes)
{
    QString list;
    for (std::size_t i = 0; i < universes.size(); ++i) {
        if (i)
            list += QLatin1String(", ");
        list += QString::number(universes[i]);
    }
    return QLatin1String("{\"filename\": \"") + corvid::json_escape(filename) +
           QLatin1String("\", \"empty\": ") + QLatin1String(empty ? "true" : "false") +
           QLatin1String(", \"uniceil\": ") + QString::number(uniceil) +
           QLatin1String(", \"universes\": [") + list + QLatin1String("]}");
}

QString detected_nodes_text(const RecorderNodeList& nodes)
{
    QString text = QLatin1String("{ \"nodes\":[");
    bool first = true;
    for (const RecorderNode& n : nodes) {
        if (!first)
            text += QLatin1Char(',');
        first = false;
        text += QLatin1String("{ \"short_name\": \"") + corvid::json_escape(n.short_name) +
                QLatin1String("\", \"long_name\": \"") + corvid::json_escape(n.long_name) +
                QLatin1String("\", \"universe\": ") + QString::number(n.universe) +
                QLatin1String(", \"ip\": \"") + corvid::json_escape(n.ip) +
                QLatin1String("\", \"port\": ") + QString::number(n.port) +
                QLatin1String(" }");
    }
    text += QLatin1String("]}");
    return text;
}

} // namespace dump_format

// ---------------------------------------------------------------------------------
// Dump: construction, destruction

namespace {

// Read-only stream buffer over one datagram in place: the parser only reads from it
// (no putback writes), so the datagram needs no per-packet copy.
class PacketStream : public std::streambuf
{
public:
    PacketStream(const char* data, std::size_t size)
    {
        char* begin = const_cast<char*>(data);
        setg(begin, begin, begin + size);
    }
};

// File names keep their UTF-8 bytes on the way to the file system.
QByteArray path_bytes(const QString& path)
{
    return path.toUtf8();
}

} // namespace

Dump::Dump(int port, int configured_reply_count, FileSyncer::Options durability,
           CueWriter::Options storage)
    : syncer(new FileSyncer(std::move(durability)))
{
    writer.reset(new CueWriter(
        std::move(storage), *syncer, [this](std::uint64_t id) { recording_failed(id); },
        [this](const CueWriter::Outcome& o) { publish_latest(o); }));
    static bool types_registered = false;
    if (!types_registered) {
        types_registered = true;
        qRegisterMetaType<RecorderNode>("RecorderNode");
        qRegisterMetaType<RecorderNodeList>("RecorderNodeList");
        qDBusRegisterMetaType<RecorderNode>();
        qDBusRegisterMetaType<RecorderNodeList>();
    }

    // Every message leaves the main thread through this signal, in order.
    connect(this, &Dump::OnArtnetNodesUpdated, this, [this](const QString& message) {
        if (!announcing)
            corvid::update_artnet_node_map(message, announced_nodes);
    });
    connect(&trigger_relay, &OnArtnetTriggerObject::OnArtnetTrigger, this,
            &Dump::OnArtnetTrigger, Qt::AutoConnection);

    corvid::device::initialize();
    device_mac = corvid::device::mac_address();
    take_network(corvid::device::ip_address(), corvid::device::broadcast_ip());

    parser.on_artpoll = [this](ArtPoll& p) { process_art_poll(p); };
    parser.on_artpollreply = [this](ArtPollReply& r) { process_art_poll_reply(r); };
    parser.on_artdmx = [this](ArtDmx& d) { process_artnet_trigger_dmx(d); };
    parser.on_trigger = [this](ArtTrigger& t) { process_artnet_trigger(t); };
    parser.on_unknown = [this](ArtHeader&) {
        CORVID_LOG(6, "[Dump::ArtNetParser::on_unknown] Failed to parse unknown packet (%d)",
                   parser.packet_count);
    };
    parser.on_error = [this](const std::error_code& ec) {
        if (may_log(parse_error_log, static_cast<std::int64_t>(receive_time)))
            CORVID_LOG(-2, "[Dump::ArtNetParser::on_error] Failed to parse packet (%d, ec:%d)",
                       parser.packet_count, ec.value());
    };

    reply_count = configured_reply_count;

    // Made here, bound by the listener: a datagram handed to receive() may be
    // answered from the first moment.
    socket.reset(new corvid::net::UdpSocket);
    listener_thread = std::thread(&Dump::listen_incoming_data, this, port);
}

Dump::~Dump()
{
    running = false;
    {
        std::lock_guard<std::mutex> g(stop_mutex);
    }
    stop_cond.notify_all();
    {
        std::lock_guard<std::mutex> g(poll_mutex);
    }
    poll_cond.notify_all();
    if (listener_thread.joinable())
        listener_thread.join();
    if (poll_thread.joinable())
        poll_thread.join();
    // A recording still open keeps what it holds; it is not published.
    {
        // The cue writer's thread may look at the state meanwhile.
        std::lock_guard<corvid::WriterLock> guard(lock.writer());
        if (state != 0) {
            writer->end(recording, false);
            state = 0;
        }
    }
    // Waits until everything handed over is written and on the disk.
    writer.reset();
    syncer.reset();
}

void Dump::repair_takes()
{
    using corvid::takes::Repair;
    for (const corvid::takes::Outcome& o : syncer->repair_marked_take()) {
        switch (o.result) {
        case Repair::Cut:
            CORVID_LOG(-1, "[Dump::repair_takes] Take %s left unfinished, cut back to its last "
                           "whole record (%llu of %llu bytes kept)",
                       o.path.c_str(), static_cast<unsigned long long>(o.kept),
                       static_cast<unsigned long long>(o.size));
            break;
        case Repair::Whole:
            CORVID_LOG(3, "[Dump::repair_takes] Take %s left unfinished is whole (%llu bytes)",
                       o.path.c_str(), static_cast<unsigned long long>(o.size));
            break;
        case Repair::Busy:
            CORVID_LOG(3, "[Dump::repair_takes] Take %s is being recorded, left as it is",
                       o.path.c_str());
            break;
        case Repair::Missing:
            break;
        case Repair::Refused:
            CORVID_LOG(-1, "[Dump::repair_takes] The marker names %s, which is no take: dropped, nothing "
                           "touched",
                       o.path.c_str());
            break;
        case Repair::Failed:
            CORVID_LOG(-2, "[Dump::repair_takes] Failed to repair take %s due to %s. errno %d",
                       o.path.c_str(), std::strerror(o.error), o.error);
            break;
        }
    }
}

void Dump::take_network(const std::string& ip, const std::string& broadcast)
{
    device_ip = ip;
    device_broadcast = broadcast;
    device_address = corvid::wire::address_text(device_ip);
    own_address = 0;
    corvid::net::is_dotted_ipv4(device_address, &own_address);
    reply_template = corvid::wire::art_poll_reply(
        device_ip, device_mac, corvid::device::oem_id(), corvid::device::manufacturer_id(),
        corvid::device::short_name(), corvid::device::long_name());
}

namespace {

// How often eth0's addresses are read again: a change is taken up well within 10 s.
constexpr std::int64_t network_check_ns = 2000000000;

} // namespace

void Dump::follow_network(std::int64_t now_ns)
{
    if (now_ns - network_checked < network_check_ns)
        return;
    network_checked = now_ns;
    if (!corvid::device::refresh_network())
        return;
    take_network(corvid::device::ip_address(), corvid::device::broadcast_ip());
    CORVID_LOG(3, "[Dump::listen_incoming_data] This device IP is now: %s (broadcast %s)",
               device_address.c_str(), device_broadcast.c_str());
}

bool Dump::idle_sleep(int ms)
{
    std::unique_lock<std::mutex> lk(stop_mutex);
    return !stop_cond.wait_for(lk, std::chrono::milliseconds(ms), [this] { return !running; });
}

// ---------------------------------------------------------------------------------
// Listener

void Dump::hand_off_poll()
{
    if (poll_sent)
        return;
    {
        std::lock_guard<std::mutex> g(poll_mutex);
        poll_sent = true;
    }
    poll_cond.notify_all();

    // The poll always goes to the device's broadcast address (fixed at construction).
    const char* ip = device_broadcast.c_str();
    const int port = 6454;
    if (ip[0] == 0 || std::strcmp(ip, "127.0.0.1") == 0)
        return;
    const std::vector<std::uint8_t> packet = corvid::wire::art_poll();
    if (socket->writeDatagram(reinterpret_cast<const char*>(packet.data()),
                              static_cast<unsigned>(packet.size()), corvid::net::HostAddress(ip),
                              port) < 0) {
        const int err = errno;
        if (send_failures.may_log(ip, port, err, corvid::Clock::now().time_since_epoch().count()))
            CORVID_LOG(-2, "Failed to send artpoll datagram (ip:%s, port:%d) due to %s. errno %d", ip,
                       port, std::strerror(err), err);
    }
}

bool Dump::wait_readable()
{
    // A socket that could not be created answers at once; wait out the period instead
    // of spinning.
    if (!socket->initialize()) {
        idle_sleep(1000);
        return false;
    }
    return socket->waitForReadyRead(1000);
}

namespace {

// Any Art-Net packet fits; a datagram of this size or more has no readable size.
constexpr unsigned receive_buffer_size = 8192;
// Datagrams read (and frames forwarded) per system call at the most.
constexpr std::size_t receive_batch = 32;
// A quarter second of 40,000 ArtDmx datagrams per second, at the kernel's cost per
// queued datagram.
constexpr int receive_queue_bytes = 10000 * 2304;
// Unreachable unicast destinations (nodes switched off) whose ARP queues the send
// queue holds beside the output to live nodes.
constexpr int unreachable_destinations = 32;
// Room for the output to live nodes, and the queue a neighbour waiting for ARP keeps
// when the system does not say.
constexpr int live_send_bytes = 1 << 20;
constexpr int default_neighbour_queue_bytes = 212992;

// Datagrams to a neighbour that waits for ARP (a node switched off) are charged to the
// sending socket until ARP gives up, up to this many bytes per neighbour. The send
// queue holds that for every unreachable destination and the live output beside it,
// so output to reachable nodes never waits behind unreachable ones.
int send_queue_bytes()
{
    int per_neighbour = default_neighbour_queue_bytes;
    for (const char* path : {"/proc/sys/net/ipv4/neigh/eth0/unres_qlen_bytes",
                             "/proc/sys/net/ipv4/neigh/default/unres_qlen_bytes"}) {
        std::string text;
        corvid::read_line(path, text);
        if (!text.empty() && std::atoi(text.c_str()) > 0) {
            per_neighbour = std::atoi(text.c_str());
            break;
        }
    }
    const long long total = static_cast<long long>(per_neighbour) * unreachable_destinations + live_send_bytes;
    return static_cast<int>(std::min<long long>(total, 1 << 30));
}
constexpr std::uint32_t loopback_address = 0x7F000001;

void set_address_text(std::string& out, std::uint32_t address)
{
    in_addr a;
    a.s_addr = htonl(address);
    char text[INET_ADDRSTRLEN] = "0.0.0.0";
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    out.assign(text);
}

} // namespace

void Dump::listen_incoming_data(int port)
{
    CORVID_LOG(3, "[Dump::listen_incoming_data] Starting");
    if (!socket->bind(corvid::net::HostAddress("0.0.0.0"), port))
        CORVID_LOG(-2, "Failed to bind grabber socket");
    CORVID_LOG(3, "[Dump::listen_incoming_data] This device IP is: %s", device_address.c_str());
    CORVID_LOG(3, "[Dump::listen_incoming_data] Receive buffer is %d bytes",
               socket->setReceiveBufferSize(receive_queue_bytes));
    // The kernel counts the send queue at twice the size asked for.
    const int wanted = send_queue_bytes();
    const int obtained = socket->setSendBufferSize(wanted / 2);
    if (obtained < wanted)
        CORVID_LOG(-1, "[Dump::listen_incoming_data] Send buffer is %d bytes of %d wanted: output to "
                   "live nodes may be lost while nodes are unreachable", obtained, wanted);
    else
        CORVID_LOG(3, "[Dump::listen_incoming_data] Send buffer is %d bytes", obtained);

    // The queued datagrams are read in one call, without peeking first: the queue
    // never waits on a size query. The lock is held as reader while a received datagram
    // is handled, so a bus method runs between two datagrams; a ProxyFrame touches
    // nothing it guards and is sent on with the others of its batch, without waiting
    // for a writer.
    using Datagram = corvid::net::UdpSocket::Datagram;
    std::vector<char> buffers(receive_batch * receive_buffer_size);
    std::vector<Datagram> received(receive_batch);
    std::vector<Datagram> outgoing(receive_batch);
    for (std::size_t i = 0; i < receive_batch; ++i) {
        received[i].data = buffers.data() + i * receive_buffer_size;
        received[i].size = receive_buffer_size;
    }
    while (running) {
        follow_network(corvid::Clock::now().time_since_epoch().count());
        hand_off_poll();
        const int count = socket->receiveDatagrams(received.data(), receive_batch);
        if (count < 0) {
            const int err = errno;
            if (err != EAGAIN && err != EWOULDBLOCK && err != EBADF)
                CORVID_LOG(-2, "Failed to read pending datagram");
            wait_readable();
            report_all_left_out(corvid::Clock::now().time_since_epoch().count());
            continue;
        }
        // The player's frames first, in one call: their latency is the show's timing.
        int forwards = 0;
        for (int i = 0; i < count; ++i) {
            Datagram& d = received[static_cast<std::size_t>(i)];
            if (d.ip == loopback_address && d.length < receive_buffer_size &&
                proxy_destination(d.data, d.length, outgoing[static_cast<std::size_t>(forwards)]))
                ++forwards;
        }
        send_forwards(outgoing.data(), forwards);
        // A bus method waiting for the lock runs between two datagrams; what the batch
        // recorded is handed to the cue writer before the lock is let go.
        std::lock_guard<corvid::ReaderLock> guard(lock.reader());
        for (int i = 0; i < count; ++i) {
            const Datagram& d = received[static_cast<std::size_t>(i)];
            // Taken before a writer may go first: it must not shift the recorded timing.
            take_received(d.data, d.length, d.ip, d.port, corvid::Clock::now().time_since_epoch().count());
        }
        if (handed_over) {
            handed_over = false;
            writer->wake();
        }
    }
    socket.reset();
    CORVID_LOG(3, "[Dump::listen_incoming_data] Finished");
}

void Dump::take_received(const char* data, std::size_t size, std::uint32_t sender, int port,
                         std::int64_t now)
{
    if (size >= receive_buffer_size) {
        // Already off the queue: nothing blocks the datagrams behind it.
        if (may_log(size_log, now))
            CORVID_LOG(-2, "Failed to read pending datagram size");
        return;
    }
    if (sender == loopback_address || sender == own_address)
        return;
    lock.resolve_pending_write();
    receive_time = static_cast<std::uint64_t>(now);
    set_address_text(sender_ip, sender);
    sender_port = port;
    process_datagram(data, size);
    if (state == 4)
        finalize_grabbing();
}

void Dump::receive(const char* data, std::size_t size, std::uint32_t sender, int port,
                   std::int64_t now_ns)
{
    std::lock_guard<corvid::ReaderLock> guard(lock.reader());
    take_received(data, size, sender, port, now_ns);
    if (handed_over) {
        handed_over = false;
        writer->wake();
    }
}

bool Dump::proxy_destination(char* data, std::size_t size,
                             corvid::net::UdpSocket::Datagram& out)
{
    if (size < 25)
        return false;
    if (corvid::load_le32(data) != corvid::device::manufacturer_id())
        return false;
    data[19] = 0;
    const char* ip = data + 4;
    if (ip[0] == 0)
        return false;
    const std::uint32_t port = corvid::load_le32(data + 20);
    if (std::strcmp(ip, "127.0.0.1") == 0 || port < 1024 || port > 65535)
        return false;
    if (!corvid::net::is_dotted_ipv4(ip, &out.ip)) {
        // Not an address: fails as its send would.
        log_forward_failure(ip, static_cast<int>(port), EINVAL);
        return false;
    }
    out.data = data + 24;
    out.size = static_cast<unsigned>(size - 24);
    out.port = static_cast<int>(port);
    return true;
}

void Dump::send_forwards(const corvid::net::UdpSocket::Datagram* frames, int count)
{
    int done = 0;
    while (done < count) {
        done += socket->sendDatagrams(frames + done, count - done);
        if (done < count) {
            // The destination text still stands in the frame, 20 bytes before the payload.
            log_forward_failure(frames[done].data - 20, frames[done].port, errno);
            ++done;
        }
    }
}

void Dump::log_forward_failure(const char* ip, int port, int err)
{
    if (send_failures.may_log(ip, port, err, corvid::Clock::now().time_since_epoch().count()))
        CORVID_LOG(-2, "Failed to send datagram (ip:%s, port:%d) due to %s. errno %d", ip, port,
                   std::strerror(err), err);
}

bool Dump::may_log(LimitedLine& line, std::int64_t now_ns)
{
    int left_out = 0;
    const bool allowed = line.limit.allow(now_ns, &left_out);
    report_left_out(line, left_out);
    return allowed;
}

void Dump::report_left_out(const LimitedLine& line, int left_out)
{
    if (left_out > 0)
        CORVID_LOG(line.level, "[%s] %d more %s, not logged", line.where, left_out, line.what);
}

void Dump::report_all_left_out(std::int64_t now_ns)
{
    for (LimitedLine* line : {&parse_log, &parse_error_log, &size_log, &trigger_drop_log})
        report_left_out(*line, line->limit.take_left_out(now_ns));
    send_failures.report_left_out(now_ns);
}

bool Dump::parse_datagram(const char* data, std::size_t size)
{
    PacketStream buf(data, size);
    std::istream in(&buf);
    std::error_code ec;
    parser.parse(in, ec);
    return ec.value() == 0;
}

// ---------------------------------------------------------------------------------
// Recording

bool Dump::ctrl_record_enabled() const
{
    return ctrl_universe != -1 && ctrl_record_channel != -1 && ctrl_threshold != -1;
}

void Dump::recording_failed(std::uint64_t id)
{
    // Ends the recording as a stop would, unless it has ended already.
    std::lock_guard<corvid::WriterLock> guard(lock.writer());
    if (state != 0 && recording == id)
        finalize_grabbing();
}

void Dump::publish_latest(const CueWriter::Outcome& outcome)
{
    std::lock_guard<std::mutex> g(latest_mutex);
    latest_filename = QString::fromUtf8(outcome.name.data(), static_cast<int>(outcome.name.size()));
    latest_empty = outcome.empty;
    latest_uniceil = outcome.uniceil;
    latest_universes = outcome.universes;
}

void Dump::process_datagram(const char* data, std::size_t size)
{
    // A datagram that fails to parse must not leave its mark for the next one.
    mark = false;
    universe = -1;
    poll_answered = false;
    if (!parse_datagram(data, size)) {
        // Rate-limited: a peer sending garbage must not flood the log, whose writes
        // can block the listener.
        if (may_log(parse_log, static_cast<std::int64_t>(receive_time))) {
            const QByteArray b64 = QByteArray(data, static_cast<int>(size)).toBase64();
            CORVID_LOG(3, "[Dump::process_datagram] Failed to parse datagram (data:%s)",
                       b64.constData());
        }
        return;
    }
    if (!mark)
        return;
    mark = false;
    if (state == 0)
        return;
    if (state == 2) {
        CORVID_LOG(3, "[Dump::process_datagram] Grabbing started");
        state = 3;
    }
    std::uint8_t record[18];
    const std::uint8_t* timing = nullptr;
    if (count > 0) {
        corvid::wire::timing_record(
            static_cast<std::uint64_t>(static_cast<std::int64_t>(receive_time) -
                                       static_cast<std::int64_t>(last_recorded_time)),
            record);
        timing = record;
    }
    // Written on the cue writer's thread once the listener's batch is handled.
    if (!writer->add(recording, timing, data, size, universe)) {
        // The card is slower than the stream: the recording ends here rather than lose
        // datagrams from its middle.
        CORVID_LOG(-2,
                   "[Dump::process_datagram] Recording into %s ended: the card is slower than "
                   "the stream (%zu bytes wait to be written)",
                   path_bytes(file_name).constData(), writer->queue_bound());
        finalize_grabbing();
        return;
    }
    handed_over = true;
    ++count;
    last_recorded_time = receive_time;
    universe = -1;
}

void Dump::trigger_dmx_grab(ArtDmx& packet)
{
    universe = dmx_universe(packet);
    const bool on_ctrl = ctrl_universe != -1 && universe == ctrl_universe - 1;
    const bool has_record_slot = ctrl_record_channel > 0 && packet.Length >= ctrl_record_channel;
    if (state == 1) {
        if (ctrl_record_enabled() && on_ctrl && has_record_slot &&
            packet.Data[ctrl_record_channel - 1] >= ctrl_threshold) {
            mark = false;
            state = 2;
        }
        return;
    }
    mark = true;
    if (ctrl_record_enabled() && on_ctrl && has_record_slot &&
        packet.Data[ctrl_record_channel - 1] < ctrl_threshold) {
        mark = false;
        state = 4;
    }
}

void Dump::finalize_grabbing()
{
    CORVID_LOG(3, "[Dump::finalize_grabbing] Grabbing finalized");
    // The cue writer closes the file after the records handed over before and has it
    // synced on the syncer's thread, which then publishes what reached it: neither this
    // lock's holder nor the listener waits for the card. What reports the end (stop,
    // get_status, latest_grab) waits for it outside the lock.
    writer->end(recording, true);
    state = 0;
    count = 0;
    universe = -1;
}

void Dump::grab(const QString& filename)
{
    // A recording that has ended is closed first: its file may be the one named. The
    // wait is outside the lock, so the listener goes on meanwhile.
    std::unique_lock<corvid::WriterLock> guard(lock.writer(), std::defer_lock);
    for (;;) {
        writer->settle();
        guard.lock();
        if (state != 0 || writer->settled())
            break;
        guard.unlock();
    }
    CORVID_LOG(3, "[Dump::grab] Preparing to grab");
    if (state != 0) {
        CORVID_LOG(3, "[Dump::grab] Failed to start grabber, not idle");
        return;
    }
    const QByteArray path = path_bytes(filename);
    int fd = -1;
    if (corvid::is_clean_absolute_path(path.toStdString())) {
        struct stat st;
        const bool absent_or_regular =
            ::lstat(path.constData(), &st) != 0 ? errno == ENOENT : S_ISREG(st.st_mode);
        if (absent_or_regular)
            fd = ::open(path.constData(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
        if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
            ::close(fd);
            fd = -1;
        }
    }
    if (fd < 0) {
        CORVID_LOG(-2, "Can't open file for grabbing");
        return;
    }
    ::fchmod(fd, 0644);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Held until the take is on the card: a start-up repair leaves it alone meanwhile.
    if (!corvid::takes::lock_for_recording(fd))
        CORVID_LOG(-1, "[Dump::grab] The take %s is locked by another process",
                   path.constData());
    recording = ++last_recording;
    writer->begin(recording, fd, path.toStdString());
    file_name = filename;
    count = 0;
    state = ctrl_record_enabled() ? 1 : 2;
}

void Dump::stop()
{
    {
        std::lock_guard<corvid::WriterLock> guard(lock.writer());
        CORVID_LOG(3, "[Dump::stop] Stopping grabber");
        if (state == 0) {
            CORVID_LOG(3, "[Dump::stop] Failed to stop grabber, idle");
            return;
        }
        finalize_grabbing();
    }
    // Every datagram received before the stop is in the file, and the file on the card,
    // when it returns; the listener goes on forwarding meanwhile.
    writer->settle();
}

QString Dump::get_status()
{
    int s;
    {
        std::lock_guard<corvid::WriterLock> guard(lock.writer());
        s = state;
    }
    // A recording that has ended (a stop, the record channel, a failed write) is "off"
    // once its file is on the card.
    if (s == 0)
        writer->settle();
    switch (s) {
    case 1:
    case 2: return QStringLiteral("on");
    case 3:
    case 4: return QStringLiteral("run");
    default: return QStringLiteral("off");
    }
}

QString Dump::latest_grab()
{
    QString filename;
    bool empty;
    int ceil;
    std::vector<int> list;
    // A recording that has ended is published once its file is closed.
    writer->settle();
    {
        std::lock_guard<std::mutex> guard(latest_mutex);
        filename = latest_filename;
        empty = latest_empty;
        ceil = latest_uniceil;
        list.assign(latest_universes.begin(), latest_universes.end());
    }
    std::sort(list.begin(), list.end());
    const QString text = dump_format::latest_grab_text(filename, empty, ceil, list);
    CORVID_LOG(3, "[Dump::latest_grab] Get latest grab (%s)", text.toUtf8().constData());
    return text;
}

namespace {

// Copies src into a new file dest (created exclusively) and answers its descriptor,
// still open; -1 and no dest on failure.
int copy_cue(int src, const QByteArray& dest)
{
    const int out = ::open(dest.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           0644);
    if (out < 0)
        return -1;
    bool ok = ::fchmod(out, 0644) == 0;
    char buf[64 * 1024];
    while (ok) {
        const ssize_t n = ::read(src, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        for (ssize_t done = 0; ok && done < n;) {
            const ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            ok = w > 0;
            done += w > 0 ? w : 0;
        }
    }
    if (ok)
        return out;
    const int err = errno;
    ::close(out);
    ::unlink(dest.constData());
    errno = err;
    return -1;
}

QString new_uuid()
{
    uuid_t* u = nullptr;
    char* text = nullptr;
    QString result;
    if (uuid_create(&u) == UUID_RC_OK && uuid_make(u, UUID_MAKE_V1) == UUID_RC_OK &&
        uuid_export(u, UUID_FMT_STR, &text, nullptr) == UUID_RC_OK)
        result = QString::fromLatin1(text);
    std::free(text);
    if (u)
        uuid_destroy(u);
    return result;
}

} // namespace

QString Dump::dup_cue(const QString& destpath, const QString& filename)
{
    CORVID_LOG(3, "[Dump::dup_cue] Preparing to clone cue");
    // A cue that has just ended is copied whole.
    writer->settle();
    const QByteArray src_path = path_bytes(filename);
    const QByteArray dest_dir = path_bytes(destpath);
    if (src_path.isEmpty() || !corvid::has_no_dot_elements(src_path.toStdString()) ||
        !corvid::has_no_dot_elements(dest_dir.toStdString()) || src_path.contains('\0') ||
        dest_dir.contains('\0'))
        return QString();
    const int src = corvid::open_regular(src_path.toStdString(), O_RDONLY | O_NOFOLLOW);
    if (src < 0)
        return QString();

    CORVID_LOG(3, "[Dump::dup_cue] Generating new cue path");
    QString result;
    for (int i = 0; i < 3 && result.isEmpty(); ++i) {
        const QString uuid = new_uuid();
        if (uuid.isEmpty())
            continue;
        const QString candidate = destpath + QLatin1Char('/') + uuid;
        struct stat cst;
        if (::lstat(path_bytes(candidate).constData(), &cst) != 0 && errno == ENOENT)
            result = candidate;
    }
    CORVID_LOG(3, "[Dump::dup_cue] New cue path is: %s", result.toUtf8().constData());
    if (!result.isEmpty()) {
        const int copy = copy_cue(src, path_bytes(result));
        if (copy < 0) {
            const int err = errno;
            CORVID_LOG(-2, "[Dump::dup_cue] Failed to copy cue due to %s. errno %d",
                       std::strerror(err), err);
            result.clear();
        } else {
            syncer->add(copy, dest_dir.toStdString());
        }
    }
    ::close(src);
    if (!result.isEmpty())
        CORVID_LOG(3, "[Dump::dup_cue] cue cloned");
    return result;
}

// ---------------------------------------------------------------------------------
// Control triggers

bool Dump::ctrl_action_enabled() const
{
    return ctrl_universe != -1 && ctrl_key_channel != -1 && ctrl_value_channel != -1;
}

bool Dump::ctrl_action_with_step(int key)
{
    return key == 1 || key == 2;
}

void Dump::process_artnet_trigger(ArtTrigger& packet)
{
    if (state != 0)
        return;
    CORVID_LOG(6, "[Dump::process_artnet_trigger] Emitting OnArtnetTrigger signal (key:%d, subkey:%d)",
               packet.Key, packet.SubKey);
    queue_trigger(packet.Key, packet.SubKey);
}

void Dump::queue_trigger(int key, int subkey)
{
    const auto now = static_cast<std::int64_t>(receive_time);
    bool wake = false;
    if (trigger_rate.allow(now, nullptr) && triggers.push({key, subkey}, &wake)) {
        if (wake)
            wake_trigger_raiser();
        return;
    }
    if (may_log(trigger_drop_log, now))
        CORVID_LOG(-1,
                   "[Dump::queue_trigger] Trigger dropped (key:%d, subkey:%d): more than %d a "
                   "second or %d waiting",
                   key, subkey, triggers_per_second, static_cast<int>(triggers.capacity()));
}

void Dump::wake_trigger_raiser()
{
    // The relay belongs to the main thread: the call is queued to its event loop (and
    // dropped with the relay).
    QMetaObject::invokeMethod(&trigger_relay, [this] { raise_triggers(); }, Qt::QueuedConnection);
}

void Dump::raise_triggers()
{
    std::vector<TriggerQueue::Trigger> batch;
    const bool more = triggers.take(batch, 50);
    for (const TriggerQueue::Trigger& t : batch)
        emit trigger_relay.OnArtnetTrigger(t.first, t.second);
    if (more)
        wake_trigger_raiser();
}

void Dump::process_artnet_trigger_dmx(ArtDmx& packet)
{
    if (state == 0)
        trigger_dmx_idle(packet);
    else
        trigger_dmx_grab(packet);
}

void Dump::trigger_dmx_idle(ArtDmx& packet)
{
    const int packet_universe = dmx_universe(packet);
    if (!ctrl_action_enabled() || packet_universe != ctrl_universe - 1)
        return;
    if (packet.Length < ctrl_key_channel || packet.Length < ctrl_value_channel)
        return;
    const int key = packet.Data[ctrl_key_channel - 1];
    const int divisor = ctrl_step != -1 && ctrl_action_with_step(key) ? ctrl_step : 1;
    const int subkey = packet.Data[ctrl_value_channel - 1] / divisor;
    CORVID_LOG(6, "[Dump::trigger_dmx_idle] Emitting OnArtnetTrigger signal (key:%d, subkey:%d)",
               key, subkey);
    queue_trigger(key, subkey);
}

bool Dump::set_ctrl_universe(int value)
{
    std::lock_guard<corvid::WriterLock> guard(lock.writer());
    CORVID_LOG(3, "[Dump::set_ctrl_universe] Setting control universe (universe:%d)", value);
    if (state != 0) {
        CORVID_LOG(3, "[Dump::set_ctrl_universe] Failed to set control universe, grabber not idle");
        return false;
    }
    if (value != -1 && (value < 1 || value > 32768)) {
        CORVID_LOG(3, "[Dump::set_ctrl_universe] Failed to set control universe, out of range");
        return false;
    }
    ctrl_universe = value;
    return true;
}

static bool in_range_or_off(int v, int hi)
{
    return v == -1 || (v >= 1 && v <= hi);
}

bool Dump::set_ctrl_action(int key_channel, int value_channel, int step)
{
    std::lock_guard<corvid::WriterLock> guard(lock.writer());
    CORVID_LOG(3,
               "[Dump::set_ctrl_action] Setting control action (key_channel:%d, value_channel:%d, "
               "step:%d)",
               key_channel, value_channel, step);
    if (state != 0) {
        CORVID_LOG(3, "[Dump::set_ctrl_action] Failed to set control action, grabber not idle");
        return false;
    }
    if (!in_range_or_off(key_channel, 512)) {
        CORVID_LOG(3, "[Dump::set_ctrl_action] Failed to set control action, key channel out of range");
        return false;
    }
    if (!in_range_or_off(value_channel, 512)) {
        CORVID_LOG(3,
                   "[Dump::set_ctrl_action] Failed to set control action, value channel out of range");
        return false;
    }
    if (!in_range_or_off(step, 255)) {
        CORVID_LOG(3, "[Dump::set_ctrl_action] Failed to set control action, step out of range");
        return false;
    }
    ctrl_key_channel = key_channel;
    ctrl_value_channel = value_channel;
    ctrl_step = step;
    return true;
}

bool Dump::set_ctrl_record(int channel, int threshold)
{
    std::lock_guard<corvid::WriterLock> guard(lock.writer());
    CORVID_LOG(3, "[Dump::set_ctrl_record] Setting control record (channel:%d, threshold:%d)",
               channel, threshold);
    if (state != 0) {
        CORVID_LOG(3, "[Dump::set_ctrl_record] Failed to set control record, grabber not idle");
        return false;
    }
    if (!in_range_or_off(channel, 512)) {
        CORVID_LOG(3, "[Dump::set_ctrl_record] Failed to set control record, channel out of range");
        return false;
    }
    if (!in_range_or_off(threshold, 255)) {
        CORVID_LOG(3, "[Dump::set_ctrl_record] Failed to set control record, threshold out of range");
        return false;
    }
    ctrl_record_channel = channel;
    ctrl_threshold = threshold;
    return true;
}

// ---------------------------------------------------------------------------------
// Node detection

static QString node_item(char op, const RecorderNode& n, bool closing)
{
    QString item = QString(QLatin1Char(op)) + QLatin1Char(':') + QString::number(n.universe) +
                   QLatin1Char(':') + n.ip + QLatin1Char(':') + QString::number(n.port);
    if (closing)
        item += QLatin1Char(';');
    return item;
}

void Dump::poll_artnet_nodes()
{
    CORVID_LOG(3, "[Dump::poll_artnet_nodes] Starting");
    ArtnetNodesUpdatedObject relay;
    connect(&relay, &ArtnetNodesUpdatedObject::OnArtnetNodesUpdated, this,
            &Dump::OnArtnetNodesUpdated, Qt::AutoConnection);
    while (running) {
        if (request) {
            in_progress = true;
            poll_cycle(relay);
        } else if (automatic) {
            poll_cycle(relay);
        } else {
            idle_sleep(100);
        }
    }
}

void Dump::poll_cycle(ArtnetNodesUpdatedObject& relay)
{
    const bool requested = in_progress;
    {
        std::lock_guard<std::mutex> g(cycle_mutex);
        changed = false;
        cycle_nodes.start(detected_nodes);
        cycle_full_logged = false;
    }
    {
        // The listener thread owns the socket: it sends the poll and sets poll_sent.
        std::lock_guard<std::mutex> g(poll_mutex);
        poll_sent = false;
    }
    {
        // The wait ends with the service too: a stopping listener no longer takes it.
        std::unique_lock<std::mutex> lk(poll_mutex);
        while (!poll_sent && running)
            poll_cond.wait_for(lk, std::chrono::milliseconds(100));
    }
    if (!running || !idle_sleep(3000))
        return;

    std::lock_guard<std::mutex> cycle(cycle_mutex);
    std::lock_guard<std::mutex> published(published_mutex);
    if (!automatic && !in_progress)
        return;
    if (cycle_nodes.any_gone())
        changed = true;
    if (changed) {
        changed = false;
        QString message;
        for (const RecorderNode& n : cycle_nodes.new_nodes())
            message += node_item('1', n, true);
        for (const RecorderNode& n : cycle_nodes.gone_nodes())
            message += node_item('0', n, true);
        CORVID_LOG(4, "[Dump::poll_artnet_nodes] Emitting OnArtnetNodesUpdated signal");
        emit relay.OnArtnetNodesUpdated(message);
    }
    detected_nodes = cycle_nodes.new_nodes() + cycle_nodes.kept_nodes();
    cycle_nodes.clear();
    std::sort(detected_nodes.begin(), detected_nodes.end());
    // Only a requested cycle settles the request; an automatic one must not wipe a
    // request that arrived while it ran.
    if (requested) {
        request = false;
        in_progress = false;
    }
}

void Dump::process_art_poll_reply(ArtPollReply& reply)
{
    if (corvid::load_le16(&reply.EstaMan) == corvid::device::manufacturer_id() &&
        reply.Oem == corvid::device::oem_id())
        return;
    std::unique_lock<std::mutex> guard(cycle_mutex, std::try_to_lock);
    if (!guard.owns_lock())
        return;
    if (reply.NumPorts == 0 || reply.NumPorts > 4) {
        CORVID_LOG(6, "[Dump::process_art_poll_reply] Port count incorrect");
        return;
    }
    char short_name[sizeof reply.ShortName + 1] = {};
    char long_name[sizeof reply.LongName + 1] = {};
    std::memcpy(short_name, reply.ShortName, sizeof reply.ShortName);
    std::memcpy(long_name, reply.LongName, sizeof reply.LongName);
    const QString ip = QStringLiteral("%1.%2.%3.%4")
                           .arg(reply.IPAddress[0])
                           .arg(reply.IPAddress[1])
                           .arg(reply.IPAddress[2])
                           .arg(reply.IPAddress[3]);
    for (int k = 0; k < reply.NumPorts; ++k) {
        const std::uint8_t t = reply.PortTypes[k];
        if (!(t & 0x80) || ((t & 0x3F) != 0 && (t & 0x3F) != 5)) {
            CORVID_LOG(6, "[Dump::process_art_poll_reply] Port type incorrect");
            continue;
        }
        RecorderNode node;
        node.id = -1;
        node.short_name = QString::fromLatin1(short_name);
        node.long_name = QString::fromLatin1(long_name);
        node.universe = reply.NetSwitch * 256 + (reply.SubSwitch & 0x0F) * 16 + (reply.SwOut[k] & 0x0F);
        node.ip = ip;
        node.port = corvid::load_le16(&reply.Port);
        switch (cycle_nodes.hear(node)) {
        case NodeCycle::Heard::Duplicate:
            CORVID_LOG(6,
                       "[Dump::process_art_poll_reply] Artnet node duplicate reply (universe:%d, "
                       "address:%s:%d)",
                       node.universe, ip.toLatin1().constData(), node.port);
            break;
        case NodeCycle::Heard::Full:
            // Bounded against floods of made-up nodes: one line until the next cycle.
            if (!cycle_full_logged) {
                cycle_full_logged = true;
                CORVID_LOG(3,
                           "[Dump::process_art_poll_reply] Artnet node list full (%d nodes), "
                           "further nodes ignored",
                           cycle_nodes.capacity());
            }
            break;
        case NodeCycle::Heard::New:
            changed = true;
            break;
        case NodeCycle::Heard::Kept:
            break;
        }
    }
}

void Dump::process_art_poll(ArtPoll&)
{
    // One answer per datagram: a datagram packed with polls from a forged source must
    // not turn the device into an amplifier.
    if (poll_answered)
        return;
    poll_answered = true;
    std::vector<std::uint8_t> reply = reply_template;
    const corvid::net::HostAddress host(sender_ip);
    const int n = reply_count;
    for (int i = 0; i < n; ++i) {
        corvid::wire::set_reply_index(reply, i);
        socket->writeDatagram(reinterpret_cast<const char*>(reply.data()),
                              static_cast<unsigned>(reply.size()), host, sender_port);
    }
}

bool Dump::start_polling_artnet_nodes()
{
    if (poll_thread.joinable()) {
        CORVID_LOG(3, "[Dump::start_polling_artnet_nodes] Failed to start polling artnet nodes");
        return false;
    }
    poll_thread = std::thread(&Dump::poll_artnet_nodes, this);
    return true;
}

bool Dump::set_automatic_node_detection(bool enable)
{
    CORVID_LOG(3, "[Dump::set_automatic_node_detection] Set automatic node detection (enable:%s)",
               enable ? "true" : "false");
    if (request) {
        CORVID_LOG(3,
                   "[Dump::set_automatic_node_detection] Failed to set automatic node detection - "
                   "manual in progress");
        return false;
    }
    automatic = enable;
    return true;
}

bool Dump::request_node_detection()
{
    CORVID_LOG(3, "[Dump::request_node_detection] Request node detection");
    if (automatic) {
        CORVID_LOG(3,
                   "[Dump::request_node_detection] Failed to request node detection - automatic "
                   "detection enabled");
        return false;
    }
    request = true;
    return true;
}

bool Dump::node_detection_request_pending()
{
    const bool pending = request;
    CORVID_LOG(3, "[Dump::node_detection_request_pending] Check node detection request pending (%s)",
               pending ? "true" : "false");
    return pending;
}

QString Dump::get_detected_nodes()
{
    CORVID_LOG(6, "[Dump::get_detected_nodes] Get detected nodes");
    std::lock_guard<std::mutex> g(published_mutex);
    return dump_format::detected_nodes_text(detected_nodes);
}

bool Dump::remove_detected_nodes()
{
    CORVID_LOG(3, "[Dump::remove_detected_nodes] Remove detected nodes");
    if (automatic || request) {
        CORVID_LOG(3, "[Dump::remove_detected_nodes] Failed to remove detected nodes (auto:%d, detect:%d)",
                   automatic ? 1 : 0, request ? 1 : 0);
        return false;
    }
    QString message;
    {
        std::lock_guard<std::mutex> cycle(cycle_mutex);
        std::lock_guard<std::mutex> published(published_mutex);
        for (const RecorderNode& n : detected_nodes)
            message += node_item('0', n, true);
        changed = false;
        cycle_nodes.clear();
        detected_nodes.clear();
    }
    CORVID_LOG(3, "[Dump::remove_detected_nodes] Emitting OnArtnetNodesUpdated signal");
    emit OnArtnetNodesUpdated(message);
    return true;
}

// ---------------------------------------------------------------------------------
// Manual nodes

static bool acceptable_manual_node(const RecorderNode& n)
{
    // The ip travels inside node-list messages: it must be a plain dotted address.
    return n.id >= 0 && corvid::net::is_dotted_ipv4(n.ip.toStdString()) && n.port >= 1 && n.port <= 65535;
}

static int find_manual(const RecorderNodeList& list, int id)
{
    for (int i = 0; i < list.size(); ++i)
        if (list[i].id == id)
            return i;
    return -1;
}

void Dump::announce_to_new_players(QDBusConnection& bus)
{
    auto* watcher = new QDBusServiceWatcher(QStringLiteral("com.vomiraserver.Framecast"), bus,
                                            QDBusServiceWatcher::WatchForRegistration, this);
    connect(watcher, &QDBusServiceWatcher::serviceRegistered, this, [this](const QString&) {
        const QString message = corvid::artnet_node_map_message(announced_nodes);
        CORVID_LOG(3, "[Dump::announce_to_new_players] New player, emitting OnArtnetNodesUpdated signal (%s)",
                   message.toUtf8().constData());
        announcing = true;
        emit OnArtnetNodesUpdated(message);
        announcing = false;
    });
}

bool Dump::init_manual_nodes(const RecorderNodeList& nodes)
{
    if (!manual_nodes.isEmpty())
        return false;
    for (const RecorderNode& n : nodes)
        if (!acceptable_manual_node(n))
            return false;
    QString message;
    for (const RecorderNode& n : nodes)
        message += node_item('1', n, true);
    CORVID_LOG(3, "[Dump::init_manual_nodes] Emitting OnArtnetNodesUpdated signal");
    emit OnArtnetNodesUpdated(message);
    manual_nodes = nodes;
    return true;
}

bool Dump::add_manual_node(const RecorderNode& node)
{
    if (!acceptable_manual_node(node) || find_manual(manual_nodes, node.id) >= 0)
        return false;
    CORVID_LOG(3, "[Dump::add_manual_node] Emitting OnArtnetNodesUpdated signal");
    emit OnArtnetNodesUpdated(node_item('1', node, false));
    manual_nodes.append(node);
    return true;
}

bool Dump::update_manual_node(const RecorderNode& node)
{
    if (node.id < 0)
        return false;
    const int i = find_manual(manual_nodes, node.id);
    if (i < 0 || !acceptable_manual_node(node))
        return false;
    CORVID_LOG(3, "[Dump::update_manual_node] Emitting OnArtnetNodesUpdated signal");
    emit OnArtnetNodesUpdated(node_item('0', manual_nodes[i], true) + node_item('1', node, false));
    manual_nodes[i] = node;
    return true;
}

bool Dump::remove_manual_node(int id)
{
    if (id < 0)
        return false;
    const int i = find_manual(manual_nodes, id);
    if (i < 0)
        return false;
    CORVID_LOG(3, "[Dump::remove_manual_node] Emitting OnArtnetNodesUpdated signal");
    emit OnArtnetNodesUpdated(node_item('0', manual_nodes[i], false));
    manual_nodes.removeAt(i);
    return true;
}

void Dump::remove_all_manual_nodes()
{
    QString message;
    for (const RecorderNode& n : manual_nodes)
        message += node_item('0', n, true);
    CORVID_LOG(3, "[Dump::remove_all_manual_nodes] Emitting OnArtnetNodesUpdated signal");
    emit OnArtnetNodesUpdated(message);
    manual_nodes.clear();
}

#pragma once

#include <corvid/ReadWriteLock.h>
#include <corvid/logger.h>
#include <corvid/udpsocket.h>
#include <corvid/ArtNetParser.h>
#include <corvid/artnet_nodes.h>

#include "CueWriter.h"
#include "FileSyncer.h"
#include "NodeCycle.h"
#include "RecorderNode.h"
#include "SendFailureLog.h"
#include "TriggerQueue.h"

#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QtDBus/QDBusArgument>
#include <QtDBus/QDBusConnection>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

// Relay of trigger signals from the listener thread to the main thread.
class OnArtnetTriggerObject : public QObject
{
    Q_OBJECT
    // Handles one datagram from the network (not a ProxyFrame) as the listener does:
    // from `sender` (IPv4, host order) and its port, received at now_ns on the
    // service's clock. For a caller that feeds datagrams itself.
    void receive(const char* data, std::size_t size, std::uint32_t sender, int sender_port,
                 std::int64_t now_ns);

signals:
    void OnArtnetTrigger(int key, int subkey);
};

// Relay of node-list change messages from the poll thread to the main thread.
class ArtnetNodesUpdatedObject : public QObject
{
    Q_OBJECT
signals:
    void OnArtnetNodesUpdated(const QString& message);
};

// The recorder's reply texts; free functions so they can be checked alone.
namespace dump_format {

// "{\"filename\": ..., \"empty\": ..., \"uniceil\": ..., \"universes\": [...]}"
QString latest_grab_text(const QString& filename, bool empty, int uniceil,
                         const std::vector<int>& universes);
// "{ \"nodes\":[ ... ]}" for the detected nodes in list order.
QString detected_nodes_text(const RecorderNodeList& nodes);

} // namespace dump_format

// The recorder engine: owns the Art-Net port, records, detects nodes, answers polls,
// raises triggers and forwards the player's output frames.
class Dump : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.vomiraserver.Streamtap.Dump")

public:
    // reply_count: the number of universes the device announces per ArtPoll;
    // durability: how cue files reach the card (sync calls, period, marker file);
    // storage: how cue files are written (queue bound, free-space reserve, write call).
    explicit Dump(int port, int reply_count = 1,
                  FileSyncer::Options durability = FileSyncer::Options(),
                  CueWriter::Options storage = CueWriter::Options());
    ~Dump() override;

    // Cuts a take that a power cut left unfinished back to its last whole record; at
    // the start, before the service takes calls.
    void repair_takes();

    // Gives every player that appears on the bus the whole node map that the
    // change messages sent so far make (a player knows nodes only from them).
    void announce_to_new_players(QDBusConnection& bus);

    // Handles one datagram from the network (not a ProxyFrame) as the listener does:
    // from `sender` (IPv4, host order) and its port, received at now_ns on the
    // service's clock. For a caller that feeds datagrams itself.
    void receive(const char* data, std::size_t size, std::uint32_t sender, int sender_port,
                 std::int64_t now_ns);

signals:
    void OnArtnetTrigger(int key, int subkey);
    void OnArtnetNodesUpdated(const QString& message);

public slots:
    void grab(const QString& filename);
    QString dup_cue(const QString& destpath, const QString& filename);
    void stop();
    QString get_status();
    QString latest_grab();
    bool set_automatic_node_detection(bool enable);
    bool request_node_detection();
    bool node_detection_request_pending();
    bool start_polling_artnet_nodes();
    QString get_detected_nodes();
    bool remove_detected_nodes();
    bool init_manual_nodes(const RecorderNodeList& nodes);
    bool add_manual_node(const RecorderNode& node);
    bool update_manual_node(const RecorderNode& node);
    bool remove_manual_node(int id);
    void remove_all_manual_nodes();
    bool set_ctrl_universe(int universe);
    bool set_ctrl_action(int key_channel, int value_channel, int step);
    bool set_ctrl_record(int channel, int threshold);

private:
    // Listener thread.
    void listen_incoming_data(int port);
    // One received datagram, `lock` held as reader: dropped, or parsed and recorded.
    void take_received(const char* data, std::size_t size, std::uint32_t sender, int sender_port,
                       std::int64_t now_ns);
    bool parse_datagram(const char* data, std::size_t size);
    void process_datagram(const char* data, std::size_t size);
    // A log line that a peer can cause at will: the first ten a second are written, the
    // rest counted into one line once the second is over.
    struct LimitedLine
    {
        int level;
        const char* where; // the class and method of the line
        const char* what;  // what the count of the left-out lines counts
        corvid::RateLimit limit{10, 1000000000};
    };
    bool may_log(LimitedLine& line, std::int64_t now_ns);
    void report_left_out(const LimitedLine& line, int left_out);
    // Logs the counts of the periods that have ended by now, for every limited line.
    void report_all_left_out(std::int64_t now_ns);
    // Checks a ProxyFrame and fills in where its payload goes; false drops it.
    bool proxy_destination(char* data, std::size_t size, corvid::net::UdpSocket::Datagram& out);
    void send_forwards(const corvid::net::UdpSocket::Datagram* frames, int count);
    void log_forward_failure(const char* ip, int port, int err);
    void hand_off_poll();
    bool wait_readable();
    // Takes up eth0's address and broadcast address when they have changed (checked
    // every few seconds): the poll answers, the own-address filter and the ArtPoll
    // follow a new lease or netmask.
    void follow_network(std::int64_t now_ns);
    void take_network(const std::string& ip, const std::string& broadcast);

    // Recording.
    void trigger_dmx_grab(ArtDmx& packet);
    void finalize_grabbing();
    bool ctrl_record_enabled() const;
    // Writer thread: the file of the recording takes no more bytes.
    void recording_failed(std::uint64_t id);
    void publish_latest(const CueWriter::Outcome& outcome);

    // Triggers.
    void process_artnet_trigger(ArtTrigger& packet);
    void process_artnet_trigger_dmx(ArtDmx& packet);
    void trigger_dmx_idle(ArtDmx& packet);
    bool ctrl_action_enabled() const;
    static bool ctrl_action_with_step(int key);
    // Listener thread: queues a trigger for the main thread, or drops it (logged) when
    // the rate or the queue's bound is exceeded.
    void queue_trigger(int key, int subkey);
    // Main thread: raises a share of the queued triggers and leaves the rest for the
    // next turn of the event loop, so bus calls are answered in between.
    void raise_triggers();
    void wake_trigger_raiser();

    // Node detection.
    void poll_artnet_nodes();
    void poll_cycle(ArtnetNodesUpdatedObject& relay);
    void process_art_poll_reply(ArtPollReply& reply);
    void process_art_poll(ArtPoll& poll);
    // Sleeps up to ms; returns early (false) once the service stops.
    bool idle_sleep(int ms);

    std::string device_ip;
    std::string device_mac;
    std::string device_broadcast;
    std::string device_address; // device_ip as dotted text
    std::uint32_t own_address = 0; // the same in host order: datagrams from it are the device's own
    std::int64_t network_checked = 0;

    std::atomic<bool> running{true};
    std::unique_ptr<corvid::net::UdpSocket> socket;

    int state = 0;
    // The last finished recording, published by the cue writer's thread.
    std::mutex latest_mutex;
    QString latest_filename;
    bool latest_empty = true;
    int latest_uniceil = -1;
    std::unordered_set<int> latest_universes;
    QString file_name;
    std::uint64_t recording = 0;      // the running recording's number at the cue writer
    std::uint64_t last_recording = 0; // the last number given
    bool handed_over = false;         // the listener's batch gave the cue writer records

    std::thread listener_thread;
    corvid::ReadWriteLock lock;
    OnArtnetTriggerObject trigger_relay;

    std::uint64_t receive_time = 0;
    std::uint64_t last_recorded_time = 0;
    int universe = -1;
    int count = 0;
    std::atomic<int> reply_count{1};
    bool mark = false;
    bool poll_answered = false; // the datagram in hand has had its ArtPoll answered
    // Lines that every datagram of a flood could write.
    LimitedLine parse_log{3, "Dump::process_datagram", "datagrams failed to parse"};
    LimitedLine parse_error_log{-2, "Dump::ArtNetParser::on_error", "packets failed to parse"};
    LimitedLine size_log{-2, "Dump::listen_incoming_data", "datagrams of unreadable size"};
    LimitedLine trigger_drop_log{-1, "Dump::queue_trigger", "triggers dropped"};
    // Every frame of a show fails while the network is down.
    SendFailureLog send_failures;
    // At most this many triggers are taken in a second, and so many wait at the most to
    // be raised: far above what a console sends, bounded against a flood.
    static constexpr int triggers_per_second = 1000;
    corvid::RateLimit trigger_rate{triggers_per_second, 1000000000};
    TriggerQueue triggers{triggers_per_second};
    ArtNetParser parser;
    std::string sender_ip;
    int sender_port = 0;

    int ctrl_universe = -1;
    int ctrl_key_channel = -1;
    int ctrl_value_channel = -1;
    int ctrl_step = -1;
    int ctrl_record_channel = -1;
    int ctrl_threshold = -1;

    std::atomic<bool> automatic{true};
    std::atomic<bool> request{false};
    std::atomic<bool> in_progress{false};
    std::thread poll_thread;
    std::mutex cycle_mutex;
    std::mutex published_mutex;
    std::atomic<bool> changed{false};
    RecorderNodeList detected_nodes;
    // The new, kept and old nodes of the running cycle; guarded by cycle_mutex.
    NodeCycle cycle_nodes;
    bool cycle_full_logged = false;
    RecorderNodeList manual_nodes;
    // What every change message sent so far makes of an empty node map (main
    // thread); `announcing` while the whole map goes out to a new player.
    corvid::ArtnetNodeMap announced_nodes;
    bool announcing = false;

    // Cleared by the poll thread to have the listener thread broadcast an ArtPoll;
    // set again once handed off.
    std::atomic<bool> poll_sent{true};
    std::mutex poll_mutex;
    std::condition_variable poll_cond;

    // Wakes the interruptible sleeps of both worker threads when the service stops.
    std::mutex stop_mutex;
    std::condition_variable stop_cond;

    std::vector<std::uint8_t> reply_template;

    // Finished recordings and copies reach the disk on its thread.
    std::unique_ptr<FileSyncer> syncer;
    // Writes the cue files beside the listener.
    std::unique_ptr<CueWriter> writer;
};

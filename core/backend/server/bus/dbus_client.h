#pragma once

// The server's one session-bus client (libdbus-1 underneath). Method calls are
// synchronous and carry no interface field unless one is given; arguments are
// typed values. Every signal that reaches the connection, whatever match rule
// brought it, is offered to every subscribed queue; queues are bounded and the
// bus reader never waits for a consumer: a full queue drops the signal, and
// logs it at most once a second per queue, with the number dropped since the
// last such line. Every method call is finite (at most kCardCallTimeout).

#include "util/error.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vx::bus {

// A typed D-Bus value.
class Value {
public:
    enum class Type { Invalid, Byte, Bool, Int16, UInt16, Int32, UInt32, Int64, UInt64, Double, String,
                      ObjectPath, Signature, Array, Struct, Variant, DictEntry };

    Value() = default;
    static Value byte(uint8_t v);
    static Value boolean(bool v);
    static Value int16(int16_t v);
    static Value uint16(uint16_t v);
    static Value int32(int32_t v);
    static Value uint32(uint32_t v);
    static Value int64(int64_t v);
    static Value uint64(uint64_t v);
    static Value dbl(double v);
    static Value string(std::string v);
    static Value objectPath(std::string v);
    static Value signature(std::string v);
    // An array of items whose type has the given signature (e.g. "i", "(issisi)").
    static Value array(std::string elementSignature, std::vector<Value> items);
    static Value structure(std::vector<Value> fields);
    static Value variant(Value inner);
    static Value dictEntry(Value key, Value value);

    Type type() const { return type_; }
    std::string signature() const; // D-Bus signature of this value

    // Readers; a value of another type gives the zero value.
    bool toBool() const;
    int64_t toInt() const;   // any integer type (and Byte, Bool)
    uint64_t toUInt() const;
    double toDouble() const;
    const std::string &toString() const; // String, ObjectPath, Signature
    const std::vector<Value> &items() const; // Array, Struct, Variant (one), DictEntry (two)
    const std::string &elementSignature() const { return text_; } // Array

    bool operator==(const Value &o) const;

private:
    Type type_ = Type::Invalid;
    int64_t i_ = 0;
    uint64_t u_ = 0;
    double d_ = 0;
    std::string text_;
    std::vector<Value> items_;
};

struct Signal {
    std::string sender;
    std::string path;
    std::string interface;
    std::string member;
    std::vector<Value> args;
    std::string fullName() const { return interface + "." + member; }
};

// Bounded signal queue: push never blocks.
class SignalQueue {
public:
    SignalQueue(std::size_t capacity, std::string label);
    // False (and the signal dropped) when the queue is full or closed.
    bool tryPush(Signal s);
    // Waits up to `timeout` for a signal; false on time-out or once closed and empty.
    bool pop(Signal &out, std::chrono::milliseconds timeout);
    // Waits until a signal arrives or the queue is closed.
    bool pop(Signal &out);
    void close();
    const std::string &label() const { return label_; }
    std::size_t size() const;
    // Counts one dropped signal at `now`. True when a line is due (the first
    // drop, or a drop a second or more after the last line); `count` is then
    // the number of drops that line reports, this one included.
    bool noteDrop(std::chrono::steady_clock::time_point now, std::size_t &count);

private:
    const std::size_t capacity_;
    const std::string label_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::deque<Signal> q_;
    bool closed_ = false;
    std::size_t unreported_ = 0;
    bool reported_ = false;
    std::chrono::steady_clock::time_point lastReport_{};
};

// Follows the owner of one bus name: GetNameOwner when tracking starts, the
// bus daemon's NameOwnerChanged after. Senders are checked against it, since a
// signal's sender field is always the unique name of the connection that sent it.
class NameOwner {
public:
    explicit NameOwner(std::string name) : name_(std::move(name)) {}
    const std::string &name() const { return name_; }
    // The owner's unique name; empty while nobody owns the name.
    std::string owner() const;
    // True when `sender` is not empty and is the name's current owner.
    bool isOwner(const std::string &sender) const;

private:
    friend class Connection;
    void changed(const std::string &owner);
    void initial(const std::string &owner);
    const std::string name_;
    mutable std::mutex m_;
    std::string owner_;
    bool changed_ = false; // a NameOwnerChanged was seen: the first answer is older
};

// What a method call waits for its reply when given no time-out or a negative one.
constexpr std::chrono::milliseconds kCallTimeout{25000};
// What a call to a service that may wait for the card before it answers waits (the
// recorder, whose answers that report a take's end come once the take is on the card),
// and the longest any call waits. The recorder's stop waits for the sync in flight and
// the take's final one; on a card whose flushes take 4 s each of them is a journal
// commit of two flushes, which may queue behind a commit of the file system's own:
// up to about 32 s, and a call that the recorder takes after that stop waits as long.
// Twice that.
constexpr std::chrono::milliseconds kCardCallTimeout{60000};

class Connection {
public:
    // Connects to the session bus (DBUS_SESSION_BUS_ADDRESS); nullptr and err on failure.
    static std::unique_ptr<Connection> session(Error &err);
    // Connects to a bus by address.
    static std::unique_ptr<Connection> open(const std::string &address, Error &err);
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // Synchronous method call, flags 0 (the bus may start the destination).
    // `interface` empty: the message carries no interface field. The reply's
    // values go to `reply` when given, and the unique name of the connection
    // that answered to `replySender`. An error reply or time-out is an error.
    Error call(const std::string &destination, const std::string &path, const std::string &member,
               const std::vector<Value> &args = {}, std::vector<Value> *reply = nullptr,
               const std::string &interface = {},
               std::chrono::milliseconds timeout = kCallTimeout, std::string *replySender = nullptr);

    // org.freedesktop.DBus.StartServiceByName(name, flags); the bus's answer
    // (1 started, 2 already running) goes to `result` when given.
    Error startServiceByName(const std::string &name, uint32_t flags = 0, uint32_t *result = nullptr);
    // org.freedesktop.DBus.AddMatch / RemoveMatch with a match rule.
    Error addMatch(const std::string &rule);
    Error removeMatch(const std::string &rule);

    // Starts following the owner of `name`: adds the match rule for its
    // NameOwnerChanged, then asks GetNameOwner. nullptr and err on failure.
    std::shared_ptr<NameOwner> trackOwner(const std::string &name, Error &err);

    // A queue that receives every signal reaching the connection.
    std::shared_ptr<SignalQueue> subscribe(std::size_t capacity, const std::string &label);
    void unsubscribe(const std::shared_ptr<SignalQueue> &q);

    // Sends a signal (used by tests and by components that emit).
    Error emitSignal(const std::string &path, const std::string &interface, const std::string &member,
                     const std::vector<Value> &args = {});

    // Our unique bus name.
    std::string uniqueName() const;

    static bool validObjectPath(const std::string &path);
    static bool validBusName(const std::string &name);

    struct Impl;

private:
    explicit Connection(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace vx::bus

/*
 * Wraps a private libdbus connection in a client that makes blocking calls, receives signals and
 * emits them. Outgoing Values are checked as a tree and then appended to a message; incoming
 * messages are copied into Values, so nothing points into libdbus memory afterwards. A reader
 * thread dispatches: signals first update the tracked name owners and then go into each
 * subscriber's queue, while a reply wakes the caller blocked in exchange. Sending and dispatching
 * are ordered by sendMu; the lists of queues and owners are guarded by subsMu. Destroying the
 * connection stops the reader before anything it uses is released.
 */
#include "bus/dbus_client.h"

#include "util/format.h"
#include "util/syslog.h"

#include <dbus/dbus.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#if defined(__SANITIZE_THREAD__)
// libdbus takes its own internal locks in orders that ThreadSanitizer reports
// as potential deadlocks (connection close against message dispatch); they are
// libdbus's business, not ours.
extern "C" const char *__tsan_default_suppressions() { return "deadlock:libdbus-1.so\n"; }
#endif

namespace vx::bus {

// ---- Value ----

Value Value::byte(uint8_t v) { Value x; x.type_ = Type::Byte; x.u_ = v; x.i_ = v; return x; }
Value Value::boolean(bool v) { Value x; x.type_ = Type::Bool; x.u_ = v; x.i_ = v; return x; }
// Integers fill both i_ and u_, so toInt and toUInt work on each integer type. A signed value is
// sign-extended: int16(-1) stores -1 in i_ and 2^64 - 1 in u_, and casting u_ back to 16 bits
// gives 65535.
Value Value::int16(int16_t v) { Value x; x.type_ = Type::Int16; x.i_ = v; x.u_ = static_cast<uint64_t>(v); return x; }
Value Value::uint16(uint16_t v) { Value x; x.type_ = Type::UInt16; x.u_ = v; x.i_ = v; return x; }
Value Value::int32(int32_t v) { Value x; x.type_ = Type::Int32; x.i_ = v; x.u_ = static_cast<uint64_t>(v); return x; }
Value Value::uint32(uint32_t v) { Value x; x.type_ = Type::UInt32; x.u_ = v; x.i_ = v; return x; }
Value Value::int64(int64_t v) { Value x; x.type_ = Type::Int64; x.i_ = v; x.u_ = static_cast<uint64_t>(v); return x; }
Value Value::uint64(uint64_t v) { Value x; x.type_ = Type::UInt64; x.u_ = v; x.i_ = static_cast<int64_t>(v); return x; }
Value Value::dbl(double v) { Value x; x.type_ = Type::Double; x.d_ = v; return x; }
Value Value::string(std::string v) { Value x; x.type_ = Type::String; x.text_ = std::move(v); return x; }
Value Value::objectPath(std::string v) { Value x; x.type_ = Type::ObjectPath; x.text_ = std::move(v); return x; }
Value Value::signature(std::string v) { Value x; x.type_ = Type::Signature; x.text_ = std::move(v); return x; }
// text_ holds the element signature, because an empty array has no item to take it from.
Value Value::array(std::string elementSignature, std::vector<Value> items) {
    Value x; x.type_ = Type::Array; x.text_ = std::move(elementSignature); x.items_ = std::move(items); return x;
}
Value Value::structure(std::vector<Value> fields) { Value x; x.type_ = Type::Struct; x.items_ = std::move(fields); return x; }
Value Value::variant(Value inner) { Value x; x.type_ = Type::Variant; x.items_.push_back(std::move(inner)); return x; }
Value Value::dictEntry(Value key, Value value) {
    Value x; x.type_ = Type::DictEntry; x.items_.push_back(std::move(key)); x.items_.push_back(std::move(value)); return x;
}

// Built recursively from the children: a struct of a string and an int32 gives "(si)". An array
// uses its stored element signature, so an array of strings is "as" even when empty. A variant is
// just "v", whatever it holds. An Invalid value gives an empty text.
std::string Value::signature() const {
    switch (type_) {
    case Type::Byte: return "y";
    case Type::Bool: return "b";
    case Type::Int16: return "n";
    case Type::UInt16: return "q";
    case Type::Int32: return "i";
    case Type::UInt32: return "u";
    case Type::Int64: return "x";
    case Type::UInt64: return "t";
    case Type::Double: return "d";
    case Type::String: return "s";
    case Type::ObjectPath: return "o";
    case Type::Signature: return "g";
    case Type::Array: return "a" + text_;
    case Type::Variant: return "v";
    case Type::Struct: {
        std::string s = "(";
        for (const auto &i : items_) s += i.signature();
        return s + ")";
    }
    case Type::DictEntry: {
        std::string s = "{";
        for (const auto &i : items_) s += i.signature();
        return s + "}";
    }
    case Type::Invalid: break;
    }
    return "";
}

bool Value::toBool() const { return type_ == Type::Bool ? u_ != 0 : false; }
// A type mismatch gives 0 rather than an error, so a caller that must tell a real 0 from a wrong
// type has to look at type() first.
int64_t Value::toInt() const {
    switch (type_) {
    case Type::Byte: case Type::Bool: case Type::Int16: case Type::UInt16: case Type::Int32:
    case Type::UInt32: case Type::Int64: case Type::UInt64: return i_;
    default: return 0;
    }
}
uint64_t Value::toUInt() const {
    switch (type_) {
    case Type::Byte: case Type::Bool: case Type::Int16: case Type::UInt16: case Type::Int32:
    case Type::UInt32: case Type::Int64: case Type::UInt64: return u_;
    default: return 0;
    }
}
double Value::toDouble() const { return type_ == Type::Double ? d_ : static_cast<double>(toInt()); }
const std::string &Value::toString() const {
    static const std::string empty;
    return (type_ == Type::String || type_ == Type::ObjectPath || type_ == Type::Signature) ? text_ : empty;
}
const std::vector<Value> &Value::items() const { return items_; }

bool Value::operator==(const Value &o) const {
    return type_ == o.type_ && i_ == o.i_ && u_ == o.u_ && d_ == o.d_ && text_ == o.text_ && items_ == o.items_;
}

// ---- SignalQueue ----

SignalQueue::SignalQueue(std::size_t capacity, std::string label) : capacity_(capacity), label_(std::move(label)) {}

// Does not wait for room: the reader thread calls this while holding sendMu, and waiting for a
// slow consumer would hold up all replies too. False means the queue is full or closed; the signal
// is then lost to this queue.
bool SignalQueue::tryPush(Signal s) {
    {
        std::lock_guard<std::mutex> g(m_);
        if (closed_ || q_.size() >= capacity_) return false;
        q_.push_back(std::move(s));
    }
    cv_.notify_one();
    return true;
}

// False means the time ran out or the queue is closed and empty; the result does not tell which.
// Signals queued before close are still handed out.
bool SignalQueue::pop(Signal &out, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_);
    if (!cv_.wait_for(lock, timeout, [&] { return !q_.empty() || closed_; })) return false;
    if (q_.empty()) return false;
    out = std::move(q_.front());
    q_.pop_front();
    return true;
}

bool SignalQueue::pop(Signal &out) {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [&] { return !q_.empty() || closed_; });
    if (q_.empty()) return false;
    out = std::move(q_.front());
    q_.pop_front();
    return true;
}

// Limits drop reports to one a second without losing count. The first drop reports 1 at once; if
// 40 more follow within the second, they return false, and the next drop after it reports 41.
// Drops with no later drop after them stay unreported. count is set only when true is returned.
bool SignalQueue::noteDrop(std::chrono::steady_clock::time_point now, std::size_t &count) {
    std::lock_guard<std::mutex> g(m_);
    ++unreported_;
    if (reported_ && now - lastReport_ < std::chrono::seconds(1)) return false;
    reported_ = true;
    lastReport_ = now;
    count = unreported_;
    unreported_ = 0;
    return true;
}

void SignalQueue::close() {
    {
        std::lock_guard<std::mutex> g(m_);
        closed_ = true;
    }
    cv_.notify_all();
}

std::size_t SignalQueue::size() const {
    std::lock_guard<std::mutex> g(m_);
    return q_.size();
}

// ---- NameOwner ----

std::string NameOwner::owner() const {
    std::lock_guard<std::mutex> g(m_);
    return owner_;
}

// The name has no owner while owner_ is empty; without the first test an empty sender would then
// match.
bool NameOwner::isOwner(const std::string &sender) const {
    std::lock_guard<std::mutex> g(m_);
    return !sender.empty() && sender == owner_;
}

// An empty owner means the name was given up. changed_ stays set from here on, so a later
// initial() cannot overwrite this newer state.
void NameOwner::changed(const std::string &owner) {
    std::lock_guard<std::mutex> g(m_);
    owner_ = owner;
    changed_ = true;
}

void NameOwner::initial(const std::string &owner) {
    // Signals and replies arrive in bus order, so a change seen before the
    // answer is applied is either the same state or a newer one.
    std::lock_guard<std::mutex> g(m_);
    if (!changed_) owner_ = owner;
}

// ---- marshalling ----

namespace {

struct DError {
    DBusError e;
    DError() { dbus_error_init(&e); }
    ~DError() { dbus_error_free(&e); }
    bool set() const { return dbus_error_is_set(&e); }
    std::string text() const {
        if (!set()) return "dbus: unknown error";
        return (e.message && *e.message) ? e.message : e.name;
    }
};

// Checks a value tree before anything is appended: libdbus ends the process on
// malformed input, so nothing malformed may reach it.
bool checkValue(const Value &v, std::string &why) {
    switch (v.type()) {
    case Value::Type::Invalid: why = "invalid value"; return false;
    case Value::Type::String:
        // c_str() ends at the first NUL, so the UTF-8 check sees only the part before it; the find
        // rejects a NUL anywhere.
        if (!dbus_validate_utf8(v.toString().c_str(), nullptr) || v.toString().find('\0') != std::string::npos) {
            why = "text is not valid UTF-8";
            return false;
        }
        return true;
    case Value::Type::ObjectPath:
        if (!dbus_validate_path(v.toString().c_str(), nullptr)) { why = "invalid object path " + v.toString(); return false; }
        return true;
    case Value::Type::Signature:
        if (!dbus_signature_validate(v.toString().c_str(), nullptr)) { why = "invalid signature"; return false; }
        return true;
    case Value::Type::Array:
        if (!dbus_signature_validate_single(v.elementSignature().c_str(), nullptr)) {
            why = "invalid array element signature " + v.elementSignature();
            return false;
        }
        for (const auto &i : v.items()) {
            // The items must match the signature the container will be opened with: an int32 in an
            // array declared "s" is refused here, with "i" in the message.
            if (i.signature() != v.elementSignature()) { why = "array item of signature " + i.signature(); return false; }
            if (!checkValue(i, why)) return false;
        }
        return true;
    case Value::Type::Struct:
        // D-Bus has no empty structure; "()" is not a valid signature.
        if (v.items().empty()) { why = "empty structure"; return false; }
        for (const auto &i : v.items()) if (!checkValue(i, why)) return false;
        return true;
    case Value::Type::Variant:
        return v.items().size() == 1 && checkValue(v.items()[0], why);
    case Value::Type::DictEntry:
        return v.items().size() == 2 && checkValue(v.items()[0], why) && checkValue(v.items()[1], why);
    default: return true;
    }
}

// Expects a tree that checkValue accepted; after that a false here means libdbus ran out of
// memory, which is how appendArgs reports it. Small integers are narrowed back from the 64-bit
// fields to the exact width libdbus reads through the pointer.
bool append(DBusMessageIter *it, const Value &v) {
    switch (v.type()) {
    case Value::Type::Byte: { unsigned char b = static_cast<unsigned char>(v.toUInt()); return dbus_message_iter_append_basic(it, DBUS_TYPE_BYTE, &b); }
    case Value::Type::Bool: { dbus_bool_t b = v.toBool(); return dbus_message_iter_append_basic(it, DBUS_TYPE_BOOLEAN, &b); }
    case Value::Type::Int16: { dbus_int16_t x = static_cast<dbus_int16_t>(v.toInt()); return dbus_message_iter_append_basic(it, DBUS_TYPE_INT16, &x); }
    case Value::Type::UInt16: { dbus_uint16_t x = static_cast<dbus_uint16_t>(v.toUInt()); return dbus_message_iter_append_basic(it, DBUS_TYPE_UINT16, &x); }
    case Value::Type::Int32: { dbus_int32_t x = static_cast<dbus_int32_t>(v.toInt()); return dbus_message_iter_append_basic(it, DBUS_TYPE_INT32, &x); }
    case Value::Type::UInt32: { dbus_uint32_t x = static_cast<dbus_uint32_t>(v.toUInt()); return dbus_message_iter_append_basic(it, DBUS_TYPE_UINT32, &x); }
    case Value::Type::Int64: { dbus_int64_t x = v.toInt(); return dbus_message_iter_append_basic(it, DBUS_TYPE_INT64, &x); }
    case Value::Type::UInt64: { dbus_uint64_t x = v.toUInt(); return dbus_message_iter_append_basic(it, DBUS_TYPE_UINT64, &x); }
    case Value::Type::Double: { double x = v.toDouble(); return dbus_message_iter_append_basic(it, DBUS_TYPE_DOUBLE, &x); }
    case Value::Type::String: { const char *s = v.toString().c_str(); return dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &s); }
    case Value::Type::ObjectPath: { const char *s = v.toString().c_str(); return dbus_message_iter_append_basic(it, DBUS_TYPE_OBJECT_PATH, &s); }
    case Value::Type::Signature: { const char *s = v.toString().c_str(); return dbus_message_iter_append_basic(it, DBUS_TYPE_SIGNATURE, &s); }
    case Value::Type::Array:
    case Value::Type::Struct:
    case Value::Type::Variant:
    case Value::Type::DictEntry: {
        DBusMessageIter sub;
        int t = v.type() == Value::Type::Array ? DBUS_TYPE_ARRAY
                : v.type() == Value::Type::Struct ? DBUS_TYPE_STRUCT
                : v.type() == Value::Type::Variant ? DBUS_TYPE_VARIANT : DBUS_TYPE_DICT_ENTRY;
        // libdbus wants the contents' signature for an array and a variant, and a null pointer for
        // a struct and a dict entry. A variant holding a string passes "s".
        std::string sig = v.type() == Value::Type::Array ? v.elementSignature()
                          : v.type() == Value::Type::Variant ? v.items()[0].signature() : std::string();
        if (!dbus_message_iter_open_container(it, t, sig.empty() ? nullptr : sig.c_str(), &sub)) return false;
        for (const auto &i : v.items()) {
            if (!append(&sub, i)) {
                // An opened container must be either closed or abandoned; abandoning is for a
                // half-filled one. The callers of appendArgs drop the message afterwards.
                dbus_message_iter_abandon_container(it, &sub);
                return false;
            }
        }
        return dbus_message_iter_close_container(it, &sub);
    }
    case Value::Type::Invalid: break;
    }
    return false;
}

// Copies the argument under the iterator and leaves the iterator in place; the caller moves on.
// Types not handled here, and file descriptors, become an Invalid value, so the positions of the
// other arguments are kept.
Value readOne(DBusMessageIter *it) {
    const int t = dbus_message_iter_get_arg_type(it);
    switch (t) {
    case DBUS_TYPE_BYTE: { unsigned char b; dbus_message_iter_get_basic(it, &b); return Value::byte(b); }
    case DBUS_TYPE_BOOLEAN: { dbus_bool_t b; dbus_message_iter_get_basic(it, &b); return Value::boolean(b); }
    case DBUS_TYPE_INT16: { dbus_int16_t x; dbus_message_iter_get_basic(it, &x); return Value::int16(x); }
    case DBUS_TYPE_UINT16: { dbus_uint16_t x; dbus_message_iter_get_basic(it, &x); return Value::uint16(x); }
    case DBUS_TYPE_INT32: { dbus_int32_t x; dbus_message_iter_get_basic(it, &x); return Value::int32(x); }
    case DBUS_TYPE_UINT32: { dbus_uint32_t x; dbus_message_iter_get_basic(it, &x); return Value::uint32(x); }
    case DBUS_TYPE_INT64: { dbus_int64_t x; dbus_message_iter_get_basic(it, &x); return Value::int64(x); }
    case DBUS_TYPE_UINT64: { dbus_uint64_t x; dbus_message_iter_get_basic(it, &x); return Value::uint64(x); }
    case DBUS_TYPE_DOUBLE: { double x; dbus_message_iter_get_basic(it, &x); return Value::dbl(x); }
    case DBUS_TYPE_STRING: { const char *s; dbus_message_iter_get_basic(it, &s); return Value::string(s ? s : ""); }
    case DBUS_TYPE_OBJECT_PATH: { const char *s; dbus_message_iter_get_basic(it, &s); return Value::objectPath(s ? s : ""); }
    case DBUS_TYPE_SIGNATURE: { const char *s; dbus_message_iter_get_basic(it, &s); return Value::signature(s ? s : ""); }
    case DBUS_TYPE_UNIX_FD: return Value();
    case DBUS_TYPE_ARRAY:
    case DBUS_TYPE_STRUCT:
    case DBUS_TYPE_VARIANT:
    case DBUS_TYPE_DICT_ENTRY: {
        std::string elem;
        if (t == DBUS_TYPE_ARRAY) {
            // The signature is that of the whole array, such as "as"; dropping the leading "a"
            // leaves the element signature "s". It is read from the iterator, so an empty array
            // keeps its type. The text belongs to the caller and must be freed with dbus_free;
            // null means no memory.
            char *sig = dbus_message_iter_get_signature(it);
            elem = sig ? std::string(sig).substr(1) : std::string();
            dbus_free(sig);
        }
        DBusMessageIter sub;
        dbus_message_iter_recurse(it, &sub);
        std::vector<Value> items;
        while (dbus_message_iter_get_arg_type(&sub) != DBUS_TYPE_INVALID) {
            items.push_back(readOne(&sub));
            dbus_message_iter_next(&sub);
        }
        if (t == DBUS_TYPE_ARRAY) return Value::array(elem, std::move(items));
        if (t == DBUS_TYPE_STRUCT) return Value::structure(std::move(items));
        if (t == DBUS_TYPE_VARIANT) return items.empty() ? Value() : Value::variant(std::move(items[0]));
        if (items.size() == 2) return Value::dictEntry(std::move(items[0]), std::move(items[1]));
        return Value();
    }
    default: return Value();
    }
}

std::vector<Value> readAll(DBusMessage *msg) {
    std::vector<Value> out;
    DBusMessageIter it;
    if (!dbus_message_iter_init(msg, &it)) return out;
    while (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_INVALID) {
        out.push_back(readOne(&it));
        dbus_message_iter_next(&it);
    }
    return out;
}

// Checks all arguments before appending the first, so a bad one leaves the message untouched. On
// an error the caller still owns msg and must release it.
Error appendArgs(DBusMessage *msg, const std::vector<Value> &args) {
    std::string why;
    for (const auto &a : args)
        if (!checkValue(a, why)) return Error("dbus: " + why);
    DBusMessageIter it;
    dbus_message_iter_init_append(msg, &it);
    for (const auto &a : args)
        if (!append(&it, a)) return Error("dbus: out of memory");
    return {};
}

const char *str(const char *s) { return s ? s : ""; }

} // namespace

// ---- Connection ----

// One thread owns reading and dispatching: it polls the connection's socket
// and an eventfd, reads what arrived without waiting, and dispatches it:
// signals to the queues, replies to the calls waiting for them. A caller
// writes its own message (libdbus does that at once when no other thread is in
// the middle of reading or writing) and waits for its reply on a condition
// variable; whatever could not be written at once is left to the reader, which
// the caller wakes through the eventfd. No message thus waits for a poll to
// time out, and the reader sleeps while the bus is silent.
struct Connection::Impl {
    DBusConnection *conn = nullptr;
    int wake = -1; // eventfd
    std::thread reader;
    std::thread::id readerId;
    std::atomic<bool> stopping{false};
    std::atomic<bool> closed{false}; // the reader has seen the connection end
    // Held by a caller from its send until its reply slot is set, and by the
    // reader while it reads, writes or dispatches: a reply is never dispatched
    // before its caller waits for it, and every message is built, read and
    // freed on threads ordered by this lock.
    std::mutex sendMu;
    std::mutex subsMu;
    std::vector<std::shared_ptr<SignalQueue>> subs;
    std::vector<std::weak_ptr<NameOwner>> owners; // under subsMu

    // Wakes the reader from poll. Writes add up in the eventfd counter, so several pokes before
    // the reader looks cost one wake-up. A write refused because the counter is full can be
    // ignored, as the eventfd is readable then anyway.
    void poke() {
        const uint64_t one = 1;
        (void)!::write(wake, &one, sizeof one);
    }
    static void wakeup(void *data) { static_cast<Impl *>(data)->poke(); }
    // Messages libdbus already holds do not make the socket readable, so the reader has to be
    // woken by hand to dispatch them.
    static void dispatchStatus(DBusConnection *, DBusDispatchStatus status, void *data) {
        if (status == DBUS_DISPATCH_DATA_REMAINS) static_cast<Impl *>(data)->poke();
    }

    // NameOwnerChanged(name, old, new) from the bus daemon itself.
    void ownerChanged(const Signal &s) {
        if (s.sender != "org.freedesktop.DBus" || s.path != "/org/freedesktop/DBus" ||
            s.fullName() != "org.freedesktop.DBus.NameOwnerChanged" || s.args.size() != 3)
            return;
        for (const auto &a : s.args)
            if (a.type() != Value::Type::String) return;
        std::lock_guard<std::mutex> g(subsMu);
        // Owners are held weakly: once the user drops its NameOwner, the entry is removed at the
        // next owner change, whichever name that concerns.
        for (auto it = owners.begin(); it != owners.end();) {
            auto o = it->lock();
            if (!o) {
                it = owners.erase(it);
                continue;
            }
            if (o->name() == s.args[0].toString()) o->changed(s.args[2].toString());
            ++it;
        }
    }

    // Runs on the reader thread, which holds sendMu, during dispatch. Messages other than signals
    // pass on untouched. Owners are updated before the signal is queued, so a consumer that takes
    // it and asks isOwner sees a state at least as new as this signal.
    static DBusHandlerResult filter(DBusConnection *, DBusMessage *msg, void *data) {
        auto *self = static_cast<Impl *>(data);
        if (dbus_message_get_type(msg) != DBUS_MESSAGE_TYPE_SIGNAL) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        Signal s;
        s.sender = str(dbus_message_get_sender(msg));
        s.path = str(dbus_message_get_path(msg));
        s.interface = str(dbus_message_get_interface(msg));
        s.member = str(dbus_message_get_member(msg));
        s.args = readAll(msg);
        self->ownerChanged(s);
        // The list is copied so that subsMu is not held while pushing. A queue unsubscribed
        // meanwhile is kept alive by the copy; once closed, it takes nothing.
        std::vector<std::shared_ptr<SignalQueue>> targets;
        {
            std::lock_guard<std::mutex> g(self->subsMu);
            targets = self->subs;
        }
        for (auto &q : targets) {
            std::size_t dropped = 0;
            if (!q->tryPush(s) && q->noteDrop(std::chrono::steady_clock::now(), dropped))
                log::printf("[dbus] Signal queue %s full, dropped %d signals, the last %s from %s", q->label(), dropped,
                            s.fullName(), s.sender);
        }
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }

    // Each round dispatches what libdbus holds, sleeps in poll without a time limit, then moves
    // bytes. The lock is released for the sleep, so callers can send; anything other than socket
    // traffic that needs the loop's attention has to go through poke, including the destructor's
    // stop request.
    void run() {
        int fd = -1;
        if (!dbus_connection_get_socket(conn, &fd)) fd = -1;
        bool connected = true;
        while (connected && !stopping.load()) {
            short events = POLLIN;
            {
                std::lock_guard<std::mutex> g(sendMu);
                // Messages may have been queued before the loop started.
                while (dbus_connection_dispatch(conn) == DBUS_DISPATCH_DATA_REMAINS) {
                }
                connected = dbus_connection_get_is_connected(conn);
                // POLLOUT is asked for only with output waiting: a socket is nearly always
                // writable, and poll would otherwise return at once and spin.
                if (dbus_connection_has_messages_to_send(conn)) events |= POLLOUT;
            }
            if (!connected) break;
            pollfd fds[2] = {{wake, POLLIN, 0}, {fd, events, 0}};
            const int n = ::poll(fds, fd >= 0 ? 2 : 1, -1);
            if (n < 0 && errno != EINTR) break;
            // Reading resets the counter; left unread, it would make each later poll return at
            // once.
            if (fds[0].revents & POLLIN) {
                uint64_t v;
                (void)!::read(wake, &v, sizeof v);
            }
            std::lock_guard<std::mutex> g(sendMu);
            // Reads and writes what the socket allows now, without waiting.
            if (!dbus_connection_read_write(conn, 0)) {
                // The connection has ended. What arrived before that is still dispatched, so late
                // replies and signals are not lost.
                while (dbus_connection_dispatch(conn) == DBUS_DISPATCH_DATA_REMAINS) {
                }
                connected = false;
            }
        }
        // Read in exchange, where it turns a wait that ran out into a disconnect error instead of
        // a missing reply.
        closed = true;
    }
};

namespace {

const char *const kNoReply =
    "Did not receive a reply. Possible causes include: the remote application did not send a reply, the message bus "
    "security policy blocked the reply, the reply timeout expired, or the network connection was broken.";

// What a call came back with.
struct Reply {
    bool ok = false;
    std::string errorName, errorText;
    std::vector<Value> values;
    std::string sender; // unique name of the connection that answered

    static Reply failure(const char *name, std::string text) {
        Reply r;
        r.errorName = name;
        r.errorText = std::move(text);
        return r;
    }
    // Reads (and releases) a reply message, nullptr meaning none came.
    static Reply of(DBusMessage *msg) {
        if (!msg) return failure(DBUS_ERROR_NO_REPLY, kNoReply);
        Reply r;
        r.sender = str(dbus_message_get_sender(msg));
        DError de;
        if (dbus_set_error_from_message(&de.e, msg)) {
            r.errorName = de.e.name ? de.e.name : "";
            r.errorText = de.text();
        } else {
            r.ok = true;
            r.values = readAll(msg);
        }
        dbus_message_unref(msg);
        return r;
    }
};

// What a caller waits on until its reply is there. The reply is read on the
// reader thread, which dispatched it. The pending call's notify slot holds one
// reference, the caller another: whichever thread lets go last frees it.
struct Waiter {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    Reply reply;

    // Called by libdbus when the reply is dispatched. The reply is taken out and decoded before
    // w.m is locked, so the waiting caller is held up only for the move.
    static void notify(DBusPendingCall *pending, void *data) {
        Waiter &w = **static_cast<std::shared_ptr<Waiter> *>(data);
        Reply r = Reply::of(dbus_pending_call_steal_reply(pending));
        {
            std::lock_guard<std::mutex> g(w.m);
            w.reply = std::move(r);
            w.done = true;
        }
        w.cv.notify_all();
    }
    static void release(void *data) { delete static_cast<std::shared_ptr<Waiter> *>(data); }
};

// Sends `msg` and waits for its reply, at most `timeout`; lets go of `msg`
// (under the send lock, as the reader may have been the one that wrote it).
Reply exchange(Connection::Impl &impl, DBusMessage *msg, std::chrono::milliseconds timeout) {
    DBusConnection *conn = impl.conn;
    const int ms = static_cast<int>(timeout.count());
    // From the reader thread itself (a filter calling out) nobody else would
    // read the reply.
    if (std::this_thread::get_id() == impl.readerId) {
        // The reader already holds sendMu while it dispatches, so taking it here would deadlock;
        // the blocking libdbus call reads the socket itself.
        DError de;
        DBusMessage *r = dbus_connection_send_with_reply_and_block(conn, msg, ms, &de.e);
        dbus_message_unref(msg);
        return r ? Reply::of(r) : Reply::failure(de.e.name ? de.e.name : "", de.text());
    }
    auto w = std::make_shared<Waiter>();
    DBusPendingCall *pending = nullptr;
    {
        std::lock_guard<std::mutex> g(impl.sendMu);
        const bool sent = dbus_connection_send_with_reply(conn, msg, &pending, ms);
        // Once a pending call exists, msg is kept until the exchange is over; on both of these
        // failures it is released here, still under the lock.
        if (!sent || !pending) dbus_message_unref(msg);
        if (!sent) return Reply::failure(DBUS_ERROR_NO_MEMORY, "dbus: out of memory");
        if (!pending) return Reply::failure(DBUS_ERROR_DISCONNECTED, "Connection is closed");
        // The slot is a heap copy of the shared pointer. Once set_notify succeeds it belongs to
        // libdbus, which frees it through release, so it is deleted by hand only if that fails.
        auto *slot = new std::shared_ptr<Waiter>(w);
        if (!dbus_pending_call_set_notify(pending, &Waiter::notify, slot, &Waiter::release)) {
            delete slot;
            dbus_pending_call_cancel(pending);
            dbus_pending_call_unref(pending);
            dbus_message_unref(msg);
            return Reply::failure(DBUS_ERROR_NO_MEMORY, "dbus: out of memory");
        }
        // What libdbus could not write at once is the reader's to write.
        if (dbus_connection_has_messages_to_send(conn)) impl.poke();
    }
    Reply out;
    bool done;
    {
        // libdbus ends a call at its time-out only when a main loop runs its
        // timers; this wait is the time-out.
        std::unique_lock<std::mutex> lock(w->m);
        // The predicate is tested before sleeping, so a reply dispatched between the unlock of
        // sendMu and this wait is not missed. The wait must not hold sendMu, which the reader
        // needs to deliver the reply.
        done = w->cv.wait_for(lock, timeout, [&] { return w->done; });
        if (done) out = std::move(w->reply);
    }
    if (!done)
        out = Reply::failure(impl.closed.load() ? DBUS_ERROR_DISCONNECTED : DBUS_ERROR_NO_REPLY,
                             impl.closed.load() ? "Connection is closed" : kNoReply);
    std::lock_guard<std::mutex> g(impl.sendMu);
    // Cancelling makes libdbus forget the call, so a reply that arrives later finds no notify to
    // run. One that came in just after the wait ended is discarded with w; the caller still gets
    // the failure.
    if (!done) dbus_pending_call_cancel(pending);
    dbus_pending_call_unref(pending);
    dbus_message_unref(msg);
    return out;
}

} // namespace

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The reader is joined first, so it cannot dispatch while the rest is taken apart. Closing the
// queues wakes consumers blocked in pop. The callbacks are removed before the eventfd they write
// to is closed. No other thread may still be using the connection.
Connection::~Connection() {
    impl_->stopping = true;
    impl_->poke();
    if (impl_->reader.joinable()) impl_->reader.join();
    {
        std::lock_guard<std::mutex> g(impl_->subsMu);
        for (auto &q : impl_->subs) q->close();
        impl_->subs.clear();
    }
    dbus_connection_remove_filter(impl_->conn, &Impl::filter, impl_.get());
    dbus_connection_set_wakeup_main_function(impl_->conn, nullptr, nullptr, nullptr);
    dbus_connection_set_dispatch_status_function(impl_->conn, nullptr, nullptr, nullptr);
    dbus_connection_close(impl_->conn);
    dbus_connection_unref(impl_->conn);
    ::close(impl_->wake);
}

std::unique_ptr<Connection> Connection::session(Error &err) {
    const char *addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!addr || !*addr) {
        err = Error("dbus: couldn't determine address of session bus");
        return nullptr;
    }
    return open(addr, err);
}

std::unique_ptr<Connection> Connection::open(const std::string &address, Error &err) {
    // The static makes this run once per process, before the first connection is opened here;
    // libdbus is then used from several threads.
    static const bool threads = dbus_threads_init_default();
    (void)threads;
    DError e;
    DBusConnection *c = dbus_connection_open_private(address.c_str(), &e.e);
    if (!c) {
        err = Error(e.text());
        return nullptr;
    }
    // Blocks until the bus has assigned the unique name; the reader does not run yet, so it cannot
    // compete for the answer. Each failure path from here on closes and releases c.
    if (!dbus_bus_register(c, &e.e)) {
        err = Error(e.text());
        dbus_connection_close(c);
        dbus_connection_unref(c);
        return nullptr;
    }
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        err = Error(std::string("dbus: eventfd: ") + std::strerror(errno));
        dbus_connection_close(c);
        dbus_connection_unref(c);
        return nullptr;
    }
    // With FALSE the loss of the bus does not end the process; run() notices it and calls then
    // fail.
    dbus_connection_set_exit_on_disconnect(c, FALSE);
    auto impl = std::make_unique<Impl>();
    impl->conn = c;
    impl->wake = wake;
    // The callbacks get the bare address. Moving the unique_ptr below does not move the Impl, so
    // the address holds until the destructor. The callbacks are in place before the reader starts,
    // so its first dispatch already reaches the filter.
    Impl *raw = impl.get();
    dbus_connection_add_filter(c, &Impl::filter, raw, nullptr);
    dbus_connection_set_wakeup_main_function(c, &Impl::wakeup, raw, nullptr);
    dbus_connection_set_dispatch_status_function(c, &Impl::dispatchStatus, raw, nullptr);
    impl->reader = std::thread([raw] { raw->run(); });
    impl->readerId = impl->reader.get_id();
    return std::unique_ptr<Connection>(new Connection(std::move(impl)));
}

// Validates every name first, because the libdbus constructors treat bad ones as programming
// errors. interface may be empty and is then left out of the message. reply and replySender are
// optional and written only on success; an error reply from the peer comes back as its text,
// without the error name.
Error Connection::call(const std::string &destination, const std::string &path, const std::string &member,
                       const std::vector<Value> &args, std::vector<Value> *reply, const std::string &interface,
                       std::chrono::milliseconds timeout, std::string *replySender) {
    if (!validBusName(destination)) return Error("dbus: invalid destination " + destination);
    if (!validObjectPath(path)) return Error("dbus: invalid object path " + path);
    if (!dbus_validate_member(member.c_str(), nullptr)) return Error("dbus: invalid member " + member);
    if (!interface.empty() && !dbus_validate_interface(interface.c_str(), nullptr))
        return Error("dbus: invalid interface " + interface);
    DBusMessage *msg = dbus_message_new_method_call(destination.c_str(), path.c_str(),
                                                    interface.empty() ? nullptr : interface.c_str(), member.c_str());
    if (!msg) return Error("dbus: out of memory");
    if (Error e = appendArgs(msg, args)) {
        dbus_message_unref(msg);
        return e;
    }
    // libdbus reads a negative time-out as its default and INT_MAX as none.
    if (timeout <= std::chrono::milliseconds(0)) timeout = kCallTimeout;
    if (timeout > kCardCallTimeout) timeout = kCardCallTimeout;
    Reply r = exchange(*impl_, msg, timeout);
    if (!r.ok) return Error(r.errorText);
    if (reply) *reply = std::move(r.values);
    if (replySender) *replySender = std::move(r.sender);
    return {};
}

Error Connection::startServiceByName(const std::string &name, uint32_t flags, uint32_t *result) {
    std::vector<Value> reply;
    Error e = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "StartServiceByName",
                   {Value::string(name), Value::uint32(flags)}, &reply, "org.freedesktop.DBus");
    if (!e && result && !reply.empty()) *result = static_cast<uint32_t>(reply[0].toUInt());
    return e;
}

// Asks the bus daemon to route matching signals to this connection. The rule is not tied to a
// queue: the filter offers each arriving signal to all subscribed queues.
Error Connection::addMatch(const std::string &rule) {
    return call("org.freedesktop.DBus", "/org/freedesktop/DBus", "AddMatch", {Value::string(rule)}, nullptr,
                "org.freedesktop.DBus");
}

Error Connection::removeMatch(const std::string &rule) {
    return call("org.freedesktop.DBus", "/org/freedesktop/DBus", "RemoveMatch", {Value::string(rule)}, nullptr,
                "org.freedesktop.DBus");
}

// The order matters: the tracker is listed, then the match is added, then the owner is asked for.
// A change after the match is thus seen by the filter, and the answer to the query fills in only
// if no change came first. Asking before matching could miss a change in between. On failure the
// tracker is dropped and its weak entry goes away at the next owner change.
std::shared_ptr<NameOwner> Connection::trackOwner(const std::string &name, Error &err) {
    if (!validBusName(name)) {
        err = Error("dbus: invalid bus name " + name);
        return nullptr;
    }
    auto tracker = std::make_shared<NameOwner>(name);
    {
        std::lock_guard<std::mutex> g(impl_->subsMu);
        impl_->owners.push_back(tracker);
    }
    if (Error e = addMatch("type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                           "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='" + name + "'")) {
        err = e;
        return nullptr;
    }
    // Built here rather than through call() because the error name is needed below, and call()
    // returns only the text.
    DBusMessage *msg = dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "GetNameOwner");
    if (!msg) {
        err = Error("dbus: out of memory");
        return nullptr;
    }
    if (Error e = appendArgs(msg, {Value::string(name)})) {
        dbus_message_unref(msg);
        err = e;
        return nullptr;
    }
    Reply r = exchange(*impl_, msg, kCallTimeout);
    if (!r.ok) {
        // Nobody owns the name yet: NameOwnerChanged will tell when someone does.
        if (r.errorName != DBUS_ERROR_NAME_HAS_NO_OWNER) {
            err = Error(r.errorText);
            return nullptr;
        }
        tracker->initial("");
        return tracker;
    }
    tracker->initial(r.values.empty() ? std::string() : r.values[0].toString());
    return tracker;
}

// The returned queue is offered every signal the connection gets from now on, whatever its path or
// sender, so the consumer has to filter. The connection keeps a reference until unsubscribe or
// destruction.
std::shared_ptr<SignalQueue> Connection::subscribe(std::size_t capacity, const std::string &label) {
    auto q = std::make_shared<SignalQueue>(capacity, label);
    std::lock_guard<std::mutex> g(impl_->subsMu);
    impl_->subs.push_back(q);
    return q;
}

// The queue is closed even when it is not listed, which wakes a consumer blocked in pop. Signals
// already queued can still be taken.
void Connection::unsubscribe(const std::shared_ptr<SignalQueue> &q) {
    std::lock_guard<std::mutex> g(impl_->subsMu);
    for (auto it = impl_->subs.begin(); it != impl_->subs.end(); ++it) {
        if (*it == q) {
            impl_->subs.erase(it);
            break;
        }
    }
    q->close();
}

// Success means the signal was queued in libdbus, not that anyone received it. It takes sendMu, so
// it must not be called from the reader's own dispatch.
Error Connection::emitSignal(const std::string &path, const std::string &interface, const std::string &member,
                             const std::vector<Value> &args) {
    if (!validObjectPath(path)) return Error("dbus: invalid object path " + path);
    if (!dbus_validate_interface(interface.c_str(), nullptr)) return Error("dbus: invalid interface " + interface);
    if (!dbus_validate_member(member.c_str(), nullptr)) return Error("dbus: invalid member " + member);
    DBusMessage *msg = dbus_message_new_signal(path.c_str(), interface.c_str(), member.c_str());
    if (!msg) return Error("dbus: out of memory");
    if (Error e = appendArgs(msg, args)) {
        dbus_message_unref(msg);
        return e;
    }
    bool ok;
    {
        std::lock_guard<std::mutex> g(impl_->sendMu);
        ok = dbus_connection_send(impl_->conn, msg, nullptr);
        dbus_message_unref(msg);
        if (ok && dbus_connection_has_messages_to_send(impl_->conn)) impl_->poke();
    }
    if (!ok) return Error("dbus: out of memory");
    return {};
}

std::string Connection::uniqueName() const { return str(dbus_bus_get_unique_name(impl_->conn)); }

// A std::string may hold a NUL, and libdbus checks only up to it; without the find, "/a" followed
// by a NUL and more text would pass as "/a".
bool Connection::validObjectPath(const std::string &path) {
    return path.find('\0') == std::string::npos && dbus_validate_path(path.c_str(), nullptr);
}

bool Connection::validBusName(const std::string &name) {
    return name.find('\0') == std::string::npos && dbus_validate_bus_name(name.c_str(), nullptr);
}

} // namespace vx::bus

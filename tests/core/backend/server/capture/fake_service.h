/*
 * Each Service runs a thread that reads its connection, logs every method call and replies with
 * the next scripted answer. Test threads set scripts and read the log under one mutex, while
 * replies and emitted signals go out through send() under another. Check ok() after construction
 * and before emitting, since the constructor reports failure only that way. Set scripts before the
 * code under test makes its calls, as a member with no script gets an empty reply.
 */
#pragma once

// A scripted service on the private session bus (raw libdbus, its own
// connection): owns a bus name, answers method calls from a per-member script
// and logs every call; can emit signals from its connection. Used in place of
// the recorder and input services.

#include <dbus/dbus.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fakebus {

struct Answer {
    // None still sends a reply, a method return without arguments, so the caller does not wait for
    // a timeout. Only the field that belongs to kind is read.
    enum Kind { None, Bool, String, Error, Int } kind = None;
    bool b = false;
    std::string s;
    int i = 0;
    static Answer none() { return {}; }
    static Answer boolean(bool v) { Answer r; r.kind = Bool; r.b = v; return r; }
    static Answer text(std::string v) { Answer r; r.kind = String; r.s = std::move(v); return r; }
    static Answer error() { Answer r; r.kind = Error; return r; }
    static Answer integer(int v) { Answer r; r.kind = Int; r.i = v; return r; }
};

struct Call {
    std::string interface; // "" when the call carries none
    std::string member;
    std::string signature;
    std::string args; // the arguments as text: 1 "x" true (1 "a") [..]
};

// Writes the arguments from the iterator onwards, calling itself for structs and arrays. An int32
// 1, a string x and a struct of 2 and true become 1 "x" (2 true). Unsigned values get a u suffix
// so they differ from int32, and types not handled here appear as ?.
inline void argsText(DBusMessageIter *it, std::string &out) {
    bool first = true;
    do {
        int t = dbus_message_iter_get_arg_type(it);
        // An empty array yields an iterator with no valid element, so the recursion stops here and
        // the text is [].
        if (t == DBUS_TYPE_INVALID) break;
        if (!first) out += ' ';
        first = false;
        if (t == DBUS_TYPE_INT32) {
            dbus_int32_t v;
            dbus_message_iter_get_basic(it, &v);
            out += std::to_string(v);
        } else if (t == DBUS_TYPE_UINT32) {
            dbus_uint32_t v;
            dbus_message_iter_get_basic(it, &v);
            out += std::to_string(v) + "u";
        } else if (t == DBUS_TYPE_BOOLEAN) {
            dbus_bool_t v;
            dbus_message_iter_get_basic(it, &v);
            out += v ? "true" : "false";
        } else if (t == DBUS_TYPE_STRING) {
            const char *v;
            dbus_message_iter_get_basic(it, &v);
            out += std::string("\"") + v + "\"";
        } else if (t == DBUS_TYPE_STRUCT || t == DBUS_TYPE_ARRAY) {
            DBusMessageIter sub;
            dbus_message_iter_recurse(it, &sub);
            out += t == DBUS_TYPE_STRUCT ? "(" : "[";
            argsText(&sub, out);
            out += t == DBUS_TYPE_STRUCT ? ")" : "]";
        } else {
            out += "?";
        }
    } while (dbus_message_iter_next(it));
}

class Service {
public:
    explicit Service(const std::string &name) : name_(name) {
        DBusError err;
        dbus_error_init(&err);
        // The connection must be private: libdbus does not allow closing a shared one, and the
        // destructor closes it.
        conn_ = dbus_bus_get_private(DBUS_BUS_SESSION, &err);
        if (!conn_) return;
        // By default libdbus ends the process when a bus connection drops, which would take the
        // whole test run with it.
        dbus_connection_set_exit_on_disconnect(conn_, FALSE);
        // Without queueing, a name that is already taken fails at once and ok() returns false,
        // rather than the service waiting for it unnoticed.
        if (!name.empty()) owned_ = dbus_bus_request_name(conn_, name.c_str(), DBUS_NAME_FLAG_DO_NOT_QUEUE, &err) ==
                                    DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER;
        dbus_error_free(&err);
        unique_ = dbus_bus_get_unique_name(conn_);
        // Started last, once the name and unique_ are set, so the thread and callers of
        // uniqueName() find them complete.
        thread_ = std::thread([this] { loop(); });
    }
    ~Service() {
        stop_ = true;
        // The thread must have ended before the connection is closed, because loop() uses conn_
        // without a lock.
        if (thread_.joinable()) thread_.join();
        if (conn_) {
            dbus_connection_close(conn_);
            dbus_connection_unref(conn_);
        }
    }
    // True when the connection holds the name (or none was asked for).
    bool ok() const { return conn_ && (name_.empty() || owned_); }
    const std::string &uniqueName() const { return unique_; }

    // The replies of one member, in order; the last one repeats.
    void script(const std::string &member, std::vector<Answer> replies) {
        std::lock_guard<std::mutex> g(m_);
        script_[member] = std::deque<Answer>(replies.begin(), replies.end());
    }
    std::vector<Call> calls() {
        std::lock_guard<std::mutex> g(m_);
        return calls_;
    }
    // The members called, in order.
    std::vector<std::string> members() {
        std::vector<std::string> out;
        // Walks the copy returned by calls(), so the lock is not held here and new calls can
        // arrive meanwhile.
        for (const auto &c : calls()) out.push_back(c.member);
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> g(m_);
        calls_.clear();
    }

    // Emits interface.member at path "/" with int32 arguments.
    void emitInts(const std::string &interface, const std::string &member, const std::vector<int> &values) {
        DBusMessage *m = dbus_message_new_signal("/", interface.c_str(), member.c_str());
        for (int v : values) {
            dbus_int32_t x = v;
            dbus_message_append_args(m, DBUS_TYPE_INT32, &x, DBUS_TYPE_INVALID);
        }
        send(m);
    }
    // Emits a signal whose arguments are a string and an int32.
    void emitStringInt(const std::string &interface, const std::string &member, const std::string &s, int v) {
        DBusMessage *m = dbus_message_new_signal("/", interface.c_str(), member.c_str());
        const char *p = s.c_str();
        dbus_int32_t x = v;
        dbus_message_append_args(m, DBUS_TYPE_STRING, &p, DBUS_TYPE_INT32, &x, DBUS_TYPE_INVALID);
        send(m);
    }

private:
    // Takes over the caller's reference to the message, which must not be used afterwards. The
    // mutex is needed because the service thread sends replies while a test thread may be
    // emitting.
    void send(DBusMessage *m) {
        std::lock_guard<std::mutex> g(sendM_);
        dbus_connection_send(conn_, m, nullptr);
        dbus_connection_flush(conn_);
        dbus_message_unref(m);
    }

    void loop() {
        while (!stop_) {
            // The 20 ms limit bounds how long the loop can sleep before it sees stop_, and so how
            // long the destructor waits. One read may bring in several messages, hence the inner
            // loop until the queue is empty.
            dbus_connection_read_write(conn_, 20);
            while (DBusMessage *msg = dbus_connection_pop_message(conn_)) {
                if (dbus_message_get_type(msg) == DBUS_MESSAGE_TYPE_METHOD_CALL) answer(msg);
                dbus_message_unref(msg);
            }
        }
    }

    void answer(DBusMessage *msg) {
        Call c;
        const char *iface = dbus_message_get_interface(msg);
        c.interface = iface ? iface : "";
        c.member = dbus_message_get_member(msg);
        c.signature = dbus_message_get_signature(msg);
        DBusMessageIter it;
        if (dbus_message_iter_init(msg, &it)) argsText(&it, c.args);
        Answer r;
        {
            std::lock_guard<std::mutex> g(m_);
            // Logged before the reply is sent, so a caller that has its answer can rely on finding
            // the call in calls().
            calls_.push_back(c);
            auto s = script_.find(c.member);
            if (s != script_.end() && !s->second.empty()) {
                r = s->second.front();
                // The last answer is never removed: with the script true, false the calls get
                // true, false, false and so on. An empty script behaves like none.
                if (s->second.size() > 1) s->second.pop_front();
            }
        }
        DBusMessage *reply = r.kind == Answer::Error
                                 ? dbus_message_new_error(msg, "org.freedesktop.DBus.Error.Failed", "scripted failure")
                                 : dbus_message_new_method_return(msg);
        if (r.kind == Answer::Bool) {
            // libdbus reads a 32-bit dbus_bool_t through the pointer, so the one-byte bool must be
            // widened first.
            dbus_bool_t b = r.b;
            dbus_message_append_args(reply, DBUS_TYPE_BOOLEAN, &b, DBUS_TYPE_INVALID);
        } else if (r.kind == Answer::String) {
            const char *p = r.s.c_str();
            dbus_message_append_args(reply, DBUS_TYPE_STRING, &p, DBUS_TYPE_INVALID);
        } else if (r.kind == Answer::Int) {
            dbus_int32_t x = r.i;
            dbus_message_append_args(reply, DBUS_TYPE_INT32, &x, DBUS_TYPE_INVALID);
        }
        send(reply);
    }

    std::string name_;
    DBusConnection *conn_ = nullptr;
    bool owned_ = false;
    std::string unique_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::mutex sendM_;
    std::map<std::string, std::deque<Answer>> script_;
    std::vector<Call> calls_;
};

} // namespace fakebus

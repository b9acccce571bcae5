/*
 * Runs a D-Bus service inside the test process, with a thread of its own that serves the
 * connection while the test drives the code under test. The constructor connects, claims the name,
 * installs the filter and starts the thread; check ok() before relying on anything else. Each
 * incoming method call passes through filter(), which records it, looks up the configured answer
 * and replies. The test thread sets answers and reads copies of the records; one mutex guards
 * both, while the stop and fail-all switches are atomics.
 */
#pragma once

// A renderer service for tests on the sandbox's private bus: owns a bus name,
// records every method call (member, interface field, signature, arguments) and
// answers the members that reply with a boolean by a configurable answer. It
// can also emit signals from its own connection.

#include <dbus/dbus.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vxtest {

struct RecordedCall {
    std::string member;
    std::string interface; // "" when the call carried no interface field
    std::string signature;
    // Other types leave no entry, so positions match the arguments only if all are int32 or
    // boolean: a string followed by 5 gives just {5}.
    std::vector<long long> ints; // int32 and boolean arguments, flattened in order
};

class FakeRenderer {
public:
    // NotABool replies with a string where the caller expects a boolean; Error replies with a
    // D-Bus error.
    enum class Answer { True, False, NotABool, Error };

    // name empty: a plain connection that owns no well-known name.
    explicit FakeRenderer(const std::string &name) {
        DBusError err;
        dbus_error_init(&err);
        // A private connection is not shared with other libdbus users in this process, so it has
        // its own unique name and the destructor may close it.
        conn_ = dbus_bus_get_private(DBUS_BUS_SESSION, &err);
        dbus_error_free(&err);
        if (!conn_) return;
        // Bus connections exit the process on disconnect by default, which would end the whole
        // test run.
        dbus_connection_set_exit_on_disconnect(conn_, FALSE);
        if (!name.empty()) {
            dbus_error_init(&err);
            // Without queueing, a name that already has an owner leaves owned_ false at once, and
            // ok() reports it.
            owned_ = dbus_bus_request_name(conn_, name.c_str(), DBUS_NAME_FLAG_DO_NOT_QUEUE, &err) ==
                     DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER;
            dbus_error_free(&err);
        } else {
            owned_ = true;
        }
        // A filter sees messages for every object path, so no path needs registering. It is
        // installed before the thread starts, so no call is dispatched without it.
        dbus_connection_add_filter(conn_, &FakeRenderer::filter, this, nullptr);
        thread_ = std::thread([this] {
            // The 20 ms timeout bounds how long the loop waits before it looks at stop_ again.
            while (!stop_ && dbus_connection_read_write_dispatch(conn_, 20)) {
            }
        });
    }
    ~FakeRenderer() {
        stop_ = true;
        // The thread must have ended before the connection is closed, since it still dispatches on
        // it. A private connection must be closed before its last unref.
        if (thread_.joinable()) thread_.join();
        if (conn_) {
            dbus_connection_close(conn_);
            dbus_connection_unref(conn_);
        }
    }
    FakeRenderer(const FakeRenderer &) = delete;
    FakeRenderer &operator=(const FakeRenderer &) = delete;

    bool ok() const { return conn_ && owned_; }
    std::string uniqueName() const { return dbus_bus_get_unique_name(conn_); }

    // The answer of one boolean member from now on (default: true).
    void answer(const std::string &member, Answer a) {
        std::lock_guard<std::mutex> g(m_);
        answers_[member] = a;
    }
    // Every member answers with a D-Bus error reply from now on.
    void failAll(bool fail) { failAll_ = fail; }

    std::vector<RecordedCall> calls() const {
        std::lock_guard<std::mutex> g(m_);
        return calls_;
    }
    std::vector<std::string> members() const {
        std::vector<std::string> out;
        // Iterates over a copy, with the lock already released.
        for (const auto &c : calls()) out.push_back(c.member);
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> g(m_);
        calls_.clear();
    }

    // Emits interface.member at path with int32 arguments (or one text when
    // `text` is set).
    void emit(const std::string &path, const std::string &interface, const std::string &member,
              const std::vector<int> &ints, const char *text = nullptr) {
        DBusMessage *m = dbus_message_new_signal(path.c_str(), interface.c_str(), member.c_str());
        DBusMessageIter it;
        dbus_message_iter_init_append(m, &it);
        for (int v : ints) {
            dbus_int32_t x = v;
            dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &x);
        }
        // Strings are appended through the address of the pointer. The text follows any integers,
        // so two of them plus a text give the signature "iis".
        if (text) dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &text);
        dbus_connection_send(conn_, m, nullptr);
        // Blocks until the signal has been written out, so it has left when emit() returns.
        dbus_connection_flush(conn_);
        dbus_message_unref(m);
    }

private:
    // Members outside this list get an empty reply, and an answer() set for them has no effect.
    static bool boolMember(const std::string &m) {
        return m == "play_playlist" || m == "pause_playlist" || m == "init_zones" || m == "add_zone" ||
               m == "update_zone" || m == "remove_zone" || m == "remove_all_zones";
    }

    // Walks arrays and structs depth first: an array of the structs (1,2) and (3,4) becomes
    // 1,2,3,4. An empty array adds nothing.
    static void flatten(DBusMessageIter *it, std::vector<long long> &out) {
        for (;;) {
            int t = dbus_message_iter_get_arg_type(it);
            if (t == DBUS_TYPE_INVALID) return;
            if (t == DBUS_TYPE_INT32) {
                dbus_int32_t v;
                dbus_message_iter_get_basic(it, &v);
                out.push_back(v);
            } else if (t == DBUS_TYPE_BOOLEAN) {
                dbus_bool_t v;
                dbus_message_iter_get_basic(it, &v);
                out.push_back(v ? 1 : 0);
            } else if (t == DBUS_TYPE_ARRAY || t == DBUS_TYPE_STRUCT) {
                DBusMessageIter sub;
                dbus_message_iter_recurse(it, &sub);
                flatten(&sub, out);
            }
            dbus_message_iter_next(it);
        }
    }

    static DBusHandlerResult filter(DBusConnection *c, DBusMessage *m, void *data) {
        auto *self = static_cast<FakeRenderer *>(data);
        if (dbus_message_get_type(m) != DBUS_MESSAGE_TYPE_METHOD_CALL) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        RecordedCall call;
        call.member = dbus_message_get_member(m);
        const char *iface = dbus_message_get_interface(m);
        call.interface = iface ? iface : "";
        call.signature = dbus_message_get_signature(m);
        DBusMessageIter in;
        if (dbus_message_iter_init(m, &in)) flatten(&in, call.ints);
        Answer a = Answer::True;
        {
            // Recorded before the reply is sent, so a caller that has its reply already finds the
            // call in calls(), refused ones included.
            std::lock_guard<std::mutex> g(self->m_);
            self->calls_.push_back(call);
            auto it = self->answers_.find(call.member);
            if (it != self->answers_.end()) a = it->second;
        }
        DBusMessage *reply = nullptr;
        if (self->failAll_ || (boolMember(call.member) && a == Answer::Error)) {
            reply = dbus_message_new_error(m, "com.vomiratest.Error.Failed", "refused by the fake");
        } else {
            reply = dbus_message_new_method_return(m);
            if (boolMember(call.member)) {
                DBusMessageIter out;
                dbus_message_iter_init_append(reply, &out);
                if (a == Answer::NotABool) {
                    const char *s = "yes";
                    dbus_message_iter_append_basic(&out, DBUS_TYPE_STRING, &s);
                } else {
                    dbus_bool_t b = a == Answer::True;
                    dbus_message_iter_append_basic(&out, DBUS_TYPE_BOOLEAN, &b);
                }
            }
        }
        dbus_connection_send(c, reply, nullptr);
        dbus_message_unref(reply);
        // Keeps libdbus from sending its own unknown-method error for the call.
        return DBUS_HANDLER_RESULT_HANDLED;
    }

    DBusConnection *conn_ = nullptr;
    bool owned_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<bool> failAll_{false};
    std::thread thread_;
    mutable std::mutex m_;
    std::vector<RecordedCall> calls_;
    std::map<std::string, Answer> answers_;
};

} // namespace vxtest

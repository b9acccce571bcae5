/*
 * Plays a D-Bus service from inside the test process. The constructor claims the name and starts
 * one thread that dispatches messages; filter() runs on that thread, records the call, looks up
 * its script, waits if told to, and sends what fillReply() builds. The test thread sets scripts
 * and reads copies of the records under the same mutex. Check ok() before relying on the fake,
 * since the name may already be taken, and set a script before the call it is meant for.
 */
#pragma once

// A stand-in for the outside pixel-mapper service on the sandbox's private
// bus: owns com.vomiraserver.Gridweaver on its own connection, answers the
// members the server calls as scripted per member (a value, false, a reply of
// another type, or a value after a delay) and records every call with its
// interface field, signature and arguments. Members it does not know get an
// error reply.

#include <dbus/dbus.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vxtest {

class FakePixelMapper {
public:
    // Slow gives the same reply as Value, only later. False changes just replies that carry a
    // success flag.
    enum class Answer { Value, False, WrongType, Slow };

    struct Call {
        std::string member;
        // D-Bus lets a method call leave out its interface, so its presence is recorded apart from
        // the member name.
        bool hasInterface = false;
        std::string signature;
        std::string args; // the arguments as text: "[1 2]", "(a b)", "true", "5"
    };

    FakePixelMapper() {
        DBusError err;
        dbus_error_init(&err);
        // A private connection is not shared with other libdbus users in this process, so the
        // thread below dispatches only the fake's own traffic.
        conn_ = dbus_bus_get_private(DBUS_BUS_SESSION, &err);
        if (conn_) {
            // Without queueing, a name that is already owned is refused at once and owner_ stays
            // false, instead of the fake becoming owner at some later time.
            const int r = dbus_bus_request_name(conn_, "com.vomiraserver.Gridweaver", DBUS_NAME_FLAG_DO_NOT_QUEUE, &err);
            owner_ = r == DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER;
            // libdbus ends the process by default when a bus connection drops, which would take
            // the whole test run with it.
            dbus_connection_set_exit_on_disconnect(conn_, FALSE);
            // Installed before the thread starts. Calls that come in after the name is claimed
            // stay queued until the thread dispatches them, so none gets past the filter.
            dbus_connection_add_filter(conn_, &FakePixelMapper::filter, this, nullptr);
            thread_ = std::thread([this] {
                // The 20 ms timeout bounds how long an idle thread takes to notice stop_.
                while (!stop_ && dbus_connection_read_write_dispatch(conn_, 20)) {
                }
            });
        }
        dbus_error_free(&err);
    }

    ~FakePixelMapper() {
        stop_ = true;
        // Joined first, so that the connection is no longer in use by the thread when it is
        // closed. A slow answer in progress delays this until its time runs out or release() is
        // called, as that wait does not look at stop_.
        if (thread_.joinable()) thread_.join();
        if (conn_) {
            // Released synchronously, so the next owner can take the name at once.
            if (owner_) {
                DBusError err;
                dbus_error_init(&err);
                dbus_bus_release_name(conn_, "com.vomiraserver.Gridweaver", &err);
                dbus_error_free(&err);
            }
            // libdbus requires a private connection to be closed explicitly before its last
            // reference is dropped.
            dbus_connection_close(conn_);
            dbus_connection_unref(conn_);
        }
    }

    // True once the fake owns the bus name.
    bool ok() const { return conn_ && owner_; }

    // Replaces an earlier script for the member and stays in force for later calls. A member
    // without a script answers Value; the delay matters only for Slow.
    void script(const std::string &member, Answer a, std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
        std::lock_guard<std::mutex> g(mu_);
        scripts_[member] = {a, delay};
    }

    // Returns a copy, so the caller can walk it while the thread goes on recording.
    std::vector<Call> calls() const {
        std::lock_guard<std::mutex> g(mu_);
        return calls_;
    }
    std::vector<Call> callsOf(const std::string &member) const {
        std::vector<Call> out;
        for (const auto &c : calls())
            if (c.member == member) out.push_back(c);
        return out;
    }
    // Forgets the recorded calls only; scripts and an earlier release() stay in effect.
    void clear() {
        std::lock_guard<std::mutex> g(mu_);
        calls_.clear();
    }
    // Calls received and not answered yet.
    int pending() const { return pending_; }
    // Ends the wait of every slow answer now, so a test can hold a call for as
    // long as it needs and no longer.
    void release() { released_ = true; }

private:
    struct Script {
        Answer answer = Answer::Value;
        std::chrono::milliseconds delay{0};
    };

    // Renders the arguments from the iterator's position to the end of its level, separated by
    // spaces, and calls itself for arrays and structs. An int array of 3 and 4 gives "[3 4]", an
    // empty array "[]", and an array of int pairs "[(1 10) (2 1)]". Strings are not quoted, and
    // other types show as "?".
    static std::string text(DBusMessageIter *it) {
        std::string out;
        bool first = true;
        while (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_INVALID) {
            if (!first) out += " ";
            first = false;
            const int t = dbus_message_iter_get_arg_type(it);
            if (t == DBUS_TYPE_INT32) {
                dbus_int32_t v;
                dbus_message_iter_get_basic(it, &v);
                out += std::to_string(v);
            } else if (t == DBUS_TYPE_BOOLEAN) {
                dbus_bool_t v;
                dbus_message_iter_get_basic(it, &v);
                out += v ? "true" : "false";
            } else if (t == DBUS_TYPE_STRING) {
                const char *s;
                dbus_message_iter_get_basic(it, &s);
                out += s;
            } else if (t == DBUS_TYPE_ARRAY || t == DBUS_TYPE_STRUCT) {
                DBusMessageIter sub;
                dbus_message_iter_recurse(it, &sub);
                out += (t == DBUS_TYPE_ARRAY ? "[" : "(") + text(&sub) + (t == DBUS_TYPE_ARRAY ? "]" : ")");
            } else {
                out += "?";
            }
            dbus_message_iter_next(it);
        }
        return out;
    }

    static void appendInt(DBusMessageIter *it, dbus_int32_t v) { dbus_message_iter_append_basic(it, DBUS_TYPE_INT32, &v); }
    static void appendBool(DBusMessageIter *it, bool b) {
        // libdbus reads a 32-bit dbus_bool_t through the pointer, so a one-byte C++ bool cannot be
        // passed directly.
        dbus_bool_t v = b;
        dbus_message_iter_append_basic(it, DBUS_TYPE_BOOLEAN, &v);
    }
    // For strings libdbus expects the address of the char pointer, not the pointer itself.
    static void appendString(DBusMessageIter *it, const char *s) { dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &s); }

    // The scripted reply of each member; false for the reply's "valid" flag
    // or bool when the answer is False.
    static bool fillReply(const std::string &member, bool value, DBusMessageIter *out) {
        static const char *const boolMembers[] = {"set_converter_network_config", "activate_pixel_map",
                                                  "generate_pixel_map",           "import_pixel_map",
                                                  "capture_artnet_nodes",         "import_artnet_nodes",
                                                  "set_active_universes",         "set_unicast_enabled"};
        for (const char *m : boolMembers) {
            // These members reply with one bare boolean, which is the value itself.
            if (member == m) {
                appendBool(out, value);
                return true;
            }
        }
        DBusMessageIter s, sub, a, f, fa, c;
        if (member == "get_converter_status") {
            // The replies of this member, get_last_result and get_converter_network_config have no
            // flag to turn, so a False script leaves them unchanged.
            appendInt(out, 7);
        } else if (member == "get_last_result") {
            dbus_message_iter_open_container(out, DBUS_TYPE_STRUCT, nullptr, &s);
            appendInt(&s, 3);
            appendBool(&s, true);
            dbus_message_iter_close_container(out, &s);
        } else if (member == "get_converter_network_config") {
            dbus_message_iter_open_container(out, DBUS_TYPE_STRUCT, nullptr, &s);
            appendString(&s, "10.0.0.5");
            appendString(&s, "255.255.0.0");
            dbus_message_iter_close_container(out, &s);
        } else if (member == "serialize_pixel_map") {
            // The reply has the signature (b(ii)isa(iia(ii))). A false value changes only the
            // leading flag; the rest is still sent in full, so the caller has to look at the flag.
            dbus_message_iter_open_container(out, DBUS_TYPE_STRUCT, nullptr, &s);
            appendBool(&s, value);
            dbus_message_iter_open_container(&s, DBUS_TYPE_STRUCT, nullptr, &sub);
            appendInt(&sub, 16);
            appendInt(&sub, 9);
            dbus_message_iter_close_container(&s, &sub);
            appendInt(&s, 24);
            appendString(&s, "logo.png");
            // An array needs its element signature when opened, while a struct takes null because
            // its type follows from what is appended.
            dbus_message_iter_open_container(&s, DBUS_TYPE_ARRAY, "(iia(ii))", &a);
            const int fixtures[2][2] = {{1, 10}, {2, 1}};
            for (int k = 0; k < 2; ++k) {
                dbus_message_iter_open_container(&a, DBUS_TYPE_STRUCT, nullptr, &f);
                appendInt(&f, fixtures[k][0]);
                appendInt(&f, fixtures[k][1]);
                dbus_message_iter_open_container(&f, DBUS_TYPE_ARRAY, "(ii)", &fa);
                // The first fixture gets two channel pairs and the second one: with k = 0 they are
                // (0 5) and (1 4), with k = 1 just (1 5). The different lengths and values show up
                // a mix-up between fixtures or fields.
                for (int ch = 0; ch < 2 - k; ++ch) {
                    dbus_message_iter_open_container(&fa, DBUS_TYPE_STRUCT, nullptr, &c);
                    appendInt(&c, ch + k);
                    appendInt(&c, 5 - ch);
                    dbus_message_iter_close_container(&fa, &c);
                }
                dbus_message_iter_close_container(&f, &fa);
                dbus_message_iter_close_container(&a, &f);
            }
            dbus_message_iter_close_container(&s, &a);
            dbus_message_iter_close_container(out, &s);
        } else if (member == "serialize_artnet_nodes") {
            dbus_message_iter_open_container(out, DBUS_TYPE_STRUCT, nullptr, &s);
            appendBool(&s, value);
            dbus_message_iter_open_container(&s, DBUS_TYPE_ARRAY, "(is)", &a);
            const std::pair<int, const char *> nodes[] = {{1, "10.0.0.7"}, {4, "10.0.0.8"}};
            for (const auto &n : nodes) {
                dbus_message_iter_open_container(&a, DBUS_TYPE_STRUCT, nullptr, &f);
                appendInt(&f, n.first);
                appendString(&f, n.second);
                dbus_message_iter_close_container(&a, &f);
            }
            dbus_message_iter_close_container(&s, &a);
            dbus_message_iter_close_container(out, &s);
        } else {
            // Nothing has been appended at this point; filter() turns the false into an error
            // reply.
            return false;
        }
        return true;
    }

    static DBusHandlerResult filter(DBusConnection *conn, DBusMessage *m, void *data) {
        auto *self = static_cast<FakePixelMapper *>(data);
        // Signals and replies, such as the bus's own notices to this connection, go on to
        // libdbus's normal handling.
        if (dbus_message_get_type(m) != DBUS_MESSAGE_TYPE_METHOD_CALL) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        Call call;
        call.member = dbus_message_get_member(m);
        call.hasInterface = dbus_message_get_interface(m) != nullptr;
        call.signature = dbus_message_get_signature(m);
        DBusMessageIter in;
        // Returns false for a call without arguments, which leaves args empty.
        if (dbus_message_iter_init(m, &in)) call.args = text(&in);
        Script script;
        {
            // The script is copied in this short scope so the lock is free during a slow answer;
            // the test can then read calls() while the call is held.
            std::lock_guard<std::mutex> g(self->mu_);
            self->calls_.push_back(call);
            auto it = self->scripts_.find(call.member);
            if (it != self->scripts_.end()) script = it->second;
        }
        // Raised after the call is recorded, so a test that sees pending() above zero also finds
        // the call in calls().
        ++self->pending_;
        if (script.answer == Answer::Slow) {
            const auto end = std::chrono::steady_clock::now() + script.delay;
            // This holds the only dispatching thread, so further calls wait unread in the
            // connection and are not recorded until this one is answered.
            while (!self->released_ && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        DBusMessage *reply = dbus_message_new_method_return(m);
        DBusMessageIter out;
        dbus_message_iter_init_append(reply, &out);
        bool known = true;
        // Skips fillReply(), so even a member the fake does not know gets this string and not the
        // error.
        if (script.answer == Answer::WrongType) appendString(&out, "unexpected");
        else known = fillReply(call.member, script.answer != Answer::False, &out);
        if (!known) {
            dbus_message_unref(reply);
            reply = dbus_message_new_error(m, "org.freedesktop.DBus.Error.UnknownMethod", "no such member");
        }
        // Counted out before the reply goes: a caller that has its answer never
        // finds its own call still pending.
        --self->pending_;
        dbus_connection_send(conn, reply, nullptr);
        // Pushes the reply out now, because send() only queues it.
        dbus_connection_flush(conn);
        dbus_message_unref(reply);
        // Tells libdbus the call is answered, so it does not add an error reply of its own.
        return DBUS_HANDLER_RESULT_HANDLED;
    }

    DBusConnection *conn_ = nullptr;
    bool owner_ = false;
    std::atomic<bool> stop_{false};
    // Never above 1, as one thread handles the calls in turn.
    std::atomic<int> pending_{0};
    // Not reset once set, so later slow answers on the same fake do not wait either.
    std::atomic<bool> released_{false};
    std::thread thread_;
    // Guards scripts_ and calls_; mutable so that the const readers can lock it.
    mutable std::mutex mu_;
    std::map<std::string, Script> scripts_;
    std::vector<Call> calls_;
};

} // namespace vxtest

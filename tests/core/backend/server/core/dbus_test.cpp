// The session-bus client on the sandbox's private bus: calls without an
// interface field and with typed arguments, StartServiceByName, AddMatch, and
// signal fan-out to bounded queues that never hold up the bus reader.

#include "bus/dbus_client.h"
#include "util/syslog.h"

#include <dbus/dbus.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <unistd.h>
#include <thread>

using vx::bus::Connection;
using vx::bus::Signal;
using vx::bus::Value;
using namespace std::chrono_literals;

namespace {

// A peer on its own raw connection: owns a name and answers every method call
// with its member, its interface ("<none>" when absent), its signature and its
// arguments echoed back.
class Responder {
public:
    explicit Responder(const char *name) {
        DBusError err;
        dbus_error_init(&err);
        conn_ = dbus_bus_get_private(DBUS_BUS_SESSION, &err);
        if (!conn_) return;
        dbus_bus_request_name(conn_, name, DBUS_NAME_FLAG_DO_NOT_QUEUE, &err);
        dbus_error_free(&err);
        dbus_connection_set_exit_on_disconnect(conn_, FALSE);
        dbus_connection_add_filter(conn_, &Responder::filter, this, nullptr);
        thread_ = std::thread([this] {
            while (!stop_ && dbus_connection_read_write_dispatch(conn_, 50)) {
            }
        });
    }
    ~Responder() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (conn_) {
            dbus_connection_close(conn_);
            dbus_connection_unref(conn_);
        }
    }
    bool ok() const { return conn_ != nullptr; }
    DBusConnection *raw() { return conn_; }

private:
    static DBusHandlerResult filter(DBusConnection *c, DBusMessage *m, void *) {
        if (dbus_message_get_type(m) != DBUS_MESSAGE_TYPE_METHOD_CALL) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        DBusMessage *reply = dbus_message_new_method_return(m);
        const char *member = dbus_message_get_member(m);
        const char *iface = dbus_message_get_interface(m);
        const char *none = "<none>";
        const char *sig = dbus_message_get_signature(m);
        DBusMessageIter out, in;
        dbus_message_iter_init_append(reply, &out);
        dbus_message_iter_append_basic(&out, DBUS_TYPE_STRING, &member);
        dbus_message_iter_append_basic(&out, DBUS_TYPE_STRING, iface ? &iface : &none);
        dbus_message_iter_append_basic(&out, DBUS_TYPE_STRING, &sig);
        // Echo an int32 first argument, the common case of the services.
        if (dbus_message_iter_init(m, &in) && dbus_message_iter_get_arg_type(&in) == DBUS_TYPE_INT32) {
            dbus_int32_t v;
            dbus_message_iter_get_basic(&in, &v);
            dbus_message_iter_append_basic(&out, DBUS_TYPE_INT32, &v);
        }
        dbus_connection_send(c, reply, nullptr);
        dbus_message_unref(reply);
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    DBusConnection *conn_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Started by the bus as an activatable service (see StartServiceByName): act as
// a responder for a while, then leave.
const bool kResponderMode = [] {
    const char *name = std::getenv("VX_TEST_RESPONDER");
    if (!name) return false;
    {
        Responder r(name);
        std::this_thread::sleep_for(20s);
    }
    std::_Exit(0);
}();

bool sandbox_wait(const std::function<bool()> &pred) {
    for (int i = 0; i < 1000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return pred();
}

std::unique_ptr<Connection> connect() {
    vx::Error err;
    auto c = Connection::session(err);
    EXPECT_TRUE(c) << err.message();
    return c;
}

TEST(Bus, CallsCarryNoInterfaceFieldAndTypedArguments) {
    Responder peer("com.vomiratest.Echo");
    ASSERT_TRUE(peer.ok());
    auto c = connect();
    ASSERT_TRUE(c);
    struct Case {
        std::vector<Value> args;
        std::string signature;
    };
    const Case cases[] = {
        {{Value::int32(3)}, "i"},
        {{Value::string("x"), Value::boolean(true), Value::uint32(7)}, "sbu"},
        {{Value::array("i", {Value::int32(1), Value::int32(2)})}, "ai"},
        {{Value::structure({Value::int32(1), Value::int32(5), Value::array("i", {Value::int32(0)})})}, "(iiai)"},
        {{Value::array("(issisi)", {Value::structure({Value::int32(1), Value::string("s"), Value::string("l"),
                                                      Value::int32(0), Value::string("10.0.0.1"), Value::int32(6454)})})},
         "a(issisi)"},
        {{Value::variant(Value::dbl(1.5))}, "v"},
    };
    for (const auto &k : cases) {
        std::vector<Value> reply;
        vx::Error e = c->call("com.vomiratest.Echo", "/logger", "setLevel", k.args, &reply);
        ASSERT_TRUE(e.ok()) << e.message();
        ASSERT_GE(reply.size(), 3u);
        EXPECT_EQ(reply[0].toString(), "setLevel");
        EXPECT_EQ(reply[1].toString(), "<none>");
        EXPECT_EQ(reply[2].toString(), k.signature);
    }
    std::vector<Value> reply;
    ASSERT_TRUE(c->call("com.vomiratest.Echo", "/", "play_playlist", {Value::int32(-5)}, &reply).ok());
    ASSERT_EQ(reply.size(), 4u);
    EXPECT_EQ(reply[3].toInt(), -5);
    // With an interface given, it is sent.
    ASSERT_TRUE(c->call("com.vomiratest.Echo", "/", "m", {}, &reply, "com.vomiratest.Iface").ok());
    EXPECT_EQ(reply[1].toString(), "com.vomiratest.Iface");
}

TEST(Bus, MalformedInputIsAnErrorNotACrash) {
    auto c = connect();
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->call("com.vomiratest.Echo", "no/slash", "m"));
    EXPECT_TRUE(c->call("com.vomiratest.Echo", "/", "bad-member"));
    EXPECT_TRUE(c->call("not a name", "/", "m"));
    EXPECT_TRUE(c->call("com.vomiratest.Echo", "/", "m", {Value::string("\xff\xfe")}));
    EXPECT_TRUE(c->call("com.vomiratest.Echo", "/", "m", {Value::array("i", {Value::string("x")})}));
    EXPECT_TRUE(c->call("com.vomiratest.Nobody", "/", "m")); // no such service
}

TEST(Bus, StartServiceByName) {
    Responder peer("com.vomiratest.Running");
    ASSERT_TRUE(peer.ok());
    auto c = connect();
    ASSERT_TRUE(c);
    // An activatable service: this test program, started by the bus, answering
    // as com.vomiratest.Activated.
    char self[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    {
        std::ofstream f("/sandbox/services/com.vomiratest.Activated.service");
        f << "[D-BUS Service]\nName=com.vomiratest.Activated\nExec=/usr/bin/env VX_TEST_RESPONDER=com.vomiratest.Activated "
          << self << "\n";
    }
    ASSERT_TRUE(c->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "ReloadConfig", {}, nullptr,
                        "org.freedesktop.DBus").ok());
    uint32_t result = 0;
    vx::Error e = c->startServiceByName("com.vomiratest.Activated", 0, &result);
    ASSERT_TRUE(e.ok()) << e.message();
    EXPECT_EQ(result, 1u); // started
    e = c->startServiceByName("com.vomiratest.Activated", 0, &result);
    ASSERT_TRUE(e.ok()) << e.message();
    EXPECT_EQ(result, 2u); // already running
    std::vector<Value> reply;
    ASSERT_TRUE(c->call("com.vomiratest.Activated", "/", "ping", {}, &reply).ok());
    EXPECT_EQ(reply[0].toString(), "ping");
    // A name that no service file provides is an error, owned or not.
    EXPECT_TRUE(c->startServiceByName("com.vomiratest.Running"));
    EXPECT_TRUE(c->startServiceByName("com.vomiratest.NotInstalled"));
}

TEST(Bus, SignalsFanOutToEveryQueueAndAFullQueueDrops) {
    Responder emitter("com.vomiratest.Emitter");
    ASSERT_TRUE(emitter.ok());
    auto c = connect();
    ASSERT_TRUE(c);
    vx::log::openSyslog("dbus-test");
    auto small = c->subscribe(1, "small");
    auto big = c->subscribe(100, "big");
    ASSERT_TRUE(c->addMatch("type='signal',interface='com.vomiratest.Signals'").ok());

    auto emit = [&](int32_t key) {
        DBusMessage *m = dbus_message_new_signal("/", "com.vomiratest.Signals", "OnTrigger");
        dbus_int32_t k = key, sub = key * 10;
        dbus_message_append_args(m, DBUS_TYPE_INT32, &k, DBUS_TYPE_INT32, &sub, DBUS_TYPE_INVALID);
        dbus_connection_send(emitter.raw(), m, nullptr);
        dbus_connection_flush(emitter.raw());
        dbus_message_unref(m);
    };
    for (int i = 1; i <= 20; ++i) emit(i);

    // Every signal reaching the connection arrives (the bus's own NameAcquired
    // too); consumers pick theirs by full name.
    auto next = [](vx::bus::SignalQueue &q, Signal &s) {
        while (q.pop(s, 10s))
            if (s.fullName() == "com.vomiratest.Signals.OnTrigger") return true;
        return false;
    };
    // The big queue gets all twenty, in order, although the small one is full.
    for (int i = 1; i <= 20; ++i) {
        Signal s;
        ASSERT_TRUE(next(*big, s)) << i;
        ASSERT_EQ(s.args.size(), 2u);
        EXPECT_EQ(s.args[0].toInt(), i);
        EXPECT_EQ(s.args[1].toInt(), i * 10);
    }
    EXPECT_EQ(small->size(), 1u);
    // The drops are reported, but not one line per signal: at most one a second.
    auto reports = [] {
        std::ifstream f("/sandbox/syslog.log");
        std::string line;
        int n = 0;
        while (std::getline(f, line)) n += line.find("Signal queue small full, dropped") != std::string::npos;
        return n;
    };
    for (int i = 0; i < 100 && reports() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_GE(reports(), 1);
    EXPECT_LE(reports(), 3); // twenty signals, nineteen dropped

    // Calls still go through: the reader was never blocked.
    std::vector<Value> reply;
    vx::Error e = c->call("com.vomiratest.Emitter", "/", "ping", {}, &reply);
    EXPECT_TRUE(e.ok()) << e.message();

    c->unsubscribe(small);
    emit(99);
    Signal s;
    ASSERT_TRUE(next(*big, s));
    EXPECT_EQ(s.args[0].toInt(), 99);
    EXPECT_EQ(small->size(), 1u); // nothing new after unsubscribing
}

// Calls from several threads at once, while a peer floods the connection with
// signals: each caller gets the reply to its own call, and every queue still
// gets every signal in order.
TEST(Bus, ConcurrentCallersGetTheirOwnRepliesWhileSignalsFlow) {
    Responder peer("com.vomiratest.Busy");
    ASSERT_TRUE(peer.ok());
    Responder emitter("com.vomiratest.Flood");
    ASSERT_TRUE(emitter.ok());
    auto c = connect();
    ASSERT_TRUE(c);
    constexpr int kSignals = 300;
    auto first = c->subscribe(kSignals + 50, "first");
    auto second = c->subscribe(kSignals + 50, "second");
    ASSERT_TRUE(c->addMatch("type='signal',interface='com.vomiratest.Flood'").ok());

    constexpr int kThreads = 6, kCalls = 40;
    std::atomic<int> wrong{0}, failed{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t)
        callers.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                const int32_t mine = t * 1000 + i;
                std::vector<Value> reply;
                if (c->call("com.vomiratest.Busy", "/", "echo", {Value::int32(mine)}, &reply)) {
                    ++failed;
                    continue;
                }
                if (reply.size() != 4 || reply[3].toInt() != mine) ++wrong;
            }
        });
    std::thread flood([&] {
        for (int i = 0; i < kSignals; ++i) {
            DBusMessage *m = dbus_message_new_signal("/", "com.vomiratest.Flood", "Tick");
            dbus_int32_t k = i;
            dbus_message_append_args(m, DBUS_TYPE_INT32, &k, DBUS_TYPE_INVALID);
            dbus_connection_send(emitter.raw(), m, nullptr);
            dbus_message_unref(m);
        }
        dbus_connection_flush(emitter.raw());
    });
    for (auto &t : callers) t.join();
    flood.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
    for (auto *q : {first.get(), second.get()}) {
        int expect = 0;
        Signal s;
        while (expect < kSignals && q->pop(s, 10s))
            if (s.fullName() == "com.vomiratest.Flood.Tick") {
                ASSERT_EQ(s.args.size(), 1u);
                EXPECT_EQ(s.args[0].toInt(), expect) << q->label();
                ++expect;
            }
        EXPECT_EQ(expect, kSignals) << q->label();
    }
}

// A consumer that answers each signal with a call: the call's reply and the
// next signal come through the same reader.
TEST(Bus, ACallMadeOnReceiptOfASignalCompletes) {
    Responder peer("com.vomiratest.Answer");
    ASSERT_TRUE(peer.ok());
    auto c = connect();
    ASSERT_TRUE(c);
    auto q = c->subscribe(10, "consumer");
    ASSERT_TRUE(c->addMatch("type='signal',interface='com.vomiratest.Ask'").ok());
    std::atomic<int> answered{0};
    std::thread consumer([&] {
        Signal s;
        while (answered < 3 && q->pop(s, 20s)) {
            if (s.fullName() != "com.vomiratest.Ask.Now") continue;
            std::vector<Value> reply;
            if (!c->call("com.vomiratest.Answer", "/", "echo", {Value::int32(answered + 7)}, &reply) &&
                reply.size() == 4 && reply[3].toInt() == answered + 7)
                ++answered;
            else
                break;
        }
    });
    for (int i = 0; i < 3; ++i) {
        const int before = answered;
        ASSERT_TRUE(c->emitSignal("/", "com.vomiratest.Ask", "Now").ok());
        ASSERT_TRUE(sandbox_wait([&] { return answered > before; })) << i;
    }
    consumer.join();
    EXPECT_EQ(answered.load(), 3);
}

// An error reply keeps its name and message; a name nobody owns fails at once.
TEST(Bus, ErrorRepliesCarryTheirMessage) {
    auto c = connect();
    ASSERT_TRUE(c);
    vx::Error e = c->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "GetNameOwner",
                          {Value::string("com.vomiratest.NoOwnerHere")}, nullptr, "org.freedesktop.DBus");
    ASSERT_TRUE(e);
    EXPECT_NE(e.message().find("com.vomiratest.NoOwnerHere"), std::string::npos) << e.message();
    vx::Error err;
    auto owner = c->trackOwner("com.vomiratest.NoOwnerHere", err);
    ASSERT_TRUE(owner) << err.message();
    EXPECT_EQ(owner->owner(), "");
}

std::string uniqueNameOf(DBusConnection *c) { return dbus_bus_get_unique_name(c); }

TEST(Bus, OwnerTrackerFollowsTheNameAndIgnoresImpostors) {
    auto c = connect();
    ASSERT_TRUE(c);
    vx::Error err;
    auto early = c->trackOwner("com.vomiratest.Tracked", err);
    ASSERT_TRUE(early) << err.message();
    EXPECT_EQ(early->owner(), "");
    EXPECT_FALSE(early->isOwner(""));

    auto impostor = std::make_unique<Responder>("com.vomiratest.Other");
    ASSERT_TRUE(impostor->ok());
    const std::string impostorName = uniqueNameOf(impostor->raw());
    std::string ownerName;
    {
        Responder owner("com.vomiratest.Tracked");
        ASSERT_TRUE(owner.ok());
        ownerName = uniqueNameOf(owner.raw());
        ASSERT_TRUE(sandbox_wait([&] { return early->owner() == ownerName; }));
        EXPECT_TRUE(early->isOwner(ownerName));
        EXPECT_FALSE(early->isOwner(impostorName));

        // Tracking a name that is owned already reads the owner at once.
        auto late = c->trackOwner("com.vomiratest.Tracked", err);
        ASSERT_TRUE(late) << err.message();
        EXPECT_EQ(late->owner(), ownerName);

        // A forged NameOwnerChanged from another connection changes nothing.
        ASSERT_TRUE(c->addMatch("type='signal',member='NameOwnerChanged'").ok());
        auto q = c->subscribe(10, "forged");
        DBusMessage *m = dbus_message_new_signal("/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged");
        const char *name = "com.vomiratest.Tracked";
        const char *old = ownerName.c_str();
        const char *now = impostorName.c_str();
        dbus_message_append_args(m, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &old, DBUS_TYPE_STRING, &now,
                                 DBUS_TYPE_INVALID);
        dbus_connection_send(impostor->raw(), m, nullptr);
        dbus_connection_flush(impostor->raw());
        dbus_message_unref(m);
        // The bus keeps one sender's messages in order: the signal came before this reply.
        ASSERT_TRUE(c->call("com.vomiratest.Other", "/", "ping").ok());
        Signal s;
        bool seen = false;
        while (!seen && q->pop(s, 20s))
            seen = s.fullName() == "org.freedesktop.DBus.NameOwnerChanged" && s.sender == impostorName;
        ASSERT_TRUE(seen) << "the forged signal never reached the connection";
        EXPECT_EQ(early->owner(), ownerName);
        EXPECT_EQ(late->owner(), ownerName);
    }
    // The owner left: nobody owns the name.
    ASSERT_TRUE(sandbox_wait([&] { return early->owner().empty(); }));
    EXPECT_FALSE(early->isOwner(ownerName));

    // A new owner is followed.
    Responder next("com.vomiratest.Tracked");
    ASSERT_TRUE(next.ok());
    ASSERT_TRUE(sandbox_wait([&] { return early->owner() == uniqueNameOf(next.raw()); }));
    EXPECT_NE(early->owner(), ownerName);

    EXPECT_FALSE(c->trackOwner("not a name", err));
    EXPECT_TRUE(err);
}

TEST(Bus, DroppedSignalsAreReportedAtMostOnceASecondWithTheirCount) {
    vx::bus::SignalQueue q(1, "q");
    const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
    struct Case {
        std::chrono::milliseconds at;
        bool line;
        std::size_t count;
    };
    const Case cases[] = {
        {0ms, true, 1},       // the first drop is reported at once
        {10ms, false, 0},     {500ms, false, 0}, {999ms, false, 0},
        {1000ms, true, 4},    // a second later: the three held back and this one
        {1999ms, false, 0},
        {5000ms, true, 2},    // a quiet spell does not lose the held-back drop
        {5001ms, false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.at.count());
        std::size_t count = 0;
        EXPECT_EQ(q.noteDrop(t0 + c.at, count), c.line);
        if (c.line) {
            EXPECT_EQ(count, c.count);
        }
    }
}

// A peer that owns a name and never answers.
TEST(Bus, CallsToAPeerThatNeverAnswersEnd) {
    DBusError err;
    dbus_error_init(&err);
    DBusConnection *silent = dbus_bus_get_private(DBUS_BUS_SESSION, &err);
    ASSERT_NE(silent, nullptr);
    dbus_connection_set_exit_on_disconnect(silent, FALSE);
    dbus_bus_request_name(silent, "com.vomiratest.Silent", DBUS_NAME_FLAG_DO_NOT_QUEUE, &err);
    dbus_error_free(&err);
    auto c = connect();
    ASSERT_TRUE(c);
    // libdbus reads INT_MAX milliseconds as "no time-out": the client caps it.
    vx::Error e = c->call("com.vomiratest.Silent", "/", "hang", {}, nullptr, {},
                          std::chrono::milliseconds(0x7fffffff));
    EXPECT_TRUE(e);
    dbus_connection_close(silent);
    dbus_connection_unref(silent);
}

TEST(Bus, SessionWithoutAddressFails) {
    const char *saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    std::string keep = saved ? saved : "";
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    vx::Error err;
    EXPECT_FALSE(Connection::session(err));
    EXPECT_TRUE(err);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", keep.c_str(), 1);
    EXPECT_FALSE(Connection::open("unix:path=/nonexistent/socket", err));
    EXPECT_TRUE(err);
}

} // namespace

// The log level reaches the active renderer's logger object on the private
// session bus: member "setLevel" without an interface field, one int32.

#include "bus/dbus_client.h"
#include "admin/logger.h"
#include "response.h"
#include "util/app.h"

#include <dbus/dbus.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace vx;

// The ThreadSanitizer suppression of libdbus's own lock order comes with the
// bus client (bus/dbus_client.cpp).

namespace {

// One received method call, copied out of the D-Bus message so that it outlives it.
struct SeenCall {
    bool hasInterface;
    std::string path, member, signature;
    // Stays 0 when the first argument is not an int32.
    int32_t level;
};

// A renderer's logger object: answers every setLevel with an empty reply.
class FakeLoggerService {
public:
    // Uses a private connection, which this object may close itself; libdbus forbids that for
    // shared ones. If connecting fails, conn_ stays null, no thread starts and ok() returns false.
    // The name is requested before the thread starts, so it is already settled when the
    // constructor returns.
    explicit FakeLoggerService(const char *name)
    {
        DBusError err;
        dbus_error_init(&err);
        conn_ = dbus_bus_get_private(DBUS_BUS_SESSION, &err);
        if (!conn_)
            return;
        // libdbus by default ends the process when a bus connection drops, which would take the
        // whole test run with it.
        dbus_connection_set_exit_on_disconnect(conn_, FALSE);
        dbus_bus_request_name(conn_, name, DBUS_NAME_FLAG_DO_NOT_QUEUE, &err);
        dbus_error_free(&err);
        thread_ = std::thread([this] { loop(); });
    }
    ~FakeLoggerService()
    {
        // The thread must be joined before the connection is closed, because loop() uses it until
        // it sees stop_.
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (conn_) {
            dbus_connection_close(conn_);
            dbus_connection_unref(conn_);
        }
    }
    bool ok() const { return conn_ != nullptr; }
    std::vector<SeenCall> calls()
    {
        std::lock_guard<std::mutex> g(m_);
        return calls_;
    }

private:
    void loop()
    {
        while (!stop_) {
            // Blocks for at most 50 ms, which bounds how long the destructor waits for the thread.
            dbus_connection_read_write(conn_, 50);
            while (DBusMessage *msg = dbus_connection_pop_message(conn_)) {
                // Other messages, such as the bus's own signals, are dropped without an entry or a
                // reply.
                if (dbus_message_get_type(msg) == DBUS_MESSAGE_TYPE_METHOD_CALL) {
                    // The strings belong to the message and are copied here, before it is
                    // released. The interface may be null, so just its presence is kept.
                    SeenCall c{dbus_message_get_interface(msg) != nullptr, dbus_message_get_path(msg),
                               dbus_message_get_member(msg), dbus_message_get_signature(msg), 0};
                    DBusMessageIter it;
                    if (dbus_message_iter_init(msg, &it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_INT32)
                        dbus_message_iter_get_basic(&it, &c.level);
                    {
                        // The call is recorded before the reply goes out, so a caller that has its
                        // reply is sure to find the call in calls().
                        std::lock_guard<std::mutex> g(m_);
                        calls_.push_back(c);
                    }
                    DBusMessage *reply = dbus_message_new_method_return(msg);
                    dbus_connection_send(conn_, reply, nullptr);
                    dbus_connection_flush(conn_);
                    dbus_message_unref(reply);
                }
                dbus_message_unref(msg);
            }
        }
    }

    DBusConnection *conn_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::vector<SeenCall> calls_;
};

class FakeRenders : public ActiveRendererSource {
public:
    // Either reports an error and leaves out untouched, or copies the active entry and returns an
    // empty Error for success. Tests switch between the two through fail and active.
    Error ActiveRendererLog(RendererLogInfo &out) override
    {
        std::lock_guard<std::mutex> g(m);
        if (fail)
            return Error("No active render");
        out = active;
        return {};
    }
    std::mutex m;
    bool fail = false;
    RendererLogInfo active{"framecast", "com.vomiratest.Render", "/logger"};
};

struct Reply {
    int status;
    std::string body;
};

// Calls the handler directly, without an HTTP server; the level goes in as the route variable the
// handler reads.
Reply setLevel(Logger &logger, const std::string &level)
{
    httplib::Response raw;
    http::ResponseWriter w(raw);
    http::Request req;
    req.vars["level"] = level;
    logger.SetLevel(w, req);
    return {w.status(), raw.body};
}

Reply getLevel(Logger &logger)
{
    httplib::Response raw;
    http::ResponseWriter w(raw);
    http::Request req;
    logger.GetLevel(w, req);
    return {w.status(), raw.body};
}

class LoggerBus : public ::testing::Test {
protected:
    // Opens one session bus connection for the whole suite and installs it through app::setBus
    // before the first test. release() gives up the owning pointer, so the connection is not
    // closed when this function returns.
    static void SetUpTestSuite()
    {
        Error err;
        conn = bus::Connection::session(err).release();
        ASSERT_NE(conn, nullptr) << err.message();
        app::setBus(conn);
    }
    static bus::Connection *conn;
};
bus::Connection *LoggerBus::conn = nullptr;

TEST_F(LoggerBus, SetLevelCallsTheActiveRendererWithoutInterface)
{
    FakeLoggerService service("com.vomiratest.Render");
    ASSERT_TRUE(service.ok());
    FakeRenders renders;
    Logger logger;
    logger.SetRenders(&renders);

    // The level must fit an int32: 2147483647 is passed on, one more is refused with 400. A null
    // body means that the text of the reply is not compared.
    struct Case {
        const char *level;
        int status;
        const char *body;
        bool called;
    } cases[] = {
        {"3", 200, "", true},
        {"0", 200, "", true},
        {"2147483647", 200, "", true},
        {"2147483648", 400, nullptr, false},
        {"99999999999999999999999", 400, nullptr, false},
    };
    // The service keeps its calls across the loop, so the count grows by one for each accepted
    // level: three by the end.
    size_t expected = 0;
    for (const auto &c : cases) {
        Reply r = setLevel(logger, c.level);
        EXPECT_EQ(r.status, c.status) << c.level << " " << r.body;
        if (c.body) {
            EXPECT_EQ(r.body, c.body) << c.level;
        }
        if (!c.called)
            continue;
        ++expected;
        auto calls = service.calls();
        // Stops the test here if the call is missing, since back() on an empty vector is
        // undefined.
        ASSERT_EQ(calls.size(), expected) << c.level;
        const SeenCall &seen = calls.back();
        EXPECT_FALSE(seen.hasInterface);
        EXPECT_EQ(seen.path, "/logger");
        EXPECT_EQ(seen.member, "setLevel");
        EXPECT_EQ(seen.signature, "i");
        EXPECT_EQ(std::to_string(seen.level), c.level);
    }
    EXPECT_EQ(service.calls().size(), expected) << "refused levels make no call";
}

TEST_F(LoggerBus, BindingFailuresAndMissingRenderers)
{
    FakeLoggerService service("com.vomiratest.Render");
    ASSERT_TRUE(service.ok());
    FakeRenders renders;

    {
        Logger logger;
        logger.SetRenders(&renders);
        // The renderer lookup fails before this logger has bound anything, which gives a different
        // message from the same failure after a successful call, tested below.
        renders.fail = true;
        Reply r = setLevel(logger, "3");
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.body, Response::envelope(500, "Can't set level, communication till render broken"));
        renders.fail = false;
        // Binds the logger to the renderer; this is the one call the count at the end expects.
        ASSERT_EQ(setLevel(logger, "3").status, 200);
        renders.fail = true;
        r = setLevel(logger, "3");
        EXPECT_EQ(r.body, Response::envelope(500, "Can't find active render"));
        renders.fail = false;

        // Another renderer becomes active: it is bound on its first request.
        renders.active = {"other", "com.vomiratest.Missing", "/logger"};
        // No service owns this bus name, so the failure comes from the call itself and not from
        // the binding.
        r = setLevel(logger, "4");
        EXPECT_EQ(r.body, Response::envelope(500, "Internal error, communication with render failed"));
        // The service exists, but the object path is not valid for D-Bus. The reply is the one for
        // a failed first lookup, and nothing reaches the service.
        renders.active = {"third", "com.vomiratest.Render", "not a path"};
        r = setLevel(logger, "4");
        EXPECT_EQ(r.body, Response::envelope(500, "Can't set level, communication till render broken"));
    }
    {
        // No renderer registry (a converter-only device): nothing to call.
        Logger logger;
        // Without a registry even a level beyond int32 gets 200, so the range check does not apply
        // here.
        EXPECT_EQ(setLevel(logger, "99999999999").status, 200);
        Reply got = getLevel(logger);
        EXPECT_EQ(got.status, 501);
        EXPECT_EQ(got.body, "");
    }
    // Of all the requests above, just the accepted level 3 arrived at the service.
    EXPECT_EQ(service.calls().size(), 1u);
}

// Eight threads use a logger that has not bound yet, so reads and writes compete for the first
// binding.
TEST_F(LoggerBus, GetLevelAndSetLevelBindConcurrently)
{
    FakeLoggerService service("com.vomiratest.Render");
    ASSERT_TRUE(service.ok());
    FakeRenders renders;
    Logger logger;
    logger.SetRenders(&renders);
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            // Odd indexes read and even ones write, so 0, 2, 4 and 6 make the four successful
            // calls expected below.
            if (i % 2) {
                getLevel(logger);
            } else if (setLevel(logger, "5").status == 200) {
                ++ok;
            }
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(ok.load(), 4);
    // The service records method calls whatever their member, so exactly four also shows that
    // GetLevel sent none.
    EXPECT_EQ(service.calls().size(), 4u);
}

} // namespace

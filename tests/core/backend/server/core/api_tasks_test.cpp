// Work outside HTTP under the API lock: the task queue's worker, waiting for a
// result, nesting, and requests the server sends to itself from under the lock.

#include "http/loopback.h"
#include "http/middleware.h"
#include "http/router.h"
#include "http/transport.h"
#include "response.h"
#include "util/api_tasks.h"
#include "util/app.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace vx;

namespace {

// True when another thread could take the API lock right now.
bool lockIsFree() {
    // The attempt is made from a second thread because the caller may hold the lock itself, where
    // try_lock would not give a usable answer. A lock obtained is released at once, so the result
    // describes only that moment.
    return std::async(std::launch::async, [] {
               if (!app::apiLock().try_lock()) return false;
               app::apiLock().unlock();
               return true;
           }).get();
}

TEST(ApiTasks, TasksRunInOrderUnderTheLockAndRunReturnsTheResult) {
    app::ApiTasks tasks;
    std::vector<int> seen;
    std::vector<bool> lockedDuring;
    for (int i = 0; i < 50; ++i) {
        tasks.post([&seen, &lockedDuring, i] {
            seen.push_back(i);
            // The two parts answer different questions: lockIsFree shows that someone holds the
            // lock, holdsApiLock that it is this thread.
            lockedDuring.push_back(!lockIsFree() && app::holdsApiLock());
        });
    }
    // Queued behind the 50 posts, so its result comes after all of them have run. That wait is
    // also why the vectors need no lock of their own.
    std::vector<int> got = tasks.run([&] { return seen; });
    std::vector<int> want;
    for (int i = 0; i < 50; ++i) want.push_back(i);
    EXPECT_EQ(got, want);
    EXPECT_EQ(lockedDuring, std::vector<bool>(50, true));
    EXPECT_FALSE(app::holdsApiLock());
    EXPECT_TRUE(lockIsFree());
}

TEST(ApiTasks, FailuresReachTheWaiterOrAreLoggedAndTheWorkerGoesOn) {
    app::ApiTasks tasks;
    // Nobody waits for a posted task, so its exception has no caller to go to and must not end the
    // worker, which the next two calls depend on.
    tasks.post([] { throw std::runtime_error("posted task fails"); }, "failing job");
    // The return type is spelled out because a body that only throws would be taken as void.
    EXPECT_THROW(tasks.run([]() -> int { throw std::runtime_error("waited task fails"); }), std::runtime_error);
    EXPECT_EQ(tasks.run([] { return 7; }), 7);
    EXPECT_TRUE(lockIsFree());
}

TEST(ApiTasks, RunFromUnderTheLockRunsAtOnceInsteadOfWaitingForItself) {
    app::ApiTasks tasks;
    // From a task of the worker.
    EXPECT_EQ(tasks.run([&] { return tasks.run([] { return std::string("nested"); }); }), "nested");
    // From a thread that holds the lock the way a locked handler does.
    {
        // With the lock held here, a task handed to the worker could not start, and this thread
        // would never get its result.
        app::ApiLockGuard held;
        EXPECT_EQ(tasks.run([] { return app::holdsApiLock(); }), true);
    }
    EXPECT_TRUE(lockIsFree());
}

// Runs a real server on a local port in its own thread, with two routes that both take the API
// lock. One of them calls the other through the server, which would hang if the waiting caller
// kept the lock from the called route.
class LoopbackTest : public ::testing::Test {
protected:
    void SetUp() override {
        http::ignoreSigpipe();
        http::Router &api = router_.subrouter("/vx/v1");
        api.handle("PUT", "/stop", http::api_sync([this](http::ResponseWriter &w, http::Request &) {
            stops_.fetch_add(1);
            Response(w).SendJSON("\"stopped\"");
        }));
        // A locked handler that calls the locked route above through the server.
        api.handle("PUT", "/relay", http::api_sync([this](http::ResponseWriter &w, http::Request &) {
            http::LoopbackReply r = http::loopback(server_->selfHost(), server_->port(), "PUT", "/vx/v1/stop");
            const bool stillLocked = app::holdsApiLock() && !lockIsFree();
            Response(w).SendJSON(std::to_string(r.status) + (stillLocked ? " locked" : " unlocked"));
        }));
        mux_.handleRouter("/vx/", router_);
        server_ = std::make_unique<http::Server>(mux_);
        // Port 0 lets the system choose a free port. Binding comes before the thread starts, so
        // port() is settled when a test asks for it.
        ASSERT_TRUE(server_->bind("127.0.0.1:0").ok());
        thread_ = std::thread([this] { server_->serve(); });
    }
    void TearDown() override {
        // Has to come before join, since the thread ends only when serve() returns.
        server_->stop();
        thread_.join();
    }
    http::Router router_;
    http::Mux mux_;
    std::unique_ptr<http::Server> server_;
    std::thread thread_;
    // Atomic because handlers count on the server's side while the test thread reads.
    std::atomic<int> stops_{0};
};

TEST_F(LoopbackTest, TaskUnderTheLockGetsTheReplyOfALockedRouteAndStillHoldsTheLockAfterwards) {
    app::ApiTasks tasks;
    // Collected inside the task, where the lock state can be observed, and checked after run has
    // returned it.
    struct Seen {
        int status = 0;
        std::string body;
        bool lockedAfter = false;
    };
    Seen seen = tasks.run([&] {
        Seen s;
        http::LoopbackReply r = http::loopback(server_->selfHost(), server_->port(), "PUT", "/vx/v1/stop");
        s.status = r.status;
        s.body = r.body;
        s.lockedAfter = app::holdsApiLock() && !lockIsFree();
        return s;
    });
    EXPECT_EQ(seen.status, 200);
    EXPECT_EQ(seen.body, "\"stopped\"");
    EXPECT_TRUE(seen.lockedAfter);
    EXPECT_EQ(stops_.load(), 1);
    EXPECT_TRUE(lockIsFree());
}

TEST_F(LoopbackTest, LockedHandlerReachesAnotherLockedRoute) {
    http::LoopbackReply r = http::loopback(server_->selfHost(), server_->port(), "PUT", "/vx/v1/relay");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "200 locked");
    // Exactly one, so the relayed request was neither lost nor sent twice.
    EXPECT_EQ(stops_.load(), 1);
}

TEST(Loopback, NoServerListeningIsAnErrorNotAHang) {
    // A bound port that nothing listens on refuses the connection.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and the system picks one, which getsockname then reads back. The
    // socket stays open until the request is over so that nobody else can take the port and listen
    // on it.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    app::ApiTasks tasks;
    http::LoopbackReply r = tasks.run([&] { return http::loopback("127.0.0.1", ntohs(a.sin_port), "PUT", "/x"); });
    ::close(fd);
    // Status 0 means that no reply came; the reason is in the error.
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(static_cast<bool>(r.error));
    EXPECT_TRUE(lockIsFree());
}

} // namespace

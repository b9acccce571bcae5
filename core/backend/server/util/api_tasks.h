#pragma once

// Work that is not an HTTP request (schedule jobs, trigger tasks, renderer
// listeners) and must be serialised with the locked handlers: one worker thread
// runs the tasks in the order they were posted, each under the API lock (see
// the lock model in app.h).
//
//   app::apiTasks().post([&] { player.Stop(id); });              // fire and forget
//   bool ok = app::apiTasks().run([&] { return player.Play(id); }); // wait for it
//
// A task that needs the server's own HTTP reply uses http::loopback, which
// releases the lock while it waits.

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>

namespace vx::app {

class ApiTasks {
public:
    ApiTasks();
    // Runs what is already queued, then stops the worker.
    ~ApiTasks();
    ApiTasks(const ApiTasks &) = delete;
    ApiTasks &operator=(const ApiTasks &) = delete;

    // Queues fn; the worker runs it under the API lock. An exception that
    // escapes fn is logged with the label and ends nothing else.
    void post(std::function<void()> fn, const std::string &label = "task");

    // Runs fn under the API lock and returns its result (or rethrows its
    // exception). On a thread that already holds the lock (a locked handler, or
    // a task of the worker) fn runs at once on the calling thread, as waiting
    // for the worker would never end.
    template <class F>
    auto run(F fn) -> decltype(fn()) {
        using R = decltype(fn());
        if (holdsLock()) return fn();
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
        std::future<R> result = task->get_future();
        enqueue([task] { (*task)(); }, std::string());
        return result.get();
    }

private:
    struct Item {
        std::function<void()> fn;
        std::string label; // empty: the caller waits for the result
    };
    static bool holdsLock();
    void enqueue(std::function<void()> fn, std::string label);
    void work();

    std::mutex m_;
    std::condition_variable cv_;
    std::deque<Item> queue_;
    bool stopping_ = false;
    std::thread worker_;
};

// The process-wide queue, created on first use.
ApiTasks &apiTasks();

} // namespace vx::app

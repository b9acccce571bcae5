/*
 * One worker thread takes tasks from a queue, first in, first out, and runs each under the API
 * lock. Both post and run feed it through enqueue, and the destructor sets a flag, wakes the
 * worker and joins it.
 */
#include "util/api_tasks.h"

#include "util/app.h"
#include "util/syslog.h"

#include <exception>

namespace vx::app {

ApiTasks::ApiTasks() {
    apiLock(); // the lock outlives the worker
    worker_ = std::thread([this] { work(); });
}

ApiTasks::~ApiTasks() {
    {
        std::lock_guard<std::mutex> g(m_);
        stopping_ = true;
    }
    cv_.notify_all();
    worker_.join();
}

bool ApiTasks::holdsLock() { return holdsApiLock(); }

void ApiTasks::post(std::function<void()> fn, const std::string &label) {
    enqueue(std::move(fn), label.empty() ? std::string("task") : label);
}

void ApiTasks::enqueue(std::function<void()> fn, std::string label) {
    {
        std::lock_guard<std::mutex> g(m_);
        queue_.push_back({std::move(fn), std::move(label)});
    }
    cv_.notify_one();
}

void ApiTasks::work() {
    for (;;) {
        Item item;
        {
            std::unique_lock<std::mutex> l(m_);
            cv_.wait(l, [&] { return stopping_ || !queue_.empty(); });
            // Only a stop gets here with an empty queue, so tasks queued before it still run.
            if (queue_.empty()) return;
            item = std::move(queue_.front());
            queue_.pop_front();
        }
        // Taken after m_ is released, so posting does not wait for a running task.
        ApiLockGuard lock;
        try {
            item.fn();
        } catch (const std::exception &e) {
            log::printf("[tasks] %s failed: %s", item.label, e.what());
        } catch (...) {
            log::printf("[tasks] %s failed", item.label);
        }
    }
}

ApiTasks &apiTasks() {
    static ApiTasks tasks;
    return tasks;
}

} // namespace vx::app

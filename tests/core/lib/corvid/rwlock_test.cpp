#include <corvid/ReadWriteLock.h>
#include <corvid/delay.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Polls until cond holds or 10 s pass.
template <class F>
bool eventually(F cond)
{
    return corvid::wait_while([&] { corvid::sleep_for(100us); return !cond(); }, 10s);
}

// Gives another thread the chance to do something it must not do.
void settle() { corvid::sleep_for(100ms); }

} // namespace

TEST(ReadWriteLock, ReadersShareWriterWaitsForAll)
{
    corvid::ReadWriteLock lock;
    lock.lock_as_reader();
    lock.lock_as_reader(); // a second reader (same thread is fine for a reader count)
    std::atomic<bool> written{false};
    std::thread writer([&] {
        lock.lock_as_writer();
        written = true;
        lock.unlock_as_writer();
    });
    settle();
    EXPECT_FALSE(written.load());
    lock.unlock_as_reader();
    settle();
    EXPECT_FALSE(written.load());
    lock.unlock_as_reader();
    EXPECT_TRUE(eventually([&] { return written.load(); }));
    writer.join();
}

TEST(ReadWriteLock, WaitingWriterKeepsNewReadersOut)
{
    corvid::ReadWriteLock lock;
    lock.lock_as_reader();
    std::atomic<int> step{0};
    std::atomic<bool> started{false};
    std::thread writer([&] {
        started = true;
        lock.lock_as_writer();
        step = 1;
        settle();
        step = 2;
        lock.unlock_as_writer();
    });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    settle(); // the writer has raised its flag and waits for us
    std::atomic<int> seen_by_reader{-1};
    std::thread reader([&] {
        lock.lock_as_reader();
        seen_by_reader = step.load();
        lock.unlock_as_reader();
    });
    settle();
    EXPECT_EQ(seen_by_reader.load(), -1) << "a new reader got in past the waiting writer";
    lock.unlock_as_reader();
    EXPECT_TRUE(eventually([&] { return seen_by_reader.load() != -1; }));
    EXPECT_EQ(seen_by_reader.load(), 2);
    writer.join();
    reader.join();
}

TEST(ReadWriteLock, ResolvePendingWrite)
{
    corvid::ReadWriteLock lock;
    lock.lock_as_reader();
    lock.resolve_pending_write(); // no writer: returns at once, still a reader

    std::atomic<bool> written{false};
    std::atomic<bool> started{false};
    std::thread writer([&] {
        started = true;
        lock.lock_as_writer();
        written = true;
        lock.unlock_as_writer();
    });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    settle();
    EXPECT_FALSE(written.load());
    lock.resolve_pending_write();
    EXPECT_TRUE(written.load());
    writer.join();

    // The caller holds a read lock again: a new writer must wait for it.
    std::atomic<bool> second{false};
    std::thread writer2([&] {
        lock.lock_as_writer();
        second = true;
        lock.unlock_as_writer();
    });
    settle();
    EXPECT_FALSE(second.load());
    lock.unlock_as_reader();
    writer2.join();
    EXPECT_TRUE(second.load());
}

TEST(ReadWriteLock, ScopedGuardsReleaseOnException)
{
    corvid::ReadWriteLock lock;
    try {
        std::lock_guard<corvid::WriterLock> guard(lock.writer());
        throw std::runtime_error("leave");
    } catch (const std::runtime_error&) {
    }
    try {
        std::lock_guard<corvid::ReaderLock> guard(lock.reader());
        throw std::runtime_error("leave");
    } catch (const std::runtime_error&) {
    }
    // Both released: a writer gets in at once, then a reader.
    {
        std::lock_guard g(lock.writer());
    }
    {
        std::unique_lock g(lock.reader());
    }
    SUCCEED();
}

// Readers never see a half-done write; writers are exclusive.
TEST(ReadWriteLock, StressKeepsStateConsistent)
{
    corvid::ReadWriteLock lock;
    long a = 0, b = 0;
    std::atomic<bool> stop{false};
    std::atomic<long> torn{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&] {
            while (!stop.load()) {
                std::lock_guard g(lock.reader());
                for (int i = 0; i < 10; ++i) {
                    if (a != b)
                        ++torn;
                    lock.resolve_pending_write();
                }
            }
        });
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w)
        writers.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                std::lock_guard g(lock.writer());
                ++a;
                ++b;
            }
        });
    for (auto& t : writers)
        t.join();
    stop = true;
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(a, 4000);
    EXPECT_EQ(b, 4000);
}

// A reader inside the lock learns of a waiting writer whichever way the writer takes
// the lock, and the sign goes once the writer is through.
TEST(ReadWriteLock, ReaderSeesEveryPendingWriter)
{
    struct Way
    {
        const char* name;
        // Takes the lock as a writer, runs the critical section, releases the lock.
        std::function<void(corvid::ReadWriteLock&, const std::function<void()>&)> write;
    };
    const Way ways[] = {
        {"lock_as_writer",
         [](corvid::ReadWriteLock& l, const std::function<void()>& f) { l.lock_as_writer(); f(); l.unlock_as_writer(); }},
        {"writer adaptor with a guard",
         [](corvid::ReadWriteLock& l, const std::function<void()>& f) {
             std::lock_guard<corvid::WriterLock> g(l.writer());
             f();
         }},
        {"writer adaptor by hand",
         [](corvid::ReadWriteLock& l, const std::function<void()>& f) { l.writer().lock(); f(); l.writer().unlock(); }},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        corvid::ReadWriteLock lock;
        EXPECT_FALSE(lock.writer_pending());
        lock.lock_as_reader();
        EXPECT_FALSE(lock.writer_pending());
        std::atomic<bool> through{false};
        std::thread writer([&] { way.write(lock, [&] { through = true; }); });
        EXPECT_TRUE(eventually([&] { return lock.writer_pending(); }));
        settle();
        EXPECT_FALSE(through.load());
        lock.resolve_pending_write();
        EXPECT_TRUE(through.load());
        EXPECT_FALSE(lock.writer_pending());
        lock.unlock_as_reader();
        writer.join();
    }
}

#pragma once

#include <atomic>
#include <cstdint>

namespace corvid {

// Reader/writer spin lock with preference for a waiting writer. It never sleeps:
// every wait yields the processor and tries again. Not recursive, not upgradable.
class ReadWriteLock
{
public:
    enum Type { Reader = 0, Writer = 1 };

    // Adaptor for the standard scoped guards: std::lock_guard g(lock.writer());
    template <Type T>
    class Lock
    {
    public:
        explicit Lock(ReadWriteLock* owner) : lock_(owner) {}
        void lock();
        void unlock();

    private:
        ReadWriteLock* lock_;
    };

    ReadWriteLock();
    ReadWriteLock(const ReadWriteLock&) = delete;
    ReadWriteLock& operator=(const ReadWriteLock&) = delete;

    Lock<Reader>& reader() { return reader_; }
    Lock<Writer>& writer() { return writer_; }

    void lock_as_reader();
    void unlock_as_reader();
    void lock_as_writer();
    void unlock_as_writer();

    // Called by a reader inside the lock: lets a waiting writer run, then re-enters.
    void resolve_pending_write();

    // True while a writer holds the lock or waits for it. Seen from a reader inside
    // the lock: a writer waits for it to call resolve_pending_write or leave. Every
    // writer raises it, whichever way it takes the lock.
    bool writer_pending() const { return writer_flag_.load(); }

private:
    std::atomic<bool> writer_flag_;
    std::atomic<std::int32_t> reader_count_;
    Lock<Reader> reader_;
    Lock<Writer> writer_;
};

template <>
inline void ReadWriteLock::Lock<ReadWriteLock::Reader>::lock() { lock_->lock_as_reader(); }
template <>
inline void ReadWriteLock::Lock<ReadWriteLock::Reader>::unlock() { lock_->unlock_as_reader(); }
template <>
inline void ReadWriteLock::Lock<ReadWriteLock::Writer>::lock() { lock_->lock_as_writer(); }
template <>
inline void ReadWriteLock::Lock<ReadWriteLock::Writer>::unlock() { lock_->unlock_as_writer(); }

using ReaderLock = ReadWriteLock::Lock<ReadWriteLock::Reader>;
using WriterLock = ReadWriteLock::Lock<ReadWriteLock::Writer>;

} // namespace corvid

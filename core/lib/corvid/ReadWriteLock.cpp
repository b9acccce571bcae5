/*
 * Spinning read-write lock in which a waiting writer keeps new readers out.
 */
#include <corvid/ReadWriteLock.h>

#include <sched.h>

namespace corvid {

ReadWriteLock::ReadWriteLock()
    : writer_flag_(false), reader_count_(0), reader_(this), writer_(this)
{
}

void ReadWriteLock::lock_as_reader()
{
    for (;;) {
        // Readers count themselves before testing the flag, and writers set the flag before
        // testing the count, so at least one side notices the other.
        reader_count_.fetch_add(1);
        if (!writer_flag_.load())
            return;
        // A writer holds or claims the lock: withdraw and wait for it to finish.
        reader_count_.fetch_sub(1);
        while (writer_flag_.load())
            sched_yield();
    }
}

void ReadWriteLock::unlock_as_reader()
{
    reader_count_.fetch_sub(1);
}

void ReadWriteLock::lock_as_writer()
{
    while (writer_flag_.exchange(true))
        sched_yield();
    while (reader_count_.load() != 0)
        sched_yield();
}

void ReadWriteLock::unlock_as_writer()
{
    writer_flag_.store(false);
}

// The caller must hold the read lock. It may be released here and taken again, so data read
// earlier can have changed.
void ReadWriteLock::resolve_pending_write()
{
    if (!writer_flag_.load())
        return;
    unlock_as_reader();
    while (writer_flag_.load())
        sched_yield();
    lock_as_reader();
}

} // namespace corvid

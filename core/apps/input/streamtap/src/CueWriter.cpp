/*
 * Carries recorded data from the callers' threads to one writer thread through a queue of begin,
 * data and end items, handled in the order they were pushed. The thread swaps the whole queue out
 * and works on it without the lock, so begin(), add() and end() never wait for a write. A
 * recording goes through begin(), add() with wake(), then end(); its file passes on to the syncer,
 * whose callback counts the end as done. settle() and settled() compare the ends asked with those
 * done.
 */
#include "CueWriter.h"

#include <corvid/logger.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

CueWriter::CueWriter(Options options, FileSyncer& syncer, FailedCall failed,
                     FinishedCall finished)
    : options_(std::move(options)), syncer_(syncer), failed_(std::move(failed)),
      finished_(std::move(finished))
{
    if (!options_.write)
        options_.write = [](int fd, const void* data, std::size_t size) {
            return ::write(fd, data, size);
        };
    // Started last, since run() uses options_.write and the queue at once.
    thread_ = std::thread(&CueWriter::run, this);
}

CueWriter::~CueWriter()
{
    {
        std::lock_guard<std::mutex> g(mutex_);
        ending_ = true;
    }
    wake_.notify_all();
    // run() returns only on an empty queue, so items still waiting are written first. After the
    // join this thread may touch current_.
    thread_.join();
    if (current_.fd >= 0)
        finish(false, false);
    // The syncer's reports touch this object.
    std::unique_lock<std::mutex> lk(mutex_);
    done_.wait(lk, [this] { return at_syncer_ == 0; });
}

void CueWriter::begin(std::uint64_t id, int fd, const std::string& name)
{
    Item item(Item::Begin);
    item.id = id;
    item.fd = fd;
    item.name = name;
    {
        std::lock_guard<std::mutex> g(mutex_);
        queue_.push_back(std::move(item));
    }
    wake_.notify_all();
}

bool CueWriter::add(std::uint64_t id, const std::uint8_t* timing, const char* data,
                    std::size_t size, int universe)
{
    const std::size_t timing_size = timing ? 18 : 0;
    const std::size_t total = timing_size + size;
    std::lock_guard<std::mutex> g(mutex_);
    // queued_bytes_ includes the batch being written. With a bound of 8388608 and 8388000 queued,
    // a record of 548 bytes fits (8388548) and the next one is refused.
    if (queued_bytes_ + total > options_.queue_bytes)
        return false;
    // Consecutive records of one recording share an item and so go out in one write; a begin or
    // end between them starts a new item, which keeps the order.
    if (queue_.empty() || queue_.back().kind != Item::Data || queue_.back().id != id) {
        Item item(Item::Data);
        item.id = id;
        item.bytes.reserve(64 * 1024);
        queue_.push_back(std::move(item));
    }
    Item& item = queue_.back();
    if (timing)
        item.bytes.insert(item.bytes.end(), timing, timing + timing_size);
    item.bytes.insert(item.bytes.end(), data, data + size);
    // Taken after both inserts: a first record of 530 bytes ends at 530, a second with its 18
    // timing bytes at 1078.
    item.records.emplace_back(item.bytes.size(), universe);
    queued_bytes_ += total;
    return true;
}

void CueWriter::wake()
{
    // add() changed the queue under the lock, which the thread checks before it waits.
    wake_.notify_all();
}

void CueWriter::end(std::uint64_t id, bool publish)
{
    Item item(Item::End);
    item.id = id;
    item.publish = publish;
    {
        std::lock_guard<std::mutex> g(mutex_);
        queue_.push_back(std::move(item));
        // Counted under the same lock as the push, so settle() sees both or neither.
        ++ends_asked_;
    }
    wake_.notify_all();
}

void CueWriter::settle()
{
    std::unique_lock<std::mutex> lk(mutex_);
    const std::uint64_t target = ends_asked_;
    done_.wait(lk, [&] { return ends_done_ >= target; });
}

bool CueWriter::settled()
{
    std::lock_guard<std::mutex> g(mutex_);
    return ends_done_ == ends_asked_;
}

void CueWriter::run()
{
    std::unique_lock<std::mutex> lk(mutex_);
    for (;;) {
        wake_.wait(lk, [this] { return ending_ || !queue_.empty(); });
        if (queue_.empty())
            return;
        std::deque<Item> batch;
        batch.swap(queue_);
        lk.unlock();
        std::size_t bytes = 0;
        for (Item& item : batch) {
            handle(item);
            bytes += item.bytes.size();
        }
        batch.clear();
        lk.lock();
        // Lowered only after the batch is written and freed. Dropped items count too, which
        // balances what add() charged.
        queued_bytes_ -= bytes;
    }
}

void CueWriter::handle(Item& item)
{
    switch (item.kind) {
    case Item::Begin:
        // A recording still open when the next begins is closed unpublished; its own late end then
        // matches no open file.
        if (current_.fd >= 0)
            finish(false, false);
        current_ = Current();
        current_.id = item.id;
        current_.fd = item.fd;
        current_.outcome.name = item.name;
        syncer_.begin_take(item.fd, item.name);
        break;
    case Item::Data:
        if (current_.fd >= 0 && current_.id == item.id && !current_.stopped)
            write_records(item);
        break;
    case Item::End:
        if (current_.fd >= 0 && current_.id == item.id) {
            finish(item.publish, true);
        } else {
            // Nothing to close, but the end must still be counted or settle() would wait forever.
            std::lock_guard<std::mutex> g(mutex_);
            ++ends_done_;
            done_.notify_all();
        }
        break;
    }
}

void CueWriter::write_records(const Item& item)
{
    std::size_t size = item.bytes.size();
    bool reserve_reached = false;
    if (options_.reserve_bytes > 0) {
        struct statvfs vfs;
        if (::fstatvfs(current_.fd, &vfs) == 0) {
            // Widened before multiplying: 2000000 blocks of 4096 bytes exceed 32 bits.
            const std::uint64_t free_bytes =
                static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
            const std::uint64_t room =
                free_bytes > options_.reserve_bytes ? free_bytes - options_.reserve_bytes : 0;
            if (room < size) {
                // The whole records that fit above the reserve go in, the rest not.
                reserve_reached = true;
                size = 0;
                // With records ending at 530, 1078 and 1626 and room for 1200 bytes, size becomes
                // 1078.
                for (const auto& r : item.records) {
                    if (r.first > room)
                        break;
                    size = r.first;
                }
            }
        }
    }
    std::size_t written = 0;
    const bool ok = write_all(item.bytes.data(), size, &written);
    // Saved at once, as later calls may change errno; used only when the write failed.
    const int err = errno;
    // Every whole record that went in counts; the bytes of a record cut short do not.
    std::size_t whole = 0;
    for (const auto& r : item.records) {
        if (r.first > written)
            break;
        whole = r.first;
        current_.outcome.uniceil = std::max(current_.outcome.uniceil, r.second);
        current_.outcome.universes.insert(r.second);
    }
    current_.size += static_cast<off_t>(whole);
    if (!ok) {
        stop_file(nullptr, err);
        return;
    }
    if (reserve_reached)
        stop_file("the free space left is the reserve kept for the settings files", 0);
}

bool CueWriter::write_all(const char* data, std::size_t size, std::size_t* written)
{
    *written = 0;
    while (*written < size) {
        const ssize_t n = options_.write(current_.fd, data + *written, size - *written);
        if (n < 0 && errno == EINTR)
            continue;
        // A write that takes nothing sets no errno, so it is reported as a full disk instead of
        // being retried endlessly.
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        // A short write is tried on once: the next call answers why it was short.
        *written += static_cast<std::size_t>(n);
    }
    return true;
}

void CueWriter::stop_file(const char* why, int err)
{
    current_.stopped = true;
    if (why)
        CORVID_LOG(-2, "[CueWriter] Recording into %s ended: %s (%llu bytes)",
                   current_.outcome.name.c_str(), why,
                   static_cast<unsigned long long>(options_.reserve_bytes));
    else
        CORVID_LOG(-2, "[CueWriter] Recording into %s ended: failed to write cue file due to %s. "
                       "errno %d",
                   current_.outcome.name.c_str(), std::strerror(err), err);
    // Nothing behind the last whole record stays, so later space cannot splice the file.
    if (::ftruncate(current_.fd, current_.size) != 0) {
        const int e = errno;
        CORVID_LOG(-2, "[CueWriter] Failed to cut %s back to its last whole record due to %s. "
                       "errno %d",
                   current_.outcome.name.c_str(), std::strerror(e), e);
    }
    // Called without mutex_, because the callback may call end(), which locks it. The file stays
    // open until that end arrives.
    if (failed_)
        failed_(current_.id);
}

void CueWriter::finish(bool publish, bool asked)
{
    struct stat st;
    current_.outcome.empty = (::fstat(current_.fd, &st) == 0 ? st.st_size : current_.size) == 0;
    {
        std::lock_guard<std::mutex> g(mutex_);
        // Raised before the hand-over, since the callback that lowers it may run on the syncer's
        // thread at once.
        ++at_syncer_;
    }
    // The end is reported once the syncer has the file on the card.
    Outcome outcome = std::move(current_.outcome);
    syncer_.end_take([this, outcome, publish, asked] {
        // Published before ends_done_ rises, so a caller returning from settle() finds the outcome
        // in place.
        if (publish && finished_)
            finished_(outcome);
        std::lock_guard<std::mutex> g(mutex_);
        --at_syncer_;
        if (asked)
            ++ends_done_;
        // Notified with the lock held, so the destructor cannot pass its wait and destroy done_
        // during this call.
        done_.notify_all();
    });
    current_ = Current();
}

#include "FileSyncer.h"

#include <corvid/logger.h>
#include <corvid/paths.h>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

FileSyncer::FileSyncer(Options options) : options_(std::move(options))
{
    if (!options_.sync)
        options_.sync = [](int fd) { return ::fsync(fd); };
    thread_ = std::thread(&FileSyncer::run, this);
}

FileSyncer::~FileSyncer()
{
    {
        std::lock_guard<std::mutex> g(mutex_);
        ending_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void FileSyncer::push(Item item)
{
    {
        std::lock_guard<std::mutex> g(mutex_);
        queue_.push_back(std::move(item));
    }
    wake_.notify_all();
}

void FileSyncer::add(int fd, std::string directory)
{
    Item item;
    item.kind = Item::Copy;
    item.fd = fd;
    item.path = std::move(directory);
    push(std::move(item));
}

void FileSyncer::begin_take(int fd, const std::string& name)
{
    Item item;
    item.kind = Item::Begin;
    item.fd = fd;
    item.path = name;
    push(std::move(item));
}

void FileSyncer::end_take(std::function<void()> done)
{
    Item item;
    item.kind = Item::End;
    item.done = std::move(done);
    push(std::move(item));
}

std::vector<corvid::takes::Outcome> FileSyncer::repair_marked_take()
{
    if (options_.marker.empty())
        return {};
    return corvid::takes::repair_marked(options_.marker, true);
}

void FileSyncer::run()
{
    std::unique_lock<std::mutex> lk(mutex_);
    for (;;) {
        if (!queue_.empty()) {
            Item item = std::move(queue_.front());
            queue_.pop_front();
            lk.unlock();
            handle(item);
            lk.lock();
            continue;
        }
        if (ending_)
            break;
        if (take_.fd < 0) {
            wake_.wait(lk);
            continue;
        }
        const auto due = take_.last_sync + options_.period;
        if (std::chrono::steady_clock::now() < due) {
            wake_.wait_until(lk, due);
            continue;
        }
        lk.unlock();
        sync_written();
        lk.lock();
    }
    lk.unlock();
    // A take whose end was never handed over keeps what it holds.
    if (take_.fd >= 0)
        finish_take(nullptr);
}

void FileSyncer::handle(Item& item)
{
    switch (item.kind) {
    case Item::Copy:
        sync_copy(item.fd, item.path);
        break;
    case Item::Begin:
        begin(item.fd, item.path);
        break;
    case Item::End:
        finish_take(item.done);
        break;
    }
}

void FileSyncer::sync_copy(int fd, const std::string& directory)
{
    if (options_.sync(fd) != 0) {
        const int err = errno;
        CORVID_LOG(-2, "[FileSyncer] Failed to sync file due to %s. errno %d", std::strerror(err),
                   err);
    }
    ::close(fd);
    if (!directory.empty())
        sync_directory(directory);
}

bool FileSyncer::sync_directory(const std::string& directory)
{
    const int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return false;
    const bool ok = options_.sync(dir) == 0;
    ::close(dir);
    return ok;
}

void FileSyncer::begin(int fd, const std::string& name)
{
    if (take_.fd >= 0)
        finish_take(nullptr);
    take_ = Take();
    take_.fd = fd;
    take_.name = name;
    take_.token = corvid::takes::new_token();
    // The marker is on the card before any of the take's bytes are synced: a take that
    // a cut tears is always one that the next start repairs.
    if (!options_.marker.empty() && !corvid::takes::mark(options_.marker, name, take_.token)) {
        const int err = errno;
        CORVID_LOG(-2, "[FileSyncer] Failed to name the take %s in %s due to %s. errno %d",
                   name.c_str(), options_.marker.c_str(), std::strerror(err), err);
    }
    const std::string directory = corvid::directory_of(name);
    if (!directory.empty() && !sync_directory(directory)) {
        const int err = errno;
        CORVID_LOG(-2, "[FileSyncer] Failed to sync the directory of %s due to %s. errno %d",
                   name.c_str(), std::strerror(err), err);
    }
    take_.last_sync = std::chrono::steady_clock::now();
}

void FileSyncer::sync_written()
{
    take_.last_sync = std::chrono::steady_clock::now();
    struct stat st;
    if (::fstat(take_.fd, &st) != 0)
        return;
    const bool note = take_.notes && take_.noted != take_.synced;
    if (st.st_size == take_.synced && !note)
        return;
    // What the last sync covered is on the card: noted in the take for a start-up
    // repair, the note made durable by this sync (it never runs ahead of the bytes).
    long long noting = take_.noted;
    if (note) {
        if (corvid::takes::note_durable(take_.fd, take_.token, static_cast<std::uint64_t>(take_.synced)))
            noting = take_.synced;
        else
            take_.notes = false;
    }
    if (options_.sync(take_.fd) == 0) {
        take_.synced = st.st_size;
        take_.noted = noting;
        return;
    }
    // A card that fails the sync fails every one: one line a take.
    const int err = errno;
    if (!take_.failure_logged)
        CORVID_LOG(-2, "[FileSyncer] Failed to sync %s while recording due to %s. errno %d",
                   take_.name.c_str(), std::strerror(err), err);
    take_.failure_logged = true;
}

void FileSyncer::finish_take(const std::function<void()>& done)
{
    const bool open = take_.fd >= 0;
    bool synced = true;
    if (open) {
        // Whole at its end: the note has served.
        if (take_.noted > 0)
            corvid::takes::forget_durable(take_.fd);
        if (options_.sync(take_.fd) != 0) {
            synced = false;
            const int err = errno;
            CORVID_LOG(-2, "[FileSyncer] Failed to sync file due to %s. errno %d",
                       std::strerror(err), err);
        }
        ::close(take_.fd);
    }
    take_ = Take();
    if (done)
        done();
    // A take whose sync failed stays named, so the next start repairs it.
    if (open && synced && !options_.marker.empty())
        corvid::takes::unmark(options_.marker);
}

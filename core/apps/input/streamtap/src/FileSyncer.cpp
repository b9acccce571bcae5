#include "FileSyncer.h"

#include <corvid/logger.h>
#include <corvid/paths.h>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace {

// Whether fd lies on ext4 (with its journal, as the card is made). There the note of
// what is on the card may go before the sync that puts the bytes there: ext4 writes it
// only in a journal commit, and a commit flushes the card before its commit record, so
// bytes written to the card and waited for before the note is set are on the card
// whenever the note is (the commit may be another's, between the note and the sync).
// And the sync of a new file makes its directory entry durable too: the commit of the
// file's last change comes after the one that created the entry.
bool journaled(int fd)
{
    struct statfs fs;
    return ::fstatfs(fd, &fs) == 0 && fs.f_type == EXT4_SUPER_MAGIC;
}

// Writes the first `size` bytes of fd to the card and waits until they are there (the
// card's cache may still hold them).
bool write_out(int fd, long long size)
{
    return ::sync_file_range(fd, 0, static_cast<off_t>(size),
                             SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                 SYNC_FILE_RANGE_WAIT_AFTER) == 0;
}

} // namespace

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
        // An end handed over is taken before whatever the start still owes.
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
        if (starting()) {
            lk.unlock();
            start_step();
            lk.lock();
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
        corvid::takes::sync_directory(directory, options_.sync);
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
    take_.stage = take_.place = !options_.marker.empty();
    take_.first = true;
    take_.directory = !corvid::directory_of(name).empty();
    take_.journaled = journaled(fd);
    take_.last_sync = std::chrono::steady_clock::now();
}

bool FileSyncer::starting() const
{
    return take_.stage || take_.place || take_.first || take_.directory;
}

void FileSyncer::start_step()
{
    // One sync a step, so that an end handed over meanwhile waits for this one only.
    if (take_.stage || take_.place) {
        const bool staging = take_.stage;
        bool ok;
        if (staging) {
            take_.stage = false;
            ok = corvid::takes::stage_mark(options_.marker, take_.name, take_.token, options_.sync);
            if (!ok)
                take_.place = false;
        } else {
            take_.place = false;
            ok = corvid::takes::place_mark(options_.marker, options_.sync, &take_.placed);
        }
        if (!ok) {
            const int err = errno;
            CORVID_LOG(-2, "[FileSyncer] Failed to name the take %s in %s due to %s. errno %d",
                       take_.name.c_str(), options_.marker.c_str(), std::strerror(err), err);
        }
        return;
    }
    if (take_.first) {
        // The bytes that came while the marker was on its way go to the card at once.
        take_.first = false;
        sync_written();
        return;
    }
    take_.directory = false;
    if (!corvid::takes::sync_directory(corvid::directory_of(take_.name), options_.sync)) {
        const int err = errno;
        CORVID_LOG(-2, "[FileSyncer] Failed to sync the directory of %s due to %s. errno %d",
                   take_.name.c_str(), std::strerror(err), err);
    }
}

void FileSyncer::sync_written()
{
    take_.last_sync = std::chrono::steady_clock::now();
    struct stat st;
    if (::fstat(take_.fd, &st) != 0)
        return;
    // A period without new bytes costs no sync.
    const long long size = st.st_size;
    if (size == take_.synced)
        return;
    // The note says how many bytes are on the card, for a start-up repair; it never
    // claims more than are. On ext4 it goes with the sync of the bytes it counts, set
    // once they are written out; elsewhere it follows the sync and reaches the card with
    // the next one.
    bool noted = false;
    if (take_.notes && take_.journaled && write_out(take_.fd, size)) {
        noted = corvid::takes::note_durable(take_.fd, take_.token, static_cast<std::uint64_t>(size));
        take_.notes = noted;
        if (noted)
            take_.noted = size;
    }
    if (options_.sync(take_.fd) == 0) {
        take_.synced = size;
        if (take_.notes && !noted) {
            take_.notes = corvid::takes::note_durable(take_.fd, take_.token, static_cast<std::uint64_t>(size));
            if (take_.notes)
                take_.noted = size;
        }
        return;
    }
    // A card that fails the sync fails every one: one line a take. A note set for it
    // goes back to what the last sync put on the card, as the bytes may be lost.
    const int err = errno;
    if (noted) {
        take_.notes = corvid::takes::note_durable(take_.fd, take_.token,
                                                  static_cast<std::uint64_t>(take_.synced));
        take_.noted = take_.synced;
    }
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
        // A marker written and never placed: the take is whole before anything needs it.
        if (!take_.stage && take_.place)
            corvid::takes::drop_staged_mark(options_.marker);
        // Whole at its end: the note has served.
        if (take_.noted > 0)
            corvid::takes::forget_durable(take_.fd);
        if (options_.sync(take_.fd) != 0) {
            synced = false;
            const int err = errno;
            CORVID_LOG(-2, "[FileSyncer] Failed to sync file due to %s. errno %d",
                       std::strerror(err), err);
        }
        // A directory entry the start did not sync yet: on ext4 the take's own sync has
        // made it durable.
        if (synced && take_.directory && !take_.journaled &&
            !corvid::takes::sync_directory(corvid::directory_of(take_.name), options_.sync)) {
            synced = false;
            const int err = errno;
            CORVID_LOG(-2, "[FileSyncer] Failed to sync the directory of %s due to %s. errno %d",
                       take_.name.c_str(), std::strerror(err), err);
        }
        ::close(take_.fd);
    }
    const bool placed = take_.placed;
    take_ = Take();
    if (done)
        done();
    // A take whose sync failed stays named, so the next start repairs it.
    if (open && synced && placed)
        corvid::takes::unmark(options_.marker);
}

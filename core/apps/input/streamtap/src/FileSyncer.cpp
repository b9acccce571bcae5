#include "FileSyncer.h"

#include <corvid/logger.h>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

FileSyncer::FileSyncer(SyncCall sync) : sync_(std::move(sync))
{
    if (!sync_)
        sync_ = [](int fd) { return ::fsync(fd); };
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

void FileSyncer::add(int fd, std::string directory)
{
    {
        std::lock_guard<std::mutex> g(mutex_);
        queue_.emplace_back(fd, std::move(directory));
    }
    wake_.notify_all();
}

void FileSyncer::run()
{
    std::unique_lock<std::mutex> lk(mutex_);
    for (;;) {
        wake_.wait(lk, [this] { return ending_ || !queue_.empty(); });
        if (queue_.empty())
            return;
        const std::pair<int, std::string> item = std::move(queue_.front());
        queue_.pop_front();
        lk.unlock();
        sync_one(item.first, item.second);
        lk.lock();
    }
}

void FileSyncer::sync_one(int fd, const std::string& directory)
{
    if (sync_(fd) != 0) {
        const int err = errno;
        CORVID_LOG(-2, "[FileSyncer] Failed to sync file due to %s. errno %d", std::strerror(err),
                   err);
    }
    ::close(fd);
    if (directory.empty())
        return;
    const int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return;
    sync_(dir);
    ::close(dir);
}

std::string directory_of(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return std::string();
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

/*
 * Runs the device's system commands through proc::run, keeps marker files, and answers the admin
 * requests for reboot, factory restore and feature checks. The checks only test whether fixed
 * paths exist and reply 404 when they do not. Handlers that reboot finish their reply first and
 * start the delayed reboot from the after-write hook, so that the client can get its answer before
 * the system goes down.
 */
#include "admin/system.h"

#include "response.h"
#include "util/files.h"
#include "util/process.h"
#include "util/syslog.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace vx {

Error mount(const std::string &option)
{
    return proc::run({"mount", "-o", "remount," + option, "/"});
}

Error Reboot()
{
    return proc::run({"reboot", "-f"});
}

void RebootAfter(int ms)
{
    std::thread([ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        (void)Reboot();
    }).detach();
}

Error TriggerFile(const std::string &path, bool on)
{
    // lstat does not follow links, so a dangling symlink counts as present: switching on leaves it
    // alone, and switching off removes the link, not its target.
    struct stat st;
    bool present = ::lstat(path.c_str(), &st) == 0;
    int statErr = present ? 0 : errno;
    if (on) {
        if (present)
            return {};
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            // Something created the path between the lstat and the open; the wanted state is
            // reached, so this is success.
            if (errno == EEXIST)
                return {};
            return Error("open " + path + ": " + std::strerror(errno));
        }
        ::close(fd);
        return {};
    }
    // Only a missing path is done here. After any other lstat failure, such as EACCES, unlink is
    // still tried, and its error is what the caller sees.
    if (!present && statErr == ENOENT)
        return {};
    if (::unlink(path.c_str()) != 0)
        return Error("remove " + path + ": " + std::strerror(errno));
    return {};
}

Error updateHWTime()
{
    log::line("[updateHWTime] Updating time in RTC clock");
    return proc::run({"hwclock", "-f", syspath::kRtc, "-w"});
}

Error UpdateDateTime(const std::string &text)
{
    if (Error e = proc::run({"date", "-s", text}))
        return e;
    if (files::exists(syspath::kRtc))
        return updateHWTime();
    log::line("[UpdateDateTime] no RTC clock found");
    return {};
}

namespace {
bool restoreAvailable()
{
    return files::exists(syspath::kDefaultSettingsConf) && files::exists(syspath::kRestoreJob);
}
} // namespace

void SystemReboot(http::ResponseWriter &w, http::Request &)
{
    Response res(w);
    res.Finish();
    w.afterWrite([] { RebootAfter(100); });
}

void RestoreToDefaultSettings(http::ResponseWriter &w, http::Request &)
{
    Response res(w);
    if (!restoreAvailable()) {
        res.Send(404, "Default settings restoring not available for this device");
        return;
    }
    // The marker lies directly under /, so the root must be writable first. An Error tests true on
    // failure. Once this succeeds, both later paths try to return to read-only and ignore a
    // failure to do so.
    if (mount("rw")) {
        res.Send(500, "Can't unlock filesystem for write, possible system corrupted");
        return;
    }
    // Something other than a regular file in its place (a FIFO, a device)
    // is refused at once: the request never waits for a reader under the lock.
    Error err;
    int fd = files::createRegular(syspath::kRestoreMarker, 0666, err);
    if (fd < 0) {
        (void)mount("ro");
        res.Send(404, "Can't create restore file on file system");
        return;
    }
    ::close(fd);
    (void)mount("ro");
    res.Finish();
    w.afterWrite([] { RebootAfter(200); });
}

void IsRestoreToDefaultSettingsAvailable(http::ResponseWriter &w, http::Request &)
{
    Response res(w);
    if (!restoreAvailable()) {
        res.Send(404, "Default settings restoring not available for this device");
        return;
    }
    res.Finish();
}

void IsZoneInfoAvailable(http::ResponseWriter &w, http::Request &)
{
    Response res(w);
    if (!files::exists(syspath::kZoneInfoProbe)) {
        res.Send(404, "ZoneInfo not available for this device");
        return;
    }
    res.Finish();
}

void IsRTCAvailable(http::ResponseWriter &w, http::Request &)
{
    Response res(w);
    if (!files::exists(syspath::kRtc)) {
        res.Send(404, "RTC not available for this device");
        return;
    }
    res.Finish();
}

} // namespace vx

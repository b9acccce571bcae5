#pragma once

// Device administration besides networking: the system helpers used across the
// server (remount of the root file system, reboot, marker files, setting the
// clock), reboot and factory restore, the feature checks, and date, time and
// time zone.

#include "http/request.h"
#include "util/error.h"

#include <ctime>
#include <string>

namespace vx {

// Fixed device paths.
namespace syspath {
inline const char *const kDefaultSettingsConf = "/default_settings/default_settings.conf";
inline const char *const kRestoreJob = "/etc/init/restore_to_default.conf";
inline const char *const kRestoreMarker = "/restore_default_settings";
inline const char *const kZoneInfoProbe = "/usr/share/zoneinfo/GMT";
inline const char *const kRtc = "/dev/rtc0";
} // namespace syspath

// "mount -o remount,<option> /" with option "rw" or "ro".
Error mount(const std::string &option);

// "reboot -f".
Error Reboot();

// Starts a task that sleeps `ms` milliseconds and then reboots. Handlers start it
// only once their reply has been written (see Response's after-write hook).
void RebootAfter(int ms);

// on: creates the file empty (mode 0666 before the umask) unless something is
// there already; off: removes it when it exists or cannot be examined.
Error TriggerFile(const std::string &path, bool on);

// "date -s <text>", then the hardware clock when the device has one.
Error UpdateDateTime(const std::string &text);

// "hwclock -f /dev/rtc0 -w".
Error updateHWTime();

// Handlers: reboot, factory restore and the feature checks.
void SystemReboot(http::ResponseWriter &w, http::Request &r);
void RestoreToDefaultSettings(http::ResponseWriter &w, http::Request &r);
void IsRestoreToDefaultSettingsAvailable(http::ResponseWriter &w, http::Request &r);
void IsZoneInfoAvailable(http::ResponseWriter &w, http::Request &r);
void IsRTCAvailable(http::ResponseWriter &w, http::Request &r);

class Config;

// Date, time and time zone of the device.
class Time {
public:
    explicit Time(Config &config) : config_(config) {}

    // Exports the configured time zone as TZ when it differs.
    void Setup();

    void DateTime(http::ResponseWriter &w, http::Request &r);
    void DateTimeUpdate(http::ResponseWriter &w, http::Request &r);

private:
    Config &config_;
};

// Body of the date and time update.
struct DT {
    std::string DateTime;
    std::string TimeZone;
};

template <class V>
void fields(V &v, DT &d) {
    v("DateTime", d.DateTime);
    v("TimeZone", d.TimeZone);
}

// Date and time text of the API: "Mon Jan 2 2006 15:04:05 MST-0700" (weekday,
// month, day without leading zero, year, 24-hour clock, zone abbreviation
// directly followed by the UTC offset), used for reading and writing.
namespace dtime {

extern const char *const kLayout;

// Reads a text in the layout; false with the reader's error text otherwise.
// The weekday is checked as a name only, as it is redundant with the date.
bool parseDateTime(const std::string &text, std::string &err);

// Writes a broken-down local time, its UTC offset in seconds and its zone abbreviation.
std::string formatDateTime(const std::tm &tm, long gmtoff, const std::string &abbrev);

// Escapes a text for use inside a JSON string.
std::string jsonEscape(const std::string &s);

} // namespace dtime

} // namespace vx

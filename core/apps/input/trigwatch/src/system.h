#pragma once

#include <string>
#include <vector>

namespace corvid {

// Reboots the device at once ("reboot -f"); true when the command succeeded.
bool reboot();

// Writes the factory-restore marker /restore_default_settings (root file system
// remounted read-write around the write) and reboots; false when the marker
// cannot be written or the reboot fails.
bool restore_to_factory();

namespace detail {

// Runs a program found on PATH, without a shell, and answers its exit status
// (-1 when it could not be started or did not exit normally).
int run(const std::vector<std::string>& argv);

// Writes "Reboot\n" to path, creating or truncating it. A symbolic link or any
// other non-regular file at path is refused. False when it cannot be opened.
bool write_restore_marker(const char* path);

// restore_to_factory with the marker at the given path.
bool restore_to_factory_at(const char* marker);

} // namespace detail
} // namespace corvid

// How the network component replaces system files and restarts interfaces.

#include "admin/network.h"

#include "admin/network_internal.h"
#include "util/files.h"
#include "util/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vx {

Error Network::flushFile(const std::string &file)
{
    // Without O_CREAT a missing file is an error rather than a new empty one.
    int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return Error("open " + file + ": " + std::strerror(errno));
    if (::fsync(fd) != 0) {
        // The message is built before close, which may overwrite errno.
        Error e("sync " + file + ": " + std::strerror(errno));
        ::close(fd);
        return e;
    }
    if (::close(fd) != 0)
        return Error("close " + file + ": " + std::strerror(errno));
    return {};
}

Error Network::atomic_move(const std::string &tmp, const std::string &target)
{
    // Flushed before the rename, so that after a power cut the target does not name a file whose
    // data was never stored.
    if (Error e = flushFile(tmp)) {
        ::unlink(tmp.c_str());
        return e;
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        Error e("rename " + tmp + " " + target + ": " + std::strerror(errno));
        ::unlink(tmp.c_str());
        return e;
    }
    return {};
}

Error Network::restart_network(const std::string &first, const std::string &second,
                               const std::vector<std::string> &args)
{
    std::vector<std::string> a{first};
    a.insert(a.end(), args.begin(), args.end());
    (void)proc::run(a);
    // The first command's result is ignored, so an interface that is already down can still be
    // brought up. With "ifdown", "ifup" and {"-f", "eth0"} the second run is "ifup -f eth0".
    a[0] = second;
    return proc::run(a);
}

namespace netconf {

Error fillFile(const std::string &head, const nlohmann::ordered_json &values, const std::string &tmpl,
               const FillRules &rules, std::string &out, bool &refused)
{
    std::string filled, why;
    refused = !fillConfig(values, tmpl, rules, filled, why);
    if (refused)
        return Error("Incorrect configuration data, " + why);
    // Set only on success; a refused fill leaves out as it was.
    out = head + filled;
    return {};
}

Error Replacement::readOld()
{
    // Needed before commit: putBack relies on this flag, and while it is false it removes the
    // target.
    existed = files::exists(target);
    old.clear();
    return existed ? files::read(target, old) : Error();
}

Error Replacement::stage()
{
    Error e = files::writeFile(tmp, text, 0644);
    if (!e)
        e = Network::flushFile(tmp);
    if (e)
        discard();
    return e;
}

Error Replacement::commit()
{
    // No flush here, because stage has already done it; stage must have succeeded first.
    if (::rename(tmp, target) == 0)
        return {};
    Error e(std::string("rename ") + tmp + " " + target + ": " + std::strerror(errno));
    discard();
    return e;
}

Error Replacement::putBack()
{
    if (!existed) {
        if (::unlink(target) != 0 && errno != ENOENT)
            return Error(std::string("remove ") + target + ": " + std::strerror(errno));
        return {};
    }
    // The temporary name is free again after commit, so the old content takes the same write,
    // flush and rename path.
    if (Error e = files::writeFile(tmp, old, 0644)) {
        discard();
        return e;
    }
    return Network::atomic_move(tmp, target);
}

// The result is ignored, as the file may already be renamed or never written.
void Replacement::discard() const { ::unlink(tmp); }

} // namespace netconf

} // namespace vx

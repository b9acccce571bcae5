/*
 * Serves the converter's HTTP routes: it keeps the pixel map list and the active universes in
 * memory, mirrors both to JSON files and leaves the conversion work to a bus service. A changing
 * route checks its input, asks the service or touches a file, updates the state under mu_ and then
 * saves it. The API lock keeps changing routes apart, so an index found early in a handler stays
 * valid to its end; mu_ protects the readers that run beside them. Load must run before the routes
 * are served.
 */
#include "converter/converter.h"

#include "http/middleware.h"
#include "util/files.h"
#include "util/format.h"
#include "util/ipv4.h"
#include "util/json.h"
#include "util/sniff.h"
#include "util/app.h"
#include "util/syslog.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace vx {
namespace {

using bus::Value;

// Logged texts from the outside (request bodies, file names, route
// variables) are shown escaped and capped.
std::string shown(const std::string &text) { return log::clientText(text); }

std::string prefix(const std::string &handler) { return "[Converter::" + handler + "] "; }

// The error number comes in as an argument because building the text could change errno.
Error sysError(const char *op, const std::string &path, int err) {
    return errorf("%s %s: %s", op, path, std::string(std::strerror(err)));
}

// An open descriptor, closed when it goes.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    // Hands the descriptor over to the caller, who must see that it is closed; the destructor then
    // does nothing.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// Opens the directory `sub` of the converter directory without following a
// link at `sub`; -1 with errno set on failure.
int openSubdir(const std::string &root, const char *sub) {
    // O_NOFOLLOW below applies to `sub` alone; the root itself may be reached through a link.
    Fd rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!rootFd.ok()) return -1;
    return ::openat(rootFd.get(), sub, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

std::string joinPath(const std::string &root, const char *sub, const std::string &name) {
    // A root of "/" is dropped so that no double slash appears: "/" with "cfg" and
    // "universes.json" gives "/cfg/universes.json".
    return (root == "/" ? "" : root) + "/" + sub + "/" + name;
}

// Unknown stands for a look-up that failed for a reason other than a missing entry. Callers must
// not treat it as Absent, or a file that merely can't be examined would be taken for one that
// isn't there.
enum class Presence { Absent, Present, Unknown };

Presence presence(const std::string &root, const char *sub, const std::string &name) {
    Fd dir(openSubdir(root, sub));
    // A missing directory means that the file is missing too.
    if (!dir.ok()) return errno == ENOENT ? Presence::Absent : Presence::Unknown;
    struct stat st {};
    // A link is looked at itself, so one whose target is gone still counts as present.
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return Presence::Present;
    return errno == ENOENT ? Presence::Absent : Presence::Unknown;
}

// Opens a regular file of the converter directory for reading, without
// following links and without blocking on special files.
int openRegular(const std::string &root, const char *sub, const std::string &name, Error &err) {
    const std::string path = joinPath(root, sub, name);
    Fd dir(openSubdir(root, sub));
    if (!dir.ok()) {
        err = sysError("open", path, errno);
        return -1;
    }
    // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO; reading a
    // regular file is not affected.
    int fd = ::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        err = sysError("open", path, errno);
        return -1;
    }
    struct stat st {};
    // The type is checked on the open descriptor rather than on the name, so the file checked is
    // the very one that will be read, even if the name is replaced in between.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        err = errorf("open %s: not a regular file", path);
        return -1;
    }
    return fd;
}

// Reads up to the end of the file and repeats a read that a signal interrupted. On false, errno
// holds the cause and `out` what was read before it.
bool readAllFd(int fd, std::string &out) {
    out.clear();
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

Error readRegular(const std::string &root, const char *sub, const std::string &name, std::string &out) {
    Error err;
    Fd fd(openRegular(root, sub, name, err));
    if (!fd.ok()) return err;
    if (!readAllFd(fd.get(), out)) return sysError("read", joinPath(root, sub, name), errno);
    return {};
}

// Writes one state file relative to the opened directory. The directory must exist already: it
// isn't created here, and its absence is an error. The joined path serves the error texts.
Error writeState(const std::string &root, const char *sub, const std::string &name, const std::string &data) {
    const std::string path = joinPath(root, sub, name);
    Fd dir(openSubdir(root, sub));
    if (!dir.ok()) return sysError("open", path, errno);
    return files::writeAtomicAt(dir.get(), name, data, 0644, path);
}

// Deletes a file of the converter directory; a missing file (or directory)
// is no error.
Error removeFile(const std::string &root, const char *sub, const std::string &name) {
    const std::string path = joinPath(root, sub, name);
    Fd dir(openSubdir(root, sub));
    if (!dir.ok()) return errno == ENOENT ? Error() : sysError("remove", path, errno);
    // Takes away a link itself and not its target. A file that disappeared before this call counts
    // as removed, so a repeated request succeeds.
    if (::unlinkat(dir.get(), name.c_str(), 0) != 0 && errno != ENOENT) return sysError("remove", path, errno);
    return {};
}

// An upload on its way into `sub`/`name`: streamed into a new temporary
// file of that directory, which replaces `name` (whatever it was, without
// following it) only when committed; removed otherwise.
class StagedUpload {
public:
    // A constructor can't return an error, so a failure is kept in err_ with fd_ at -1; callers
    // must check ok() before they use fd() or commit().
    StagedUpload(const std::string &root, const char *sub, const char *name)
        : path_(joinPath(root, sub, name)), name_(name), dir_(openSubdir(root, sub)) {
        if (!dir_.ok()) {
            err_ = sysError("open", path_, errno);
            return;
        }
        fd_ = files::createTempAt(dir_.get(), name_, 0644, tmp_);
        if (fd_ < 0) {
            err_ = sysError("open", path_, errno);
            // An empty tmp_ tells the destructor that there is no file to remove.
            tmp_.clear();
        }
    }
    ~StagedUpload() {
        if (fd_ >= 0) ::close(fd_);
        // Still set when commit wasn't reached or failed. dir_ is a member and closes after this
        // body, so its descriptor can still be used here.
        if (!tmp_.empty()) ::unlinkat(dir_.get(), tmp_.c_str(), 0);
    }
    StagedUpload(const StagedUpload &) = delete;
    StagedUpload &operator=(const StagedUpload &) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    const Error &error() const { return err_; }
    const std::string &path() const { return path_; }

    // Flushes the file and puts it in place.
    Error commit() {
        // Closed on every way out, also when the flush fails.
        int err = ::fsync(fd_) == 0 ? 0 : errno;
        // close can report a write error as well; when both calls fail, the error of fsync is kept
        // as the first cause.
        if (::close(fd_) != 0 && err == 0) err = errno;
        // Marked as closed before any return, or the destructor would close the same number again,
        // which may belong to another file by then.
        fd_ = -1;
        if (err != 0) return sysError("write", path_, err);
        // A rename within one directory swaps the file in one step, so a reader of the name meets
        // the old file or the complete new one. If it fails, tmp_ stays set and the destructor
        // removes the temporary.
        if (::renameat(dir_.get(), tmp_.c_str(), dir_.get(), name_.c_str()) != 0) return sysError("rename", path_, errno);
        tmp_.clear();
        return {};
    }

private:
    std::string path_;
    std::string name_;
    Fd dir_;
    int fd_ = -1;
    std::string tmp_;
    Error err_;
};

// Upload limits: the largest body and the time it may take to arrive.
constexpr std::size_t kMaxUploadBytes = http::kMaxImportBytes;
constexpr std::chrono::seconds kUploadTime{300};

// Decoders of the pixel mapper's replies; the signature is checked before.
PixelMapSerialized toSerialized(const Value &v) {
    PixelMapSerialized s;
    // The fields follow the signature (b(ii)isa(iia(ii))) that SerializePixelMap demands: f[0] the
    // flag, f[1] the size pair, f[2] the depth, f[3] the name, f[4] the fixtures, each with its
    // list of pairs. Nothing is checked again here, so signature and decoder must change together.
    const auto &f = v.items();
    s.Valid = f[0].toBool();
    s.Size.Width = static_cast<int>(f[1].items()[0].toInt());
    s.Size.Height = static_cast<int>(f[1].items()[1].toInt());
    s.ColorDepth = static_cast<int>(f[2].toInt());
    s.ImageName = f[3].toString();
    for (const auto &fx : f[4].items()) {
        PixelMapFixture fixture;
        fixture.Universe = static_cast<int>(fx.items()[0].toInt());
        fixture.BaseChannel = static_cast<int>(fx.items()[1].toInt());
        for (const auto &ch : fx.items()[2].items())
            fixture.Channels.push_back({static_cast<int>(ch.items()[0].toInt()), static_cast<int>(ch.items()[1].toInt())});
        s.Fixtures.push_back(std::move(fixture));
    }
    return s;
}

ArtnetNodes toNodes(const Value &v) {
    ArtnetNodes n;
    // Laid out as (ba(is)): a flag, then a list of number and text pairs. The same rule holds:
    // SerializeArtnetNodes has to ask for exactly this signature.
    n.Valid = v.items()[0].toBool();
    for (const auto &e : v.items()[1].items())
        n.Nodes.push_back({static_cast<int>(e.items()[0].toInt()), e.items()[1].toString()});
    return n;
}

const char *const kNoFile = "http: no such file";

} // namespace

Converter::Converter(std::string dir, bus::Connection *bus, std::chrono::milliseconds callTimeout)
    : dir_(std::move(dir)), bus_(bus), timeout_(callTimeout) {}

void Converter::init() {
    // Writes the log line at the first call and does nothing afterwards; the connection itself was
    // handed to the constructor.
    std::call_once(bound_, [] { log::printf("Connecting to service %s", kService); });
}

// Returns a copy made under mu_, so callers can encode or walk it without holding the lock. It
// must not be called with mu_ held, since the mutex can't be locked twice by one thread.
PixelMapsState Converter::state() const {
    std::lock_guard<std::mutex> g(mu_);
    return state_;
}

std::vector<int32_t> Converter::universes() const {
    std::lock_guard<std::mutex> g(mu_);
    return universes_;
}

// Searches the list from the front; `entry` and `index` are set on success alone. The index holds
// until the list next changes, so a handler that uses it later has to keep the API lock in the
// meantime.
Error Converter::getPixelMap(int id, PixelMap &entry, std::size_t &index) const {
    std::lock_guard<std::mutex> g(mu_);
    for (std::size_t i = 0; i < state_.PixelMaps.size(); ++i) {
        if (state_.PixelMaps[i].Id == id) {
            entry = state_.PixelMaps[i];
            index = i;
            return {};
        }
    }
    return errorf("Pixel map does not exist (id:%d)", id);
}

// Makes one call to the converter service and accepts a reply of exactly one value with the wanted
// signature. The detailed cause goes to the log, while the returned error just names the member.
Error Converter::call(const std::string &handler, const char *member, const std::vector<Value> &args,
                      const char *signature, Value &reply) {
    init();
    std::vector<Value> out;
    // A missing connection becomes an ordinary error here, so it is logged and answered like a
    // failed call.
    Error e = bus_ ? bus_->call(kService, "/", member, args, &out, {}, timeout_) : Error("dbus: not connected");
    if (e) {
        log::line(prefix(handler) + format("Failed to dbus call %s (err:%v, dest:%v)", member, e, kService));
        return errorf("Failed to dbus call %s", member);
    }
    std::string got;
    for (const auto &v : out) got += v.signature();
    // This check is what lets the callers index the reply's fields directly. Two separate values
    // `i` and `b`, for example, join to "ib" and are refused where one structure "(ib)" is wanted.
    if (out.size() != 1 || got != signature) {
        Error se = errorf("dbus: reply of signature \"%s\", want \"%s\"", got, signature);
        log::line(prefix(handler) + format("Failed to store result from dbus call %s (err:%v)", member, se));
        return errorf("Failed to store result from dbus call %s", member);
    }
    reply = out[0];
    return {};
}

// Keeps two kinds of failure apart: the returned error means that no usable reply came, while
// `answer` carries the service's own yes or no. `answer` is left alone on an error.
Error Converter::callBool(const std::string &handler, const char *member, const std::vector<Value> &args,
                          bool &answer) {
    Value v;
    if (Error e = call(handler, member, args, "b", v)) return e;
    answer = v.toBool();
    return {};
}

// For routes that need a yes from the service. When it returns false the reply has been sent
// already, so the handler must return without sending another.
bool Converter::askBool(const std::string &handler, const char *member, const std::vector<Value> &args, Response &res,
                        const char *failure, const char *refusedLine) {
    bool ok = false;
    if (Error e = callBool(handler, member, args, ok)) {
        res.Send(500, failure);
        return false;
    }
    if (!ok) {
        // Just the refusal is logged here, because call() has logged its own failures.
        log::line(refusedLine);
        res.Send(500, failure);
        return false;
    }
    return true;
}

// The last step of a route that changed state_: it sends the reply in both cases, so nothing may
// be sent after it.
void Converter::saveAndFinish(const std::string &handler, Response &res, const char *failure) {
    if (save(handler)) {
        res.Send(500, failure);
        return;
    }
    res.Finish();
}

Error Converter::save(const std::string &handler) {
    // state() has released mu_ before the write starts, so readers aren't held up by the disk. The
    // API lock, which the calling routes hold, keeps two saves from overtaking each other.
    const std::string text = json::encode(state());
    if (Error e = writeState(dir_, "cfg", "pixelmaps.json", text)) {
        log::line(prefix(handler) + format("Failed to write pixel maps status file (err:%v)", e));
        return e;
    }
    return {};
}

Error Converter::saveUniverses(const std::string &handler, const std::vector<int32_t> &list) {
    if (Error e = writeState(dir_, "cfg", "universes.json", json::encode(list))) {
        log::line(prefix(handler) + format("Failed to write universes file (err:%v)", e));
        return e;
    }
    return {};
}

namespace {
// Start-up: the temporaries that killed writes and uploads left. Load runs once,
// before any upload: they arrive without the API lock.
void removeLeftovers(const std::string &root) {
    // The final names written through temporaries, by directory. A new file written that way needs
    // an entry here, or what a killed write of it left would stay; entries that match none of
    // these names are left alone.
    const std::pair<const char *, std::vector<const char *>> written[] = {
        {"cfg", {"pixelmaps.json", "universes.json"}},
        {"import", {"pixelmap.mvx", "devices.mdm"}},
    };
    for (const auto &w : written) {
        Fd dir(openSubdir(root, w.first));
        // A directory that can't be opened is skipped, and Load goes on to the next.
        if (!dir.ok()) continue;
        files::removeLeftoversAt(dir.get(), (root == "/" ? "" : root) + "/" + w.first, [&](const std::string &entry) {
            for (const char *name : w.second)
                if (files::isTempOf(entry, name)) return true;
            return false;
        });
    }
}
} // namespace

// Works in a fixed order: clean up, reset, pixel maps, universes, then the universes to the
// service. The first failure ends it, so a bad pixel map file means that the universes are neither
// read nor sent.
Error Converter::Load() {
    log::line("[Converter::Load] Loading");
    removeLeftovers(dir_);
    {
        // The guard needs its own block: state() below locks mu_ again.
        std::lock_guard<std::mutex> g(mu_);
        state_ = PixelMapsState{};
        universes_.clear();
    }

    // Defaults are written only when the file is known to be missing. With Unknown the read is
    // tried instead and its error ends Load, so a list that can't be examined isn't replaced by an
    // empty one.
    if (presence(dir_, "cfg", "pixelmaps.json") == Presence::Absent) {
        if (Error e = writeState(dir_, "cfg", "pixelmaps.json", json::encode(state()))) {
            log::printf("[Converter::Load] Failed to write pixel maps status file (err:%v)", e);
            return Error("Failed to write pixel maps status file");
        }
    } else {
        std::string text;
        if (Error e = readRegular(dir_, "cfg", "pixelmaps.json", text)) {
            log::line("[Converter::Load] Failed to read pixel maps status file");
            return Error("Failed to read pixel maps status file");
        }
        // Decoded outside state_, so a damaged file leaves the defaults set above and not a
        // half-filled list.
        PixelMapsState loaded;
        if (Error e = json::decode(text, loaded)) {
            log::line("[Converter::Load] Failed to unmarshal pixel maps data");
            return Error("Failed to unmarshal pixel maps data");
        }
        std::lock_guard<std::mutex> g(mu_);
        state_ = std::move(loaded);
    }

    // Stays empty when the file is missing; that empty list is then both written and sent to the
    // service.
    std::vector<int32_t> list;
    if (presence(dir_, "cfg", "universes.json") == Presence::Absent) {
        if (Error e = writeState(dir_, "cfg", "universes.json", json::encode(list))) {
            log::printf("[Converter::Load] Failed to write universes file (err:%v)", e);
            return Error("Failed to write universes file");
        }
    } else {
        std::string text;
        if (Error e = readRegular(dir_, "cfg", "universes.json", text)) {
            log::line("[Converter::Load] Failed to read universes file");
            return Error("Failed to read universes file");
        }
        if (Error e = json::decode(text, list)) {
            log::line("[Converter::Load] Failed to unmarshal universes data");
            return Error("Failed to unmarshal universes data");
        }
        std::lock_guard<std::mutex> g(mu_);
        universes_ = list;
    }

    // Sent even when the list is empty, so the service is told the same set as the file holds.
    if (Error e = setActiveUniverses(list)) {
        log::printf("[Converter::Load] Failed to set active universes (err:%v)", e);
        return Error("Failed to set active universes");
    }
    return {};
}

// Tells the service which universes are active and changes nothing here: the caller stores and
// saves the list itself, as SetActiveUniverses does after a success.
Error Converter::setActiveUniverses(const std::vector<int32_t> &universes) {
    log::printf("[Converter::setActiveUniverses] Set active universes (%v)", universes);
    std::vector<Value> items;
    items.reserve(universes.size());
    for (int32_t u : universes) items.push_back(Value::int32(u));
    bool ok = false;
    // The element type "i" is given explicitly, since an empty list has no element to take it
    // from.
    if (Error e = callBool("setActiveUniverses", "set_active_universes", {Value::array("i", std::move(items))}, ok))
        return e;
    if (!ok) {
        log::line("[Converter::setActiveUniverses] Failed to set active universes");
        return Error("Failed to set active universes");
    }
    return {};
}

// Passes the flag on without keeping it: neither state_ nor the converter's files hold it, so
// whoever owns the setting has to send it again when needed.
Error Converter::SetUnicastEnabled(bool enabled) {
    log::printf("[Converter::SetUnicastEnabled] Set unicast enabled (%t)", enabled);
    bool ok = false;
    if (Error e = callBool("SetUnicastEnabled", "set_unicast_enabled", {Value::boolean(enabled)}, ok)) return e;
    if (!ok) {
        log::line("[Converter::SetUnicastEnabled] Failed to set unicast enabled");
        return Error("Failed to set unicast enabled");
    }
    return {};
}

// Turns the route's id into a number and the position of a known pixel map. On false it has logged
// the cause and answered 500, and the handler must simply return.
bool Converter::pixelMapFromVar(const std::string &handler, http::Request &r, Response &res, const char *failure,
                                int &id, std::size_t &index) {
    const std::string &text = r.var("id");
    // strtoll sets errno on overflow but doesn't clear it on success, so an older ERANGE would
    // otherwise refuse a good id.
    errno = 0;
    char *end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    // *end catches trailing text as in "12a", ERANGE what long long can't hold, and the two limits
    // what an int can't: "2147483648" converts without trouble but is one above INT32_MAX and is
    // refused.
    if (text.empty() || *end != '\0' || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) {
        Error e = errorf("parsing \"%s\": value out of range", shown(text));
        log::line(prefix(handler) + format("Failed to convert pixel map id to int (err:%v)", e));
        res.Send(500, failure);
        return false;
    }
    id = static_cast<int>(v);
    PixelMap entry;
    if (Error e = getPixelMap(id, entry, index)) {
        log::line(prefix(handler) + format("Failed to get pixel map (err:%v)", e));
        res.Send(500, failure);
        return false;
    }
    return true;
}

// Must be asked before the body is used, since a failed read may leave just a part of it. Such a
// request gets 400, while the handlers answer 500 to a complete body that doesn't decode.
bool Converter::bodyReadWhole(const std::string &handler, const http::Request &r, Response &res, const char *failure,
                              const char *object) {
    if (!r.readError()) return true;
    log::line(prefix(handler) + format("Failed to read %s object (err:%v)", object, r.readError()));
    res.Send(400, failure);
    return false;
}

// Runs an upload in fixed steps: stage a temporary, receive the body, take the API lock, call
// `checked`, put the file in place, call `stored`. Both callbacks run under the lock and answer
// for themselves: `checked` when it returns false, `stored` in every case. The result true says
// that the file was stored, not that the service accepted it.
bool Converter::receiveUpload(const std::string &handler, http::Request &r, Response &res, const char *failure,
                              const char *sub, const char *name, const std::function<bool()> &checked,
                              const std::function<void()> &stored) {
    // Lives until the function ends, so each early return below removes the temporary and leaves
    // an earlier upload of that name in place.
    StagedUpload upload(dir_, sub, name);
    if (!upload.ok()) {
        log::line(prefix(handler) + format("Failed to create file (path:%s, err:%v)", upload.path(), upload.error()));
        res.Send(500, failure);
        return false;
    }
    // The body arrives before the API lock is taken, so a slow client holds up
    // no other route.
    http::StreamedBody body = r.streamBodyTo(upload.fd(), {kMaxUploadBytes, kUploadTime, "file"});
    using Status = http::StreamedBody::Status;
    // A failed write is the server's trouble and gets 500; the other failures below come from the
    // request and get 413 when it is too large, else 400.
    if (body.status == Status::WriteFailed) {
        log::line(prefix(handler) + format("Failed to copy 'file' data (path:%s, err:%v)", upload.path(), body.error));
        res.Send(500, failure);
        return false;
    }
    // A part that arrived whole but names no file counts as missing, and gets the kNoFile text
    // because body.error holds no cause then.
    if (body.status != Status::Ok || body.filename.empty()) {
        const Error why = body.status == Status::Ok ? Error(kNoFile) : body.error;
        log::line(prefix(handler) + format("No 'file' in request (err:%v)", why));
        res.Send(body.status == Status::TooLarge ? 413 : 400, failure);
        return false;
    }
    // Held to the end of the function, over the check, the rename and the service call in
    // `stored`. Uploads of one kind share a fixed file name, so without it a second one could
    // replace the file before the service has answered for the first.
    app::ApiLockGuard lock;
    log::line(prefix(handler) + (handler == "ImportPixelMap" ? "Importing pixel map" : "Importing artnet nodes") +
              " (file:" + shown(body.filename) + ")");
    // Checked after the body, because the list may have changed while it arrived, and before the
    // commit, so an unknown id doesn't replace the stored file.
    if (!checked()) return false;
    if (Error e = upload.commit()) {
        log::line(prefix(handler) + format("Failed to copy 'file' data (path:%s, err:%v)", upload.path(), e));
        res.Send(500, failure);
        return false;
    }
    stored();
    return true;
}

// Sends a file of the converter directory as a download. It makes its own Response and answers
// failures itself, so callers must not send anything after it.
void Converter::sendFile(const std::string &handler, http::ResponseWriter &w, const char *failure, const char *sub,
                         const std::string &name) {
    Response res(w);
    const std::string path = joinPath(dir_, sub, name);
    Error err;
    Fd fd(openRegular(dir_, sub, name, err));
    if (!fd.ok()) {
        log::line(prefix(handler) + format("Failed to open file (path:%s, err:%v)", path, err));
        res.Send(500, failure);
        return;
    }
    // The type is sniffed over a zeroed buffer of the standard length, filled
    // from the file's start.
    std::string head(sniff::kSniffLen, '\0');
    std::size_t got = 0;
    // One read may return less than asked, so the loop goes on until the buffer is full or the
    // file ends.
    while (got < head.size()) {
        // pread doesn't move the file offset, so the descriptor reaches the transport still at the
        // start of the file.
        ssize_t n = ::pread(fd.get(), &head[got], head.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            log::line(prefix(handler) + format("Failed to read file (path:%s, err:%v)", path, sysError("read", path, errno)));
            res.Send(500, failure);
            return;
        }
        // End of a file shorter than the buffer: with 100 bytes read, `got` is 100 and the rest of
        // `head` stays zero.
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    w.setHeader("Content-Disposition", "attachment; filename=" + name);
    // The transport sends Content-Length (the file's size) ahead of the bytes.
    if (Error e = w.sendFile(fd.release(), sniff::contentType(head))) {
        // Taken back so that the error reply isn't offered to the client as a file to save.
        w.removeHeader("Content-Disposition");
        log::line(prefix(handler) + format("Failed to open file (path:%s, err:%v)", path, e));
        res.Send(500, failure);
    }
}

// ---- pixel maps ----

void Converter::GetPixelMaps(http::ResponseWriter &w, http::Request &) {
    Response res(w);
    log::line("[Converter::GetPixelMaps] Get pixel maps");
    res.SendJSON(json::encode(state()));
}

void Converter::AddPixelMap(http::ResponseWriter &w, http::Request &r) {
    Response res(w);
    const char *failure = "Failed to add pixel map";
    log::line("[Converter::AddPixelMap] Add pixel map");
    if (!bodyReadWhole("AddPixelMap", r, res, failure, "pixel map")) return;
    log::printf("[Converter::AddPixelMap] Adding pixel map (obj:%s)", shown(r.body));
    PixelMap p;
    if (Error e = json::decode(r.body, p)) {
        log::line("[Converter::AddPixelMap] Failed to unmarshal pixel map object");
        res.Send(500, failure);
        return;
    }
    PixelMap existing;
    std::size_t index = 0;
    // Success is the bad case here: the id is taken. Ids have to stay unique, because getPixelMap
    // stops at the first match and the id also names the map's file.
    if (getPixelMap(p.Id, existing, index).ok()) {
        log::line("[Converter::AddPixelMap] Pixel map already exists");
        res.Send(500, failure);
        return;
    }
    // ActivePixelMap uses -1 for no active map, and the {id:[0-9]+} routes couldn't name a
    // negative id either.
    if (p.Id < 0) {
        res.Send(500, failure);
        return;
    }
    if (p.Name.empty()) {
        log::line("[Converter::AddPixelMap] Pixel map name is empty");
        res.Send(500, failure);
        return;
    }
    {
        std::lock_guard<std::mutex> g(mu_);
        // Built from the id and name alone: a new map starts as empty whatever the body says,
        // until it is generated, imported or updated.
        state_.PixelMaps.push_back({p.Id, p.Name, true});
    }
    saveAndFinish("AddPixelMap", res, failure);
}

void Converter::UpdatePixelMap(http::ResponseWriter &w, http::Request &r) {
    Response res(w);
    const char *failure = "Failed to update pixel map";
    log::line("[Converter::UpdatePixelMap] Update pixel map");
    if (!bodyReadWhole("UpdatePixelMap", r, res, failure, "pixel map")) return;
    log::printf("[Converter::UpdatePixelMap] Updating pixel map (obj:%s)", shown(r.body));
    PixelMap p;
    if (Error e = json::decode(r.body, p)) {
        log::line("[Converter::UpdatePixelMap] Failed to unmarshal pixel map object");
        res.Send(500, failure);
        return;
    }
    PixelMap existing;
    std::size_t index = 0;
    if (Error e = getPixelMap(p.Id, existing, index)) {
        log::printf("[Converter::UpdatePixelMap] Failed to get pixel map (err:%v)", e);
        res.Send(500, failure);
        return;
    }
    if (p.Name.empty()) {
        log::line("[Converter::UpdatePixelMap] Pixel map name is empty");
        res.Send(500, failure);
        return;
    }
    {
        std::lock_guard<std::mutex> g(mu_);
        // The index was found above without mu_ being kept; the API lock held by this route makes
        // sure that it still points at the same map. The id is the key and isn't changed.
        state_.PixelMaps[index].Name = p.Name;
        state_.PixelMaps[index].Empty = p.Empty;
    }
    saveAndFinish("UpdatePixelMap", res, failure);
}

void Converter::RemovePixelMap(http::ResponseWriter &w, http::Request &r) {
    Response res(w);
    const char *failure = "Failed to remove pixel map";
    log::printf("[Converter::RemovePixelMap] Remove pixel map (id:%s)", shown(r.var("id")));
    int id = 0;
    std::size_t index = 0;
    if (!pixelMapFromVar("RemovePixelMap", r, res, failure, id, index)) return;
    const std::string name = std::to_string(id) + ".mvx";
    // The file goes before the list entry: if this fails, the entry is still there and the request
    // can be repeated. A map without a file can be removed too, as a missing file is no error.
    if (Error e = removeFile(dir_, "pixelmaps", name)) {
        log::printf("[Converter::RemovePixelMap] Failed to remove pixel map file (path:%s, err:%v)",
                    joinPath(dir_, "pixelmaps", name), e);
        res.Send(500, failure);
        return;
    }
    {
        std::lock_guard<std::mutex> g(mu_);
        // A removed map can't stay active: with 5 active, removing 5 sets -1, while removing 3
        // leaves 5 active.
        if (state_.ActivePixelMap == id) state_.ActivePixelMap = -1;
        state_.PixelMaps.erase(state_.PixelMaps.begin() + static_cast<std::ptrdiff_t>(index));
    }
    saveAndFinish("RemovePixelMap", res, failure);
}

void Converter::RemoveAllPixelMaps(http::ResponseWriter &w, http::Request &) {
    Response res(w);
    const char *failure = "Failed to remove all pixel maps";
    log::line("[Converter::RemoveAllPixelMaps] Remove all pixel maps");
    // Walks a copy of the list. The first failure ends the request with the list complete, though
    // some files may be gone by then; a second try passes over those.
    for (const auto &m : state().PixelMaps) {
        const std::string name = std::to_string(m.Id) + ".mvx";
        if (Error e = removeFile(dir_, "pixelmaps", name)) {
            log::printf("[Converter::RemoveAllPixelMaps] Failed to remove pixel map file (path:%s, err:%v)",
                        joinPath(dir_, "pixelmaps", name), e);
            res.Send(500, failure);
            return;
        }
    }
    {
        std::lock_guard<std::mutex> g(mu_);
        state_.ActivePixelMap = -1;
        state_.PixelMaps.clear();
    }
    saveAndFinish("RemoveAllPixelMaps", res, failure);
}

void Converter::ActivatePixelMap(http::ResponseWriter &w, http::Request &r) {
    Response res(w);
    const char *failure = "Failed to activate pixel map";
    log::printf("[Converter::ActivatePixelMap] Activate pixel map (id:%s)", shown(r.var("id")));
    int id = 0;
    std::size_t index = 0;
    if (!pixelMapFromVar("ActivatePixelMap", r, res, failure, id, index)) return;
    // The service is asked first, so the saved state names a map as active after the service has
    // accepted it.
    if (!askBool("ActivatePixelMap", "activate_pixel_map", {Value::int32(id)}, res, failure,
                 "[Converter::ActivatePixelMap] Failed to activate pixel map"))
        return;
    {
        std::lock_guard<std::mutex> g(mu_);
        state_.ActivePixelMap = id;
    }
    saveAndFinish("ActivatePixelMap", res, failure);
}

void Converter::GeneratePixelMap(http::ResponseWriter &w, http::Request &r) {
    Response res(w);
    const char *failure = "Failed to generate pixel map";
    log::printf("[Converter::GeneratePixelMap] Generate pixel map (id:%s)", shown(r.var("id")));
    int id = 0;
    std::size_t index = 0;
    if (!pixelMapFromVar("GeneratePixelMap", r, res, failure, id, index)) return;
    if (!askBool("GeneratePixelMap", "generate_pixel_map", {Value::int32(id)}, res, failure,
                 "[Converter::GeneratePixelMap] Failed to generate pixel map"))
        return;
    {
        std::lock_guard<std::mutex> g(mu_);
        // Generating fills the map but, unlike an import, leaves the active map as it is.
        state_.PixelMaps[index].Empty = false;
    }
    saveAndFinish("GeneratePixelMap", res, failure);
}

void Converter::SerializePixelMap(http::ResponseWriter &w, http::Request &r) {
    Response res(w);
    const char *failure = "Failed to serialize pixel map";
    log::printf("[Converter::SerializePixelMap] Serialize pixel map (id:%s)", shown(r.var("id")));
    int id = 0;
    std::size_t index = 0;
    if (!pixelMapFromVar("SerializePixelMap", r, res, failure, id, index)) return;
    Value v;
    if (Error e = call("SerializePixelMap", "serialize_pixel_map", {Value::int32(id)}, "(b(ii)isa(iia(ii)))", v)) {
        res.Send(500, failure);
        return;
    }
    PixelMapSerialized s = toSerialized(v);
    // A well-formed reply can still say that the service had nothing valid to give; it becomes a
    // 500 instead of a map of meaningless fields.
    if (!s.Valid) {
        log::line("[Converter::SerializePixelMap] Failed to serialize pixel map");
        res.Send(500, failure);
        return;
    }
    res.SendJSON(json::encode(s));
}

void Converter::ImportPixelMap(http::ResponseWriter &w, http::Request &r) {
    Response res(w);
    const char *failure = "Failed to import pixel map";
    log::printf("[Converter::ImportPixelMap] Import pixel map (id:%s)", shown(r.var("id")));
    int id = 0;
    std::size_t index = 0;
    // `id` and `index` are filled by the first callback and used by the second. Capturing them by
    // reference works because receiveUpload runs both before it returns, under one hold of the API
    // lock.
    receiveUpload("ImportPixelMap", r, res, failure, "import", "pixelmap.mvx",
                  [&] { return pixelMapFromVar("ImportPixelMap", r, res, failure, id, index); },
                  [&] {
                      if (!askBool("ImportPixelMap", "import_pixel_map", {Value::int32(id)}, res, failure,
                                   "[Converter::ImportPixelMap] Failed to import pixel map"))
                          return;
                      {
                          std::lock_guard<std::mutex> g(mu_);
                          // New content for the active map makes it inactive: with 4 active, an
                          // import into 4 sets -1, while an import into 7 leaves 4 active. The
                          // change happens after the service has accepted the file.
                          if (state_.ActivePixelMap == id) state_.ActivePixelMap = -1;
                          state_.PixelMaps[index].Empty = false;
                      }
                      saveAndFinish("ImportPixelMap", res, failure);
                  });
}

void Converter::ExportPixelMap(http::ResponseWriter &w, http::Request &r) {
    Response res(w);
    const char *failure = "Failed to export pixel map";
    log::printf("[Converter::ExportPixelMap] Export pixel map (id:%s)", shown(r.var("id")));
    int id = 0;
    std::size_t index = 0;
    if (!pixelMapFromVar("ExportPixelMap", r, res, failure, id, index)) return;
    // The name comes from the parsed number and not from the route text, so an id given as "007"
    // finds "7.mvx".
    sendFile("ExportPixelMap", w, failure, "pixelmaps", std::to_string(id) + ".mvx");
}

// ---- converter settings, nodes and universes ----

void Converter::GetStatus(http::ResponseWriter &w, http::Request &) {
    Response res(w);
    log::line("[Converter::GetStatus] Get status");
    Value v;
    if (Error e = call("GetStatus", "get_converter_status", {}, "i", v)) {
        res.Send(500, "Failed to get converter status");
        return;
    }
    // A bare number is already valid JSON, so it needs no encoder.
    res.SendJSON(std::to_string(v.toInt()));
}

void Converter::GetLastResult(http::ResponseWriter &w, http::Request &) {
    Response res(w);
    log::line("[Converter::GetLastResult] Get last result");
    Value v;
    if (Error e = call("GetLastResult", "get_last_result", {}, "(ib)", v)) {
        res.Send(500, "Failed to get last converter result");
        return;
    }
    LastResult lr{static_cast<int>(v.items()[0].toInt()), v.items()[1].toBool()};
    res.SendJSON(json::encode(lr));
}

void Converter::GetNetworkConfig(http::ResponseWriter &w, http::Request &) {
    Response res(w);
    log::line("[Converter::GetNetworkConfig] Get network config");
    Value v;
    if (Error e = call("GetNetworkConfig", "get_converter_network_config", {}, "(ss)", v)) {
        res.Send(500, "Failed to get network config");
        return;
    }
    ConverterNetworkConfig c{v.items()[0].toString(), v.items()[1].toString()};
    res.SendJSON(json::encode(c));
}

void Converter::SetNetworkConfig(http::ResponseWriter &w, http::Request &r) {
    Response res(w);
    const char *failure = "Failed to set network config";
    log::line("[Converter::SetNetworkConfig] Set network config");
    if (!bodyReadWhole("SetNetworkConfig", r, res, failure, "network config")) return;
    log::printf("[Converter::SetNetworkConfig] Setting network config (obj:%s)", shown(r.body));
    ConverterNetworkConfig c;
    if (Error e = json::decode(r.body, c)) {
        log::line("[Converter::SetNetworkConfig] Failed to unmarshal network config object");
        res.Send(500, failure);
        return;
    }
    std::string ip, netmask;
    // One bad address refuses both. What ipv4Text put out is sent on, not the client's text, and
    // nothing is kept here: GetNetworkConfig asks the service again.
    if (!ipv4Text(c.Ip, ip) || !ipv4Text(c.Netmask, netmask)) {
        res.Send(500, failure);
        return;
    }
    if (!askBool("SetNetworkConfig", "set_converter_network_config",
                 {Value::structure({Value::string(ip), Value::string(netmask)})}, res, failure,
                 "[Converter::SetNetworkConfig] Failed to set network config"))
        return;
    res.Finish();
}

void Converter::CaptureArtnetNodes(http::ResponseWriter &w, http::Request &) {
    Response res(w);
    const char *failure = "Failed to capture artnet nodes";
    log::line("[Converter::CaptureArtnetNodes] Capture artnet nodes");
    if (!askBool("CaptureArtnetNodes", "capture_artnet_nodes", {}, res, failure,
                 "[Converter::CaptureArtnetNodes] Failed to capture artnet nodes"))
        return;
    res.Finish();
}

void Converter::GetArtnetNodesEmpty(http::ResponseWriter &w, http::Request &) {
    Response res(w);
    log::line("[Converter::GetArtnetNodesEmpty] Get artnet nodes empty");
    // Unknown answers false as well, so true means that the file is known to be missing.
    const bool empty = presence(dir_, "nodes", "devices.mdm") == Presence::Absent;
    res.SendJSON(empty ? "true" : "false");
}

void Converter::SetArtnetNodesEmpty(http::ResponseWriter &w, http::Request &) {
    Response res(w);
    log::line("[Converter::SetArtnetNodesEmpty] Set artnet nodes empty");
    // An Unknown result goes on to the removal, so that the actual cause is logged and answered
    // rather than passed off as success.
    if (presence(dir_, "nodes", "devices.mdm") != Presence::Absent) {
        if (Error e = removeFile(dir_, "nodes", "devices.mdm")) {
            log::printf("[Converter::SetArtnetNodesEmpty] Failed to remove artnet nodes file (err:%v)", e);
            res.Send(500, "Failed to set artnet nodes empty");
            return;
        }
    }
    res.Finish();
}

void Converter::SerializeArtnetNodes(http::ResponseWriter &w, http::Request &) {
    Response res(w);
    const char *failure = "Failed to serialize artnet nodes";
    log::line("[Converter::SerializeArtnetNodes] Serialize artnet nodes");
    Value v;
    if (Error e = call("SerializeArtnetNodes", "serialize_artnet_nodes", {}, "(ba(is))", v)) {
        res.Send(500, failure);
        return;
    }
    ArtnetNodes nodes = toNodes(v);
    if (!nodes.Valid) {
        log::line("[Converter::SerializeArtnetNodes] Failed to serialize artnet nodes");
        res.Send(500, failure);
        return;
    }
    // The flag has done its work above; the client gets just the list.
    res.SendJSON(json::encode(nodes.Nodes));
}

void Converter::ImportArtnetNodes(http::ResponseWriter &w, http::Request &r) {
    Response res(w);
    const char *failure = "Failed to import artnet nodes";
    log::line("[Converter::ImportArtnetNodes] Import artnet nodes");
    // There is no id to look up, so the check passes at once; the rename and the import call still
    // run under the API lock.
    receiveUpload("ImportArtnetNodes", r, res, failure, "import", "devices.mdm", [] { return true; },
                  [&] {
                      if (!askBool("ImportArtnetNodes", "import_artnet_nodes", {}, res, failure,
                                   "[Converter::ImportArtnetNodes] Failed to import artnet nodes"))
                          return;
                      res.Finish();
                  });
}

void Converter::ExportArtnetNodes(http::ResponseWriter &w, http::Request &) {
    log::line("[Converter::ExportArtnetNodes] Export artnet nodes");
    sendFile("ExportArtnetNodes", w, "Failed to export artnet nodes", "nodes", "devices.mdm");
}

void Converter::GetActiveUniverses(http::ResponseWriter &w, http::Request &) {
    Response res(w);
    log::line("[Converter::GetActiveUniverses] Get active universes");
    res.SendJSON(json::encode(universes()));
}

void Converter::SetActiveUniverses(http::ResponseWriter &w, http::Request &r) {
    Response res(w);
    const char *failure = "Failed to set active universes";
    log::line("[Converter::SetActiveUniverses] Set active universes");
    if (!bodyReadWhole("SetActiveUniverses", r, res, failure, "universes")) return;
    log::printf("[Converter::SetActiveUniverses] Setting active universes (obj:%s)", shown(r.body));
    std::vector<int32_t> list;
    if (Error e = json::decode(r.body, list)) {
        log::line("[Converter::SetActiveUniverses] Failed to unmarshal universes object");
        res.Send(500, failure);
        return;
    }
    // The order matters: the service first, then memory, then the file. A list that the service
    // refuses changes neither universes_ nor universes.json.
    if (Error e = setActiveUniverses(list)) {
        log::printf("[Converter::SetActiveUniverses] Failed to set active universes (err:%v)", e);
        res.Send(500, failure);
        return;
    }
    {
        std::lock_guard<std::mutex> g(mu_);
        universes_ = list;
    }
    if (saveUniverses("SetActiveUniverses", list)) {
        res.Send(500, failure);
        return;
    }
    {
        std::lock_guard<std::mutex> g(mu_);
        // Setting the universes directly leaves no pixel map active. That is part of state_, so
        // pixelmaps.json is written below in addition to universes.json above.
        state_.ActivePixelMap = -1;
    }
    saveAndFinish("SetActiveUniverses", res, failure);
}

// ---- routes ----

void Converter::registerRoutes(http::Router &api) {
    using Method = void (Converter::*)(http::ResponseWriter &, http::Request &);
    // The handler keeps a bare `this`, so the Converter has to live as long as the router that
    // holds its routes.
    auto h = [this](Method m) -> http::Handler {
        return [this, m](http::ResponseWriter &w, http::Request &r) { (this->*m)(w, r); };
    };
    // For routes that change something: api_sync runs them under the API lock. The GET routes use
    // h alone and run beside them, so they must read through state() and universes().
    auto locked = [&](Method m) { return http::api_sync(h(m)); };
    api.handle("GET", "/converter/status", h(&Converter::GetStatus));
    api.handle("GET", "/converter/last-result", h(&Converter::GetLastResult));
    api.handle("GET", "/converter/network-config", h(&Converter::GetNetworkConfig));
    api.handle("POST", "/converter/network-config", locked(&Converter::SetNetworkConfig));
    api.handle("GET", "/converter/pixel-map/list", h(&Converter::GetPixelMaps));
    api.handle("POST", "/converter/pixel-map/add", locked(&Converter::AddPixelMap));
    api.handle("POST", "/converter/pixel-map/update", locked(&Converter::UpdatePixelMap));
    // The pattern admits digits alone but sets no limit to their number: 99999999999 gets through
    // and is refused by pixelMapFromVar.
    api.handle("DELETE", "/converter/pixel-map/remove/{id:[0-9]+}", locked(&Converter::RemovePixelMap));
    api.handle("DELETE", "/converter/pixel-map/remove-all", locked(&Converter::RemoveAllPixelMaps));
    api.handle("PUT", "/converter/pixel-map/activate/{id:[0-9]+}", locked(&Converter::ActivatePixelMap));
    api.handle("PUT", "/converter/pixel-map/generate/{id:[0-9]+}", locked(&Converter::GeneratePixelMap));
    api.handle("GET", "/converter/pixel-map/serialize/{id:[0-9]+}", h(&Converter::SerializePixelMap));
    // The uploads take the API lock themselves once their body is in.
    api.handle("POST", "/converter/pixel-map/import/{id:[0-9]+}", h(&Converter::ImportPixelMap)).streamBody();
    api.handle("GET", "/converter/pixel-map/export/{id:[0-9]+}", h(&Converter::ExportPixelMap));
    api.handle("PUT", "/converter/artnet-nodes/capture", locked(&Converter::CaptureArtnetNodes));
    api.handle("GET", "/converter/artnet-nodes/empty", h(&Converter::GetArtnetNodesEmpty));
    api.handle("PUT", "/converter/artnet-nodes/empty", locked(&Converter::SetArtnetNodesEmpty));
    api.handle("GET", "/converter/artnet-nodes/serialize", h(&Converter::SerializeArtnetNodes));
    api.handle("POST", "/converter/artnet-nodes/import", h(&Converter::ImportArtnetNodes)).streamBody();
    api.handle("GET", "/converter/artnet-nodes/export", h(&Converter::ExportArtnetNodes));
    api.handle("GET", "/converter/universes", h(&Converter::GetActiveUniverses));
    api.handle("POST", "/converter/universes", locked(&Converter::SetActiveUniverses));
}

} // namespace vx

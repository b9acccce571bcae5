// Cuelist archives of the store: export, import and the USB-import marker.

#include "playback/archive.h"
#include "playback/import_switch.h"
#include "playback/playlists.h"

#include "http/middleware.h"
#include "response.h"
#include "admin/system.h"
#include "util/app.h"
#include "util/files.h"
#include "util/format.h"
#include "util/json.h"
#include "util/process.h"
#include "util/syslog.h"

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vx {
namespace {

// Unpacked size of an imported archive: well above a real show; lowered to
// the free space of the data partition less a reserve.
constexpr uint64_t kImportCapBytes = 2ull * 1024 * 1024 * 1024;
constexpr uint64_t kFreeReserveBytes = 64ull * 1024 * 1024;
// Time for the whole upload, and for each archive command (a large show on a
// small board takes far longer than the runner's default).
constexpr std::chrono::milliseconds kUploadTime{10 * 60 * 1000};
constexpr std::chrono::milliseconds kArchiveCommandTime{10 * 60 * 1000};

// Removes a file when the scope ends.
struct RemoveOnExit {
    std::string path;
    ~RemoveOnExit() {
        if (!path.empty()) ::unlink(path.c_str());
    }
};

// Removes a directory tree (links are removed, never followed) when the scope ends.
struct RemoveTreeOnExit {
    std::string path;
    ~RemoveTreeOnExit() {
        if (path.empty()) return;
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// The media type of a Content-Type value, lower-cased; false when the value
// does not parse (type "/" subtype, then "; key=value" parameters whose value
// is a token or a quoted text).
bool mediaType(const std::string &value, std::string &type) {
    auto tokenChar = [](unsigned char c) {
        return c > 0x20 && c < 0x7f && !std::strchr("()<>@,;:\\\"/[]?=", c);
    };
    std::size_t i = 0, n = value.size();
    auto spaces = [&] {
        while (i < n && (value[i] == ' ' || value[i] == '\t')) ++i;
    };
    spaces();
    std::size_t start = i;
    while (i < n && tokenChar(static_cast<unsigned char>(value[i]))) ++i;
    if (i == start || i >= n || value[i] != '/') return false;
    ++i;
    std::size_t sub = i;
    while (i < n && tokenChar(static_cast<unsigned char>(value[i]))) ++i;
    if (i == sub) return false;
    type = lowerAscii(value.substr(start, i - start));
    for (;;) {
        spaces();
        if (i >= n) return true;
        if (value[i] != ';') return false;
        ++i;
        spaces();
        if (i >= n) return true;
        std::size_t k = i;
        while (i < n && tokenChar(static_cast<unsigned char>(value[i]))) ++i;
        if (i == k || i >= n || value[i] != '=') return false;
        ++i;
        if (i < n && value[i] == '"') {
            ++i;
            while (i < n && value[i] != '"') {
                if (value[i] == '\\') ++i;
                ++i;
            }
            if (i >= n) return false;
            ++i;
        } else {
            std::size_t v = i;
            while (i < n && tokenChar(static_cast<unsigned char>(value[i]))) ++i;
            if (i == v) return false;
        }
    }
}

// Number of parameters in the request target's query.
std::size_t queryCount(const std::string &target) {
    std::size_t q = target.find('?');
    if (q == std::string::npos) return 0;
    std::size_t count = 0, i = q + 1;
    while (i <= target.size()) {
        std::size_t j = target.find('&', i);
        if (j == std::string::npos) j = target.size();
        if (j > i) ++count;
        i = j + 1;
    }
    return count;
}

// Receives the uploaded archive: the "file" part of the multipart body is
// streamed into the upload file (created 0600, never through a link) as it
// arrives, within the route's cap and time limit.
enum class Upload { Ok, Invalid, TooLarge, CreateFailed, WriteFailed };

Upload receiveUpload(http::Request &r, const std::string &path, std::string &why) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        why = std::strerror(errno);
        return Upload::CreateFailed;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = "not a regular file";
        ::close(fd);
        return Upload::CreateFailed;
    }
    ::fchmod(fd, 0600);
    http::StreamLimits limits;
    limits.maxBytes = http::kMaxImportBytes;
    limits.total = kUploadTime;
    limits.field = "file";
    const http::StreamedBody body = r.streamBodyTo(fd, limits);
    bool synced = body.status == http::StreamedBody::Status::Ok && ::fsync(fd) == 0;
    int syncErr = errno;
    if (::close(fd) != 0 && synced) {
        synced = false;
        syncErr = errno;
    }
    using Status = http::StreamedBody::Status;
    switch (body.status) {
    case Status::Ok: break;
    case Status::TooLarge: why = body.error.message(); return Upload::TooLarge;
    case Status::WriteFailed: why = body.error.message(); return Upload::WriteFailed;
    default: why = body.error.message(); return Upload::Invalid; // cut off, stalled or late
    }
    // A text field beside the file is a part of another name.
    if (r.form.size() > queryCount(r.target)) {
        why = "a form field besides the file";
        return Upload::Invalid;
    }
    if (body.filename.empty()) {
        why = "no \"file\" part";
        return Upload::Invalid;
    }
    log::printf("[Playlists::Import] Uploading File: %s", log::clientText(body.filename));
    if (!synced) {
        why = std::strerror(syncErr);
        return Upload::WriteFailed;
    }
    return Upload::Ok;
}

// The export's archive: at most this much is held to answer it whole, with
// its length; a larger one is sent as it is made, in pieces of kExportChunkBytes.
constexpr std::size_t kExportInMemoryBytes = 4u * 1024 * 1024;
constexpr std::size_t kExportChunkBytes = 64u * 1024;

// The export's tar command: the store's directories that exist (a missing one
// would fail the whole archive), without the writers' temporary files (".name.XXXXXX",
// of an atomic write under way) and with no member a hard link: an archive
// the device exports is one it imports.
std::vector<std::string> exportCommand(const std::string &dataDir) {
    std::vector<std::string> argv = {"tar", "-cf-", "--hard-dereference", "--exclude=.*"};
    for (const char *dir : {"playlists/", "effects/", "zones/", "cues/"}) {
        struct stat st {};
        if (::stat((dataDir + "/" + dir).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) argv.push_back(dir);
    }
    return argv;
}

// How the export's commands ended. tar's status 1 on creating says that a file
// changed while it was read (a recording or a write beside the export); the
// archive is whole then, so it is logged and the export stands.
Error exportOutcome(proc::PipelineReader &run) {
    const proc::PipelineReader::Ends ends = run.finish();
    if (proc::exitedWith(ends.first, 1) && !ends.second) {
        log::line("[Playlists::Export] A file changed while it was archived; the archive holds what was read");
        return {};
    }
    return ends.first ? ends.first : ends.second;
}

} // namespace

void Playlists::Export(http::ResponseWriter &w, http::Request &) {
    // The archive goes to the client as it is made: nothing of it is put on
    // the card, whose space belongs to recordings and settings. An archive
    // that ends within the first kExportInMemoryBytes is answered whole, with
    // its length, or with an error when the commands failed; a larger one is
    // sent as it comes, and a failure after its first bytes cuts the
    // connection before the end, so the download visibly fails. The commands
    // are ended when their output stalls for kArchiveCommandTime.
    auto run = std::make_shared<proc::PipelineReader>();
    std::string head;
    Error e = run->start(exportCommand(archiveDir_), {"gzip"}, archiveDir_, kArchiveCommandTime);
    bool more = !e;
    while (more && head.size() < kExportInMemoryBytes) more = run->read(head, kExportChunkBytes);
    if (!more && !e) e = exportOutcome(*run);
    if (e) {
        log::printf("[Playlists::Export] Archive commands: %v", e);
        Response(w).Send(500, "Can't export cuelists");
        return;
    }
    w.setHeader("Pragma", "public");
    w.setHeader("Expires", "0");
    w.setHeader("Cache-Control", "must-revalidate, post-check=0, pre-check=0");
    w.setHeader("Content-Disposition", "attachment; filename=\"cuelists.vx\"");
    w.setHeader("Content-Transfer-Encoding", "binary");
    if (!more) {
        log::printf("Exported cuelists file with size %d", head.size());
        w.setHeader("Content-Type", "application/gzip");
        w.write(head);
        return;
    }
    uint64_t sent = 0;
    w.sendStream("application/gzip", [run, head = std::move(head), sent](std::string &chunk) mutable {
        if (!head.empty()) {
            chunk.swap(head);
        } else if (!run->read(chunk, kExportChunkBytes)) {
            if (Error failed = exportOutcome(*run)) {
                log::printf("[Playlists::Export] Archive commands: %v; the reply is cut after %d bytes", failed, sent);
                return false;
            }
            log::printf("Exported cuelists file with size %d", sent);
            return true;
        }
        sent += chunk.size();
        return true;
    });
}

Error Playlists::checkImportFile() {
    archive::Limits limits;
    limits.maxBytes = importCap_;
    if (limits.maxBytes == 0) {
        uint64_t avail = archive::freeBytes(archiveDir_);
        limits.maxBytes = std::min(kImportCapBytes, avail > kFreeReserveBytes ? avail - kFreeReserveBytes : 1);
    }
    archive::Listing listing;
    std::string why;
    archive::Verdict v = archive::walk(importFilePath(), limits, listing, why);
    if (v != archive::Verdict::Ok) {
        log::printf("[Playlists::checkImportFile] %s", why);
        return Error(v == archive::Verdict::Corrupt ? "Import file has errors" : "Import file has incorrect structure");
    }
    std::string members;
    if (Error e = proc::pipeline({"gzip", "-cd", importFilePath()}, {"tar", "-tf-"}, members, archiveDir_,
                                  kArchiveCommandTime)) {
        log::printf("[Playlists::checkImportFile] %v", e);
        return Error("Import file has errors");
    }
    if (members.find("playlists/") == std::string::npos && members.find("effects/") == std::string::npos)
        return Error("Import file has incorrect structure");
    checked_ = std::move(listing);
    return {};
}

Error Playlists::extractImportFile() {
    // Unpacked into a fresh staging directory inside the archive directory,
    // where the new trees are built from the checked entries; the switch to
    // them is the only change of the data directory.
    std::string tmpl = archiveDir_ + "/.import-XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    if (!::mkdtemp(name.data())) {
        log::printf("[Playlists::extractImportFile] staging directory: %s", std::strerror(errno));
        return Error("Can't Extract imported file");
    }
    RemoveTreeOnExit staging{name.data()};
    const std::string unpacked = staging.path + "/unpacked";
    if (::mkdir(unpacked.c_str(), 0755) != 0) {
        log::printf("[Playlists::extractImportFile] %s: %s", unpacked, std::strerror(errno));
        return Error("Can't Extract imported file");
    }
    const std::vector<std::string> gunzip = {"gzip", "-cd", importFilePath()};
    auto untar = [](std::vector<std::string> members) {
        std::vector<std::string> argv = {"tar", "-xf-", "--no-same-owner", "--no-same-permissions"};
        argv.insert(argv.end(), members.begin(), members.end());
        return argv;
    };
    std::string out;
    if (Error e = proc::pipeline(gunzip, untar({"playlists/", "effects/"}), out, unpacked, kArchiveCommandTime)) {
        log::printf("[Playlists::extractImportFile] %v", e);
        return Error("Can't Extract imported file");
    }
    for (const char *dir : {"playlists", "effects"}) {
        if (Error e = archive::prepareTree(archiveDir_, staging.path, dir, checked_)) {
            log::printf("[Playlists::extractImportFile] %v", e);
            return Error("Can't Extract imported file");
        }
    }
    // zones/: its outcome is not looked at; the old zones stay when it fails.
    if (Error e = proc::pipeline(gunzip, untar({"zones/"}), out, unpacked, kArchiveCommandTime)) {
        log::printf("[Playlists::extractImportFile] zones: %v", e);
    } else if (Error e = archive::prepareTree(archiveDir_, staging.path, "zones", checked_)) {
        log::printf("[Playlists::extractImportFile] zones: %v", e);
        std::error_code ec;
        std::filesystem::remove_all(staging.path + "/next/zones", ec);
    }
    checked_ = {};
    // The new show starts idle, also when a crash comes before its load.
    const std::string list = staging.path + "/next/playlists/playlists.json";
    std::string text;
    std::vector<Playlist> records;
    if (!files::read(list, text) && !cuelist::decodeList(text, records)) {
        std::vector<const Playlist *> idle;
        for (Playlist &rec : records) {
            rec.Status = "idle";
            idle.push_back(&rec);
        }
        if (Error e = files::writeAtomic(list, cuelist::encodeList(idle), 0644)) {
            log::printf("[Playlists::extractImportFile] %v", e);
            return Error("Can't Extract imported file");
        }
    }
    if (Error e = archive::switchTrees(archiveDir_, staging.path)) {
        log::printf("[Playlists::extractImportFile] %v", e);
        // Once marked, the next start finishes the switch from what stays.
        if (files::exists(staging.path + "/switch")) staging.path.clear();
        return Error("Can't Extract imported file");
    }
    return {};
}

void Playlists::Import(http::ResponseWriter &w, http::Request &r) {
    Response res(w);
    // Imports run one at a time. The upload is received before the API lock is
    // taken, so a slow client holds up no other route; the steps that change
    // the device then run under the lock, each answered as before.
    std::lock_guard<std::mutex> oneImport(importMu_);
    std::string type;
    const bool parsed = mediaType(r.header("Content-Type"), type);
    const bool multipart = parsed && type.rfind("multipart/", 0) == 0;

    // The upload file goes on every way out: nothing reads a kept one, and a
    // failed import's upload would hold card space that recordings need.
    RemoveOnExit upload;
    std::string why;
    Upload got = Upload::Invalid;
    if (multipart) {
        got = receiveUpload(r, importFilePath(), why);
        if (got != Upload::CreateFailed) upload.path = importFilePath(); // else not ours to remove
        if (got != Upload::Ok) log::printf("[Playlists::Import] upload: %s", why);
    }

    app::ApiLockGuard lock;
    bool noActive = true;
    Error stopErr;
    if (peers_) stopErr = peers_->StopActiveRenderer(noActive);
    if (noActive) return res.Send(500, "Failed to get active renderer");
    if (stopErr) {
        log::printf("[Playlists::Import] %v", stopErr);
        return res.Send(500, "Failed to stop renderer");
    }
    if (Error e = StopAllPlaylists()) return res.Send(500, "Failed to stop all playlists");

    if (!parsed) return res.Send(400, "Failed to read multipart data from HTTP request");
    if (!multipart) return res.Send(400, "Not a multipart HTTP request");
    switch (got) {
    case Upload::Invalid: return res.Send(400, "Invalid HTTP request format");
    case Upload::TooLarge: return http::textError(w, 400, "Bad Request");
    case Upload::CreateFailed:
        return res.Send(404, "Unable to create file for writing. Check your write access privilege");
    case Upload::WriteFailed: return res.Send(500, "Can't import file");
    case Upload::Ok: break;
    }

    if (Error e = checkImportFile()) {
        log::printf("[Playlists::Import] %v", e);
        return res.Send(500, "Can't import file");
    }
    if (Error e = extractImportFile()) {
        log::printf("[Playlists::Import] %v", e);
        return res.Send(500, "Can't extract import file");
    }
    if (Error e = Load()) {
        log::printf("[Playlists::Import] %v", e);
        return res.Send(500, "Can't load cuelists");
    }
    if (Error e = StopAllPlaylists()) return res.Send(500, "Failed to stop all playlists");
    if (Error e = peers_->LoadZones()) {
        log::printf("[Playlists::Import] %v", e);
        return res.Send(500, "Failed to import cuelists");
    }
    res.Finish();
}

void Playlists::SetUSBImport(http::ResponseWriter &w, http::Request &r) {
    Response res(w);
    if (Error e = TriggerFile(app::dataDir() + "/usb-import", r.var("usb_import") == "true")) {
        log::printf("[Playlists::SetUSBImport] %v", e);
        return res.Send(500, "Internal error, Can't set parameter");
    }
    res.Finish();
}

void Playlists::GetUSBImport(http::ResponseWriter &w, http::Request &) {
    Response res(w);
    struct stat st {};
    const bool present = ::stat((app::dataDir() + "/usb-import").c_str(), &st) == 0 || errno != ENOENT;
    json::Json j = json::Json::object();
    j["usb_import"] = present;
    res.SendJSON(json::dump(j));
}

} // namespace vx

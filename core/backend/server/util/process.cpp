/*
 * Starts child programs with posix_spawn, moves bytes between them and the caller through pipes,
 * and ends them at a deadline. A one-shot call turns its limit into a single steady-clock deadline
 * that covers starting, pumping and waiting together. spawn gives a pid, pump carries what is
 * captured, and finish reaps the child or kills its process group; PipelineReader spreads the same
 * steps over start, read and finish. After spawning, the parent must close its copies of the
 * child's pipe ends, or the reading side never sees the end of the stream. The default limit is
 * the only state that calls share.
 */
#include "util/process.h"

#include "util/format.h"
#include "util/syslog.h"
#include "util/timezone.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vx::proc {
namespace {

using Clock = std::chrono::steady_clock;

// Atomic, so it can be changed while other threads run commands; a call reads it once at its
// start, so a change affects later calls only.
std::atomic<long long> g_timeoutMs{kDefaultTimeout.count()};

// Milliseconds left until the deadline, for poll (0 once it has passed).
int remainingMs(Clock::time_point deadline) {
    // The cast truncates, so less than a millisecond left already counts as 0.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    // poll takes an int, and a value that wrapped to a negative one would mean waiting without
    // end.
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// PATH lookup in the parent, as execvp would do in the child.
bool lookPath(const std::string &file, const std::vector<std::string> &env, std::string &out) {
    // A name with a slash is taken as it stands. When access fails, its errno is what spawn puts
    // into the error text.
    if (file.find('/') != std::string::npos) {
        out = file;
        return ::access(file.c_str(), X_OK) == 0;
    }
    std::string pathVar = "/usr/local/bin:/usr/bin:/bin";
    // The child's own environment decides, and the last PATH entry in it wins over the default
    // above.
    for (const auto &e : env)
        if (e.rfind("PATH=", 0) == 0) pathVar = e.substr(5);
    std::size_t i = 0;
    // "<=" lets an empty last element count: for "/bin:" the second round starts at i = 5, equal
    // to the size, and yields an empty dir, which means the current directory.
    while (i <= pathVar.size()) {
        std::size_t j = pathVar.find(':', i);
        if (j == std::string::npos) j = pathVar.size();
        std::string dir = pathVar.substr(i, j - i);
        if (dir.empty()) dir = ".";
        std::string cand = dir + "/" + file;
        struct stat st {};
        // A directory can carry the execute bit too, so only regular files are accepted.
        if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(cand.c_str(), X_OK) == 0) {
            out = cand;
            return true;
        }
        i = j + 1;
    }
    return false;
}

// Owns both ends, so every early return closes them. An end is handed on by copying its number and
// setting the member to -1, which the destructor then skips.
struct Pipe {
    int r = -1, w = -1;
    bool make() {
        int fds[2];
        // Close-on-exec keeps these ends out of programs started elsewhere in the process at the
        // same moment; a stray copy of a write end would hold the stream open.
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        r = fds[0];
        w = fds[1];
        return true;
    }
    static void closeFd(int &fd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    ~Pipe() {
        closeFd(r);
        closeFd(w);
    }
};

// Spawns argv with the given descriptors as 0, 1, 2 (-1: /dev/null).
Error spawn(const std::vector<std::string> &argv, const std::string &cwd, int in, int out, int err, pid_t &pid) {
    // Callers read argv[0] for their messages only after a successful spawn, so this check covers
    // them as well.
    if (argv.empty()) return Error("exec: no command");
    // One snapshot serves both the PATH lookup and the child. It must outlive cenv, which points
    // into its strings.
    const std::vector<std::string> env = tz::environment();
    std::string file;
    if (!lookPath(argv[0], env, file)) {
        if (argv[0].find('/') != std::string::npos)
            return errorf("fork/exec %s: %s", argv[0], std::strerror(errno ? errno : ENOENT));
        return errorf("exec: \"%s\": executable file not found in $PATH", argv[0]);
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const int fds[3] = {in, out, err};
    for (int target = 0; target < 3; ++target) {
        if (fds[target] >= 0) posix_spawn_file_actions_adddup2(&fa, fds[target], target);
        else posix_spawn_file_actions_addopen(&fa, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    // The actions run in the order they were added: the pipe ends have to be duplicated onto 0 to
    // 2 before everything from 3 up is closed.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    // Ignored signals and the blocked mask survive exec, so both are reset. The child then reacts
    // to a broken pipe or a termination signal in the default way, whatever the server has set for
    // itself.
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    // Its own process group, so that a time-out ends what it started too.
    posix_spawnattr_setpgroup(&attr, 0);
    // The values set above take effect only with their flags given here.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

    std::vector<char *> cargv;
    for (const auto &a : argv) cargv.push_back(const_cast<char *>(a.c_str()));
    cargv.push_back(nullptr);
    std::vector<char *> cenv;
    for (const auto &e : env) cenv.push_back(const_cast<char *>(e.c_str()));
    cenv.push_back(nullptr);

    // posix_spawn returns the error number itself, so rc is examined and not errno.
    int rc = ::posix_spawn(&pid, file.c_str(), &fa, &attr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        // lookPath has just found the program, so with a cwd given a missing file is put down to
        // the directory.
        if (!cwd.empty() && rc == ENOENT) return errorf("chdir %s: %s", cwd, std::strerror(rc));
        return errorf("fork/exec %s: %s", file, std::strerror(rc));
    }
    return {};
}

// Turns a wait status into an Error: exit code 0 gives the empty one, code 3 gives "exit status
// 3". exitedWith compares against this exact text, so the two must change together.
Error exitError(int status) {
    if (WIFEXITED(status)) {
        if (WEXITSTATUS(status) == 0) return {};
        return errorf("exit status %d", WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) return errorf("signal: %s", strsignal(WTERMSIG(status)));
    return Error("exit status unknown");
}

// Waits for the child until the deadline; false when it is still running then.
bool waitUntil(pid_t pid, Clock::time_point deadline, Error &result) {
    // A pidfd becomes readable when the child ends, so poll wakes at once. Where the call fails,
    // pidfd is -1 and the loop naps for at most 20 ms at a time.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    bool done = false;
    for (;;) {
        int status = 0;
        // Checked before the deadline, so a child that has already ended is reported with its real
        // status even when the time is up.
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            result = exitError(status);
            done = true;
            break;
        }
        // A wait that fails for good counts as done: there is no child left to kill, and the error
        // becomes the result.
        if (r < 0 && errno != EINTR) {
            result = errorf("wait: %s", std::strerror(errno));
            done = true;
            break;
        }
        const int left = remainingMs(deadline);
        if (left == 0) break;
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            (void)::poll(&p, 1, left);
        } else {
            ::usleep(static_cast<useconds_t>(std::min(left, 20)) * 1000);
        }
    }
    if (pidfd >= 0) ::close(pidfd);
    return done;
}

// Whole seconds print as seconds, anything else as milliseconds: 30000 gives "30 s", 1500 gives
// "1500 ms".
std::string durationText(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
    return std::to_string(d.count()) + " ms";
}

// Kills the child's process group, reaps the child and gives the time-out error.
Error killTimedOut(const std::string &program, pid_t pid, std::chrono::milliseconds limit) {
    ::kill(-pid, SIGKILL);
    // The child has not been reaped yet, so its pid cannot have been reused when the group is
    // killed. SIGKILL cannot be caught, hence a wait without a deadline.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    log::printf("[proc] %s timed out after %s, killed", log::clientText(program), durationText(limit));
    return errorf("%s: timed out after %s, killed", program, durationText(limit));
}

// Waits for the child until the deadline and kills it when it runs longer.
Error finish(const std::string &program, pid_t pid, Clock::time_point deadline, std::chrono::milliseconds limit) {
    Error result;
    // Only a child seen running past the deadline is killed; any other outcome is passed on as it
    // is.
    if (waitUntil(pid, deadline, result)) return result;
    return killTimedOut(program, pid, limit);
}

// Reads the given descriptors to their ends while feeding `input` to inFd.
// Stops at the deadline (closing what is still open); false then.
bool pump(int inFd, const std::string *input, int outFd, std::string *out, int errFd, std::string *err,
          Clock::time_point deadline) {
    std::size_t written = 0;
    // With nothing to feed, the end is closed at once, so the child reads an end of input and does
    // not wait for more.
    if (inFd >= 0 && (!input || input->empty())) {
        ::close(inFd);
        inFd = -1;
    }
    // Writes must not block while the child waits for its output to be read.
    if (inFd >= 0) ::fcntl(inFd, F_SETFL, ::fcntl(inFd, F_GETFL) | O_NONBLOCK);
    // A descriptor becomes -1 once it is closed, and the loop ends when all three are. Serving
    // them in one poll avoids the deadlock where the child blocks on a full output pipe while the
    // parent blocks on its input.
    while (inFd >= 0 || outFd >= 0 || errFd >= 0) {
        pollfd p[3];
        int n = 0;
        int idxIn = -1, idxOut = -1, idxErr = -1;
        if (inFd >= 0) { p[n] = {inFd, POLLOUT, 0}; idxIn = n++; }
        if (outFd >= 0) { p[n] = {outFd, POLLIN, 0}; idxOut = n++; }
        if (errFd >= 0) { p[n] = {errFd, POLLIN, 0}; idxErr = n++; }
        const int left = remainingMs(deadline);
        // With no time left poll is skipped, and the zero is taken for the time-out below. A zero
        // with time still left falls through with no events set and goes round again.
        const int ready = left == 0 ? 0 : ::poll(p, static_cast<nfds_t>(n), left);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ready == 0 && remainingMs(deadline) == 0) {
            for (int *fd : {&inFd, &outFd, &errFd})
                if (*fd >= 0) { ::close(*fd); *fd = -1; }
            return false;
        }
        char buf[65536];
        // Makes one read per round, so no stream starves the others. A hang-up is read too,
        // because bytes may still sit in the pipe; only a read of 0 or a real error closes it. The
        // sink must be set whenever its descriptor is open.
        auto drain = [&](int idx, int &fd, std::string *sink) {
            if (idx < 0 || !(p[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
            ssize_t r = ::read(fd, buf, sizeof buf);
            if (r > 0) sink->append(buf, static_cast<std::size_t>(r));
            else if (r == 0 || errno != EINTR) { ::close(fd); fd = -1; }
        };
        drain(idxOut, outFd, out);
        drain(idxErr, errFd, err);
        if (idxIn >= 0 && (p[idxIn].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t w = ::write(inFd, input->data() + written, input->size() - written);
            if (w > 0) written += static_cast<std::size_t>(w);
            // Closing after the last byte gives the child its end of input. A write error only
            // stops the feeding, since the child's exit status decides the result; a full pipe
            // (EAGAIN) is tried again.
            if ((w < 0 && errno != EINTR && errno != EAGAIN) || written >= input->size()) {
                ::close(inFd);
                inFd = -1;
            }
        }
    }
    return true;
}

} // namespace

// Zero or a negative value restores the default, so the stored limit stays above 0.
void setTimeout(std::chrono::milliseconds t) { g_timeoutMs.store(t.count() > 0 ? t.count() : kDefaultTimeout.count()); }

std::chrono::milliseconds timeout() { return std::chrono::milliseconds(g_timeoutMs.load()); }

Error run(const std::vector<std::string> &argv, const Options &opt) {
    const std::chrono::milliseconds limit = opt.timeout.count() > 0 ? opt.timeout : timeout();
    const Clock::time_point deadline = Clock::now() + limit;
    Pipe in, out, err;
    // A pipe is made only for a stream that was asked for; the others keep -1, which spawn turns
    // into /dev/null.
    if ((opt.in && !in.make()) || (opt.out && !out.make()) || (opt.err && !err.make()))
        return errorf("pipe: %s", std::strerror(errno));
    pid_t pid = 0;
    if (Error e = spawn(argv, opt.cwd, in.r, out.w, err.w, pid)) return e;
    Pipe::closeFd(in.r);
    Pipe::closeFd(out.w);
    Pipe::closeFd(err.w);
    // Cleared only once the child has started, so a failed start leaves the caller's strings as
    // they were.
    if (opt.out) opt.out->clear();
    if (opt.err) opt.err->clear();
    if (opt.in || opt.out || opt.err) {
        int inFd = in.w, outFd = out.r, errFd = err.r;
        in.w = out.r = err.r = -1; // pump closes them
        if (!pump(inFd, opt.in, outFd, opt.out, errFd, opt.err, deadline)) return killTimedOut(argv[0], pid, limit);
    }
    // The end of the output is not the end of the program: it may close its streams and run on, so
    // the same deadline applies to the wait.
    return finish(argv[0], pid, deadline, limit);
}

Error output(const std::vector<std::string> &argv, std::string &out) {
    Options o;
    o.out = &out;
    return run(argv, o);
}

Error pipeline(const std::vector<std::string> &first, const std::vector<std::string> &second, std::string &out,
               const std::string &cwd, std::chrono::milliseconds limit) {
    if (limit.count() <= 0) limit = timeout();
    const Clock::time_point deadline = Clock::now() + limit;
    Pipe link, capture;
    if (!link.make() || !capture.make()) return errorf("pipe: %s", std::strerror(errno));
    pid_t a = 0, b = 0;
    if (Error e = spawn(first, cwd, -1, link.w, -1, a)) return e;
    Pipe::closeFd(link.w);
    // Not returned at once, because the first stage is already running and has to be reaped.
    Error eb = spawn(second, cwd, link.r, capture.w, -1, b);
    // Once the parent's copy is gone, the second stage holds the only read end. If that stage
    // failed to start or quits, the first gets a broken pipe and does not block on a full one.
    Pipe::closeFd(link.r);
    Pipe::closeFd(capture.w);
    out.clear();
    bool inTime = true;
    if (!eb) {
        int fd = capture.r;
        capture.r = -1;
        inTime = pump(-1, nullptr, fd, &out, -1, nullptr, deadline);
    }
    // Past the deadline a stage still running is killed at once.
    Error ea = finish(first[0], a, deadline, limit);
    if (eb) return eb;
    // Reaped even when the first stage failed, so no zombie remains; only then is the earlier
    // stage's error preferred.
    Error eb2 = finish(second[0], b, deadline, limit);
    if (ea) return ea;
    if (eb2) return eb2;
    if (!inTime) {
        // Both ended, but something they started kept the output open.
        ::kill(-a, SIGKILL);
        ::kill(-b, SIGKILL);
        log::printf("[proc] %s timed out after %s, killed", log::clientText(first[0]), durationText(limit));
        return errorf("%s: timed out after %s, killed", first[0], durationText(limit));
    }
    return {};
}

Error pipelineToFd(const std::vector<std::string> &first, const std::vector<std::string> &second, int outFd,
                   const std::string &cwd, std::chrono::milliseconds limit) {
    if (limit.count() <= 0) limit = timeout();
    const Clock::time_point deadline = Clock::now() + limit;
    Pipe link;
    if (!link.make()) return errorf("pipe: %s", std::strerror(errno));
    pid_t a = 0, b = 0;
    if (Error e = spawn(first, cwd, -1, link.w, -1, a)) return e;
    Pipe::closeFd(link.w);
    // The child gets a duplicate of outFd, which the caller still has to close. The parent has
    // nothing to pump here and only waits.
    Error eb = spawn(second, cwd, link.r, outFd, -1, b);
    Pipe::closeFd(link.r);
    // Past the deadline a stage still running is killed at once.
    Error ea = finish(first[0], a, deadline, limit);
    if (eb) return eb;
    Error eb2 = finish(second[0], b, deadline, limit);
    if (ea) return ea;
    return eb2;
}

PipelineReader::~PipelineReader() { stopAll(); }

void PipelineReader::stopAll() {
    Pipe::closeFd(out_);
    for (pid_t *pid : {&first_, &second_}) {
        // 0 marks a stage that is not running. Without this check kill would get -0 and hit the
        // server's own process group.
        if (*pid <= 0) continue;
        ::kill(-*pid, SIGKILL);
        int status = 0;
        while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
        }
        *pid = 0;
    }
}

Error PipelineReader::start(const std::vector<std::string> &first, const std::vector<std::string> &second,
                            const std::string &cwd, std::chrono::milliseconds limit) {
    // A reader can be started again; stages of an earlier run are ended first.
    stopAll();
    if (limit.count() <= 0) limit = timeout();
    limit_ = limit;
    deadline_ = Clock::now() + limit;
    cut_ = Error();
    firstName_ = first.empty() ? std::string() : first[0];
    secondName_ = second.empty() ? std::string() : second[0];
    Pipe link, capture;
    if (!link.make() || !capture.make()) return errorf("pipe: %s", std::strerror(errno));
    // After a failed spawn the pid is unspecified, so it is reset to 0 before stopAll could act on
    // it.
    if (Error e = spawn(first, cwd, -1, link.w, -1, first_)) {
        first_ = 0;
        return e;
    }
    Pipe::closeFd(link.w);
    Error eb = spawn(second, cwd, link.r, capture.w, -1, second_);
    Pipe::closeFd(link.r);
    Pipe::closeFd(capture.w);
    if (eb) {
        second_ = 0;
        // Ends the first stage, which is already running.
        stopAll();
        return eb;
    }
    out_ = capture.r;
    capture.r = -1;
    return {};
}

bool PipelineReader::read(std::string &out, std::size_t max) {
    if (out_ < 0) return false;
    for (;;) {
        pollfd p{out_, POLLIN, 0};
        const int left = remainingMs(deadline_);
        const int ready = left == 0 ? 0 : ::poll(&p, 1, left);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        const std::size_t had = out.size();
        // Grows the string to read straight into it, then trims it to what came. max must be above
        // 0, as a read of no bytes would pass for the end of the output.
        out.resize(had + max);
        const ssize_t r = ::read(out_, &out[had], max);
        out.resize(had + (r > 0 ? static_cast<std::size_t>(r) : 0));
        if (r > 0) {
            // Progress renews the whole limit: with 30 s, bytes that arrive at second 25 move the
            // deadline to second 55.
            deadline_ = Clock::now() + limit_;
            return true;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) {
            Pipe::closeFd(out_);
            return false;
        }
        break;
    }
    // Past the deadline, or the output failed.
    cut_ = remainingMs(deadline_) == 0 ? errorf("%s: timed out after %s, killed", firstName_, durationText(limit_))
                                      : errorf("read: %s", std::strerror(errno));
    // With the end closed, further reads return false at once, and finish reports what cut_ holds.
    Pipe::closeFd(out_);
    return false;
}

PipelineReader::Ends PipelineReader::finish() {
    Ends ends;
    // Closed before waiting, so a second stage still writing gets a broken pipe and does not block
    // until the deadline.
    Pipe::closeFd(out_);
    if (first_ > 0) ends.first = proc::finish(firstName_, first_, deadline_, limit_);
    first_ = 0;
    if (second_ > 0) ends.second = proc::finish(secondName_, second_, deadline_, limit_);
    second_ = 0;
    // The stage's own error comes first; the cut reading is reported only when the stage itself
    // ended well.
    if (!ends.second && cut_) ends.second = cut_;
    return ends;
}

// An empty error never matches, not even for status 0.
bool exitedWith(const Error &e, int status) { return e && e.message() == errorf("exit status %d", status).message(); }

} // namespace vx::proc

/*
 * A preload library that holds one chosen file call of a program for good, so
 * that a test can kill the program while it is stopped at a known step, or
 * makes that call fail.
 *
 * Configured by the environment of the program:
 *   FILE_GATE_OP     the call to hold:
 *                      unlink  unlink, unlinkat without AT_REMOVEDIR, remove of a non-directory
 *                      rmdir   rmdir, unlinkat with AT_REMOVEDIR, remove of a directory
 *                      rename  rename, renameat, renameat2 (either name may match)
 *                      mkdir   mkdir, mkdirat
 *                      link    link, linkat (either name may match)
 *                      fsync   fsync, fdatasync (the descriptor's file)
 *                      write   write, pwrite (the descriptor's file)
 *                      open    open, openat, creat with O_CREAT
 *   FILE_GATE_MATCH  a part of the call's path (absolute: a relative one is
 *                    taken from the directory descriptor or the working
 *                    directory); empty matches every path
 *   FILE_GATE_AFTER  how many matching calls pass before the one held (0)
 *   FILE_GATE_MARK   a file created when a call is held; the calling thread
 *                    then waits for ever, before the call is made
 *   FILE_GATE_FAIL   when set, an errno number: the chosen call is not held
 *                    but fails at once with it (the mark is still created)
 *   FILE_GATE_ARM    when set, a file: calls pass uncounted until it exists
 *                    (so that what a program does at its start passes)
 *
 *   FILE_GATE_PROGRAM  when set, the gate holds in every process of that
 *                    program name (of its command line); when unset, only in
 *                    the process started with these variables, not in the
 *                    programs it runs (they inherit them)
 *
 * Build as a shared library and start the program with LD_PRELOAD naming it.
 */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

enum gate_op { OP_NONE, OP_UNLINK, OP_RMDIR, OP_RENAME, OP_MKDIR, OP_LINK, OP_FSYNC, OP_WRITE, OP_OPEN };

static enum gate_op gate_op = OP_NONE;
static const char *gate_match = "";
static long gate_after = 0;
static const char *gate_mark = NULL;
static const char *gate_arm = NULL;
static int gate_fail = 0;
static atomic_long gate_seen = 0;

__attribute__((constructor)) static void gate_init(void) {
    const char *op = getenv("FILE_GATE_OP");
    if (!op || !*op) return;
    const char *program = getenv("FILE_GATE_PROGRAM");
    if (program && *program) {
        if (strcmp(program, program_invocation_short_name) != 0) return;
    } else {
        /* Children inherit the environment: the first process to load the
         * library owns the gate. */
        char self[32];
        snprintf(self, sizeof self, "%ld", (long)getpid());
        const char *owner = getenv("FILE_GATE_OWNER");
        if (owner && strcmp(owner, self) != 0) return;
        setenv("FILE_GATE_OWNER", self, 1);
    }

    static const struct {
        const char *name;
        enum gate_op op;
    } ops[] = {{"unlink", OP_UNLINK}, {"rmdir", OP_RMDIR}, {"rename", OP_RENAME}, {"mkdir", OP_MKDIR},
               {"link", OP_LINK},     {"fsync", OP_FSYNC}, {"write", OP_WRITE},   {"open", OP_OPEN}};
    for (size_t i = 0; i < sizeof ops / sizeof ops[0]; ++i)
        if (strcmp(op, ops[i].name) == 0) gate_op = ops[i].op;
    if (gate_op == OP_NONE) {
        fprintf(stderr, "file_gate: unknown FILE_GATE_OP %s\n", op);
        return;
    }
    const char *match = getenv("FILE_GATE_MATCH");
    if (match) gate_match = match;
    const char *after = getenv("FILE_GATE_AFTER");
    if (after && *after) gate_after = strtol(after, NULL, 10);
    gate_mark = getenv("FILE_GATE_MARK");
    const char *arm = getenv("FILE_GATE_ARM");
    if (arm && *arm) gate_arm = arm;
    const char *fail = getenv("FILE_GATE_FAIL");
    if (fail && *fail) gate_fail = (int)strtol(fail, NULL, 10);
}

/* The absolute form of `path` relative to `dirfd` (or the working directory). */
static void full_path(int dirfd, const char *path, char *out, size_t size) {
    if (!path) {
        out[0] = '\0';
        return;
    }
    if (path[0] == '/') {
        snprintf(out, size, "%s", path);
        return;
    }
    char base[PATH_MAX];
    ssize_t n = -1;
    if (dirfd == AT_FDCWD) {
        if (getcwd(base, sizeof base)) n = (ssize_t)strlen(base);
    } else {
        char link[64];
        snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
        n = readlink(link, base, sizeof base - 1);
    }
    if (n < 0) n = 0;
    base[n] = '\0';
    snprintf(out, size, "%s/%s", base, path);
}

static void fd_path(int fd, char *out, size_t size) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, out, size - 1);
    out[n > 0 ? n : 0] = '\0';
}

/* Holds the calling thread for ever when this is the chosen call, or answers
 * the errno it is to fail with; 0 lets the call go on. */
static int gate(enum gate_op op, const char *a, const char *b) {
    if (op != gate_op) return 0;
    if (!strstr(a, gate_match) && !(b && strstr(b, gate_match))) return 0;
    if (gate_arm && access(gate_arm, F_OK) != 0) return 0;
    if (atomic_fetch_add(&gate_seen, 1) != gate_after) return 0;
    if (gate_mark) {
        int fd = (int)syscall(SYS_openat, AT_FDCWD, gate_mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) syscall(SYS_close, fd);
    }
    if (gate_fail) return gate_fail;
    for (;;) pause();
}

/* The next definition of `name` (the C library's), looked up once. */
#define NEXT(name)                                                                                   \
    ({                                                                                               \
        static __typeof__(&name) next_;                                                              \
        if (!next_) next_ = (__typeof__(&name))dlsym(RTLD_NEXT, #name);                              \
        next_;                                                                                       \
    })

static int gate_at(enum gate_op op, int dirfd, const char *path) {
    if (op != gate_op) return 0;
    char full[PATH_MAX + 256];
    full_path(dirfd, path, full, sizeof full);
    return gate(op, full, NULL);
}

static int gate_two(enum gate_op op, int fd1, const char *p1, int fd2, const char *p2) {
    if (op != gate_op) return 0;
    char a[PATH_MAX + 256], b[PATH_MAX + 256];
    full_path(fd1, p1, a, sizeof a);
    full_path(fd2, p2, b, sizeof b);
    return gate(op, a, b);
}

static int gate_fd(enum gate_op op, int fd) {
    if (op != gate_op) return 0;
    char p[PATH_MAX];
    fd_path(fd, p, sizeof p);
    return gate(op, p, NULL);
}

/* Fails the call with the gate's errno when it is the chosen one. */
#define GATED(check, fail_value)                                                                     \
    do {                                                                                             \
        const int err_ = (check);                                                                    \
        if (err_) {                                                                                  \
            errno = err_;                                                                            \
            return fail_value;                                                                       \
        }                                                                                            \
    } while (0)

int unlink(const char *path) {
    GATED(gate_at(OP_UNLINK, AT_FDCWD, path), -1);
    return NEXT(unlink)(path);
}

int unlinkat(int dirfd, const char *path, int flags) {
    GATED(gate_at((flags & AT_REMOVEDIR) ? OP_RMDIR : OP_UNLINK, dirfd, path), -1);
    return NEXT(unlinkat)(dirfd, path, flags);
}

int rmdir(const char *path) {
    GATED(gate_at(OP_RMDIR, AT_FDCWD, path), -1);
    return NEXT(rmdir)(path);
}

int remove(const char *path) {
    if (gate_op == OP_UNLINK || gate_op == OP_RMDIR) {
        struct stat st;
        const int dir = lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
        GATED(gate_at(dir ? OP_RMDIR : OP_UNLINK, AT_FDCWD, path), -1);
    }
    return NEXT(remove)(path);
}

int rename(const char *from, const char *to) {
    GATED(gate_two(OP_RENAME, AT_FDCWD, from, AT_FDCWD, to), -1);
    return NEXT(rename)(from, to);
}

int renameat(int fromfd, const char *from, int tofd, const char *to) {
    GATED(gate_two(OP_RENAME, fromfd, from, tofd, to), -1);
    return NEXT(renameat)(fromfd, from, tofd, to);
}

int renameat2(int fromfd, const char *from, int tofd, const char *to, unsigned int flags) {
    GATED(gate_two(OP_RENAME, fromfd, from, tofd, to), -1);
    return NEXT(renameat2)(fromfd, from, tofd, to, flags);
}

int link(const char *from, const char *to) {
    GATED(gate_two(OP_LINK, AT_FDCWD, from, AT_FDCWD, to), -1);
    return NEXT(link)(from, to);
}

int linkat(int fromfd, const char *from, int tofd, const char *to, int flags) {
    GATED(gate_two(OP_LINK, fromfd, from, tofd, to), -1);
    return NEXT(linkat)(fromfd, from, tofd, to, flags);
}

int mkdir(const char *path, mode_t mode) {
    GATED(gate_at(OP_MKDIR, AT_FDCWD, path), -1);
    return NEXT(mkdir)(path, mode);
}

int mkdirat(int dirfd, const char *path, mode_t mode) {
    GATED(gate_at(OP_MKDIR, dirfd, path), -1);
    return NEXT(mkdirat)(dirfd, path, mode);
}

int fsync(int fd) {
    GATED(gate_fd(OP_FSYNC, fd), -1);
    return NEXT(fsync)(fd);
}

int fdatasync(int fd) {
    GATED(gate_fd(OP_FSYNC, fd), -1);
    return NEXT(fdatasync)(fd);
}

ssize_t write(int fd, const void *buf, size_t n) {
    GATED(gate_fd(OP_WRITE, fd), -1);
    return NEXT(write)(fd, buf, n);
}

ssize_t pwrite(int fd, const void *buf, size_t n, off_t at) {
    GATED(gate_fd(OP_WRITE, fd), -1);
    return NEXT(pwrite)(fd, buf, n, at);
}

static mode_t mode_arg(int flags, va_list ap) {
    return __OPEN_NEEDS_MODE(flags) ? (mode_t)va_arg(ap, int) : 0;
}

int open(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    if (flags & O_CREAT) GATED(gate_at(OP_OPEN, AT_FDCWD, path), -1);
    return NEXT(open)(path, flags, mode);
}

int openat(int dirfd, const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    if (flags & O_CREAT) GATED(gate_at(OP_OPEN, dirfd, path), -1);
    return NEXT(openat)(dirfd, path, flags, mode);
}

/* The 64-bit names are the same calls on the platforms the system runs on. */
extern __typeof__(open) open64 __attribute__((alias("open")));
extern __typeof__(openat) openat64 __attribute__((alias("openat")));

int creat(const char *path, mode_t mode) {
    GATED(gate_at(OP_OPEN, AT_FDCWD, path), -1);
    return NEXT(creat)(path, mode);
}

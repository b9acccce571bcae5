#pragma once

// Runs a program without a shell and collects its standard output and exit code.

#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace testutil {

struct Result
{
    int code = -1;
    std::string out;
};

// argv[0] is the program's path unless argv0 is given; with empty_argv the
// program gets an empty argument vector.
inline Result run(const std::string& path, const std::vector<std::string>& args,
                  const char* argv0 = nullptr, bool empty_argv = false)
{
    Result r;
    int fds[2];
    if (pipe(fds) != 0)
        return r;
    const pid_t pid = fork();
    if (pid < 0)
        return r;
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        std::vector<char*> argv;
        if (!empty_argv) {
            argv.push_back(const_cast<char*>(argv0 ? argv0 : path.c_str()));
            for (const auto& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        execve(path.c_str(), argv.data(), environ);
        _exit(127);
    }
    close(fds[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        r.out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

inline Result shell(const std::string& script)
{
    return run("/bin/sh", {"-c", script});
}

} // namespace testutil

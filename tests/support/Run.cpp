#include "Run.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace
{

// Copies the variables that changes does not mention, then appends those with a non-empty value.
// With A=1 and B=2 inherited and changes {A: "", C: "3"}, the result is B=2, C=3.
std::vector<std::string> buildEnv(const std::map<std::string, std::string>& changes)
{
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
    {
        std::string entry(*e);
        std::string key = entry.substr(0, entry.find('='));
        if (changes.find(key) == changes.end())
            env.push_back(entry);
    }
    for (const auto& [key, value] : changes)
        if (!value.empty())
            env.push_back(key + "=" + value);
    return env;
}

// Monotonic time, so that a change of the system clock cannot shift a deadline.
double now()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

} // namespace

RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const RunOptions& options)
{
    int outPipe[2], errPipe[2], inPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0 || pipe2(inPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    std::vector<std::string> env = buildEnv(options.env);
    std::vector<char*> argv, envp;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0)
    {
        signal(SIGPIPE, SIG_DFL);
        dup2(inPipe[0], 0);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        for (int fd = 0; fd <= 2; ++fd)
            if ((options.closedDescriptors & (1 << fd)) != 0)
                close(fd);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(126);
    }
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
    if (options.closeStdout)
        close(outPipe[0]);
    // Feed stdin and close it (small texts only, enough for tests).
    if (!options.stdinText.empty())
    {
        ssize_t ignored = write(inPipe[1], options.stdinText.data(), options.stdinText.size());
        (void)ignored;
    }
    close(inPipe[1]);

    RunResult result;
    const bool killing = options.killAfterMs >= 0;
    double deadline = now() + (killing ? options.killAfterMs / 1000.0 : options.timeoutSeconds);
    std::vector<pollfd> fds;
    if (!options.closeStdout)
        fds.push_back({outPipe[0], POLLIN, 0});
    fds.push_back({errPipe[0], POLLIN, 0});
    bool killed = false;
    while (!fds.empty())
    {
        int remaining = static_cast<int>((deadline - now()) * 1000);
        if (remaining <= 0)
        {
            kill(pid, SIGKILL);
            killed = !killing;
            break;
        }
        int n = poll(fds.data(), fds.size(), remaining);
        if (n < 0 && errno == EINTR)
            continue;
        for (std::size_t i = 0; i < fds.size();)
        {
            if (fds[i].revents != 0)
            {
                char buf[65536];
                ssize_t got = read(fds[i].fd, buf, sizeof buf);
                if (got > 0)
                {
                    (fds[i].fd == errPipe[0] ? result.err : result.out)
                        .append(buf, static_cast<std::size_t>(got));
                    ++i;
                    continue;
                }
                close(fds[i].fd);
                fds.erase(fds.begin() + static_cast<long>(i));
                continue;
            }
            ++i;
        }
    }
    for (const auto& f : fds)
        close(f.fd);
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR)
    {
    }
    result.maxRssKiB = usage.ru_maxrss;
    if (WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.exitCode = 128 + WTERMSIG(status);
    if (killed)
        result.err += "\n[test runner: killed after timeout]";
    return result;
}

std::string launcherPath()
{
#ifdef BRENQUIL_LAUNCHER
    return BRENQUIL_LAUNCHER;
#else
    return std::string(BRENQUIL_BINARY_DIR) + "/bin/brenquil";
#endif
}

TempDir::TempDir()
{
    // Has to be a writable array: mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/brenquil-test-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    m_path = tmpl;
}

TempDir::~TempDir()
{
    // FTW_DEPTH visits the contents before their directory, which remove needs to find empty.
    // FTW_PHYS does not follow links, so a link is deleted and its target left alone.
    nftw(
        m_path.c_str(), [](const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); },
        16, FTW_DEPTH | FTW_PHYS);
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // Flushing here brings out errors that the stream's destructor would swallow; a failed open is
    // caught by the same test.
    if (!out.flush())
        throw std::runtime_error("cannot write " + path);
}

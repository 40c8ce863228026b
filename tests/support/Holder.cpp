/*
 * Starts a helper program as a child process and turns the line it prints into numbers that tests
 * look up by name. Both constructors settle the real path and call start, which blocks until the
 * line is in, so ready and port just consult the stored result. The destructor ends and reaps the
 * child.
 */
#include "Holder.h"

#include <climits>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

Holder::Holder()
{
    std::string copy = m_dir / "sockholder";
    writeFile(copy, readFile(std::string(BRENQUIL_HELPERS_DIR) + "/sockholder"));
    if (chmod(copy.c_str(), 0755) != 0)
        throw std::runtime_error("chmod failed on " + copy);
    char resolved[PATH_MAX];
    m_strPath = realpath(copy.c_str(), resolved) != nullptr ? resolved : copy;
    start(m_strPath, {m_strPath});
}

Holder::Holder(const std::string& executable, std::vector<std::string> argv)
{
    char resolved[PATH_MAX];
    m_strPath = realpath(executable.c_str(), resolved) != nullptr ? resolved : executable;
    if (argv.empty())
        argv.push_back(m_strPath);
    // Copied first because function arguments are evaluated in no fixed order: the move could
    // empty argv before front is read.
    const std::string program = argv.front();
    start(program, std::move(argv));
}

void Holder::start(const std::string& program, std::vector<std::string> argv)
{
    std::vector<char*> args;
    for (std::string& arg : argv)
        args.push_back(&arg[0]);
    args.push_back(nullptr);
    int in[2];
    int out[2];
    // Without O_CLOEXEC the child would keep its own copy of in[1] and see no end of input when
    // the parent closes its end; dup2 clears the flag on 0 and 1.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    m_nPid = fork();
    if (m_nPid < 0)
        throw std::runtime_error("fork failed");
    if (m_nPid == 0)
    {
        dup2(in[0], 0);
        dup2(out[1], 1);
        execv(program.c_str(), args.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    m_nStdin = in[1];
    pollfd p{out[0], POLLIN, 0};
    char c = 0;
    // The 20 seconds bound the wait for one byte, not for the whole line; end of file also ends
    // the loop.
    while (poll(&p, 1, 20000) > 0 && read(out[0], &c, 1) == 1 && c != '\n')
        m_strLine += c;
    close(out[0]);
    std::istringstream words(m_strLine);
    for (std::string word; words >> word;)
    {
        std::size_t eq = word.find('=');
        if (eq != std::string::npos)
            m_values[word.substr(0, eq)] = static_cast<unsigned>(std::stoul(word.substr(eq + 1)));
    }
}

Holder::~Holder()
{
    if (m_nStdin >= 0)
        close(m_nStdin);
    if (m_nPid <= 0)
        return;
    // Allows about two seconds (100 times 20 ms) for a voluntary exit before SIGKILL.
    for (int i = 0; i < 100; ++i)
    {
        if (waitpid(m_nPid, nullptr, WNOHANG) == m_nPid)
            return;
        usleep(20000);
    }
    kill(m_nPid, SIGKILL);
    waitpid(m_nPid, nullptr, 0);
}

bool Holder::ready() const
{
    auto it = m_values.find("pid");
    // A wrapper that forked instead of calling exec would show a different pid here.
    return it != m_values.end() && static_cast<pid_t>(it->second) == m_nPid;
}

unsigned Holder::port(const std::string& name) const
{
    auto it = m_values.find(name);
    return it == m_values.end() ? 0 : it->second;
}

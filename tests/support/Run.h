#ifndef BRENQUIL_TESTS_SUPPORT_RUN_H
#define BRENQUIL_TESTS_SUPPORT_RUN_H

#include <map>
#include <string>
#include <vector>

// What a finished child process left behind.
struct RunResult
{
    int exitCode = -1; // exit value, or 128 + signal number when killed
    std::string out;
    std::string err;
    long maxRssKiB = 0; // the child's peak resident memory
};

struct RunOptions
{
    // Added to (or, with an empty value, removed from) the test's environment.
    std::map<std::string, std::string> env;
    std::string stdinText;
    bool closeStdout = false;  // start the child with a pipe whose reader is gone
    int closedDescriptors = 0; // bit n set: the child starts with descriptor n (0 to 2) closed
    int timeoutSeconds = 60;   // the child is killed after this long
    int killAfterMs = -1;      // and, where not negative, with SIGKILL after this many ms (a test's kill)
};

// Runs program with args (argv[0] is program) and waits for it.
RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const RunOptions& options = RunOptions());

// The launcher of the build under test.
std::string launcherPath();

// A fresh directory under /tmp, removed with everything in it on destruction.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);

#endif

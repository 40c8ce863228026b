#ifndef BRENQUIL_TESTS_SUPPORT_HOLDER_H
#define BRENQUIL_TESTS_SUPPORT_HOLDER_H

#include "Run.h"

#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

// The socket holder of the tests as a child process, started from a copy of
// the helper that this object owns: a test that signs the holder's path then
// records no other test's holder, even when the same suite runs at once. The
// holder's first line is kept as name=value pairs; it ends when its standard
// input closes, at the latest when this object is destroyed.
class Holder
{
public:
    Holder();
    // The holder started from an executable that the caller owns; with argv,
    // argv[0] is started instead and must exec that executable in the same
    // process (a wrapper that enters a namespace, say).
    explicit Holder(const std::string& executable, std::vector<std::string> argv = {});
    ~Holder();
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    // True once the holder has printed its line with its own pid.
    bool ready() const;
    pid_t pid() const { return m_nPid; }
    // The real path of the holder's executable.
    const std::string& path() const { return m_strPath; }
    // The holder's first line as printed.
    const std::string& line() const { return m_strLine; }
    // A value of the line, such as "tcp4_listen", or 0 when it has none.
    unsigned port(const std::string& name) const;

private:
    void start(const std::string& program, std::vector<std::string> argv);

    TempDir m_dir;
    std::string m_strPath;
    std::string m_strLine;
    std::map<std::string, unsigned> m_values;
    pid_t m_nPid = -1;
    int m_nStdin = -1;
};

#endif

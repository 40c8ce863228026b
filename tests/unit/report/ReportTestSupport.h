#ifndef BRENQUIL_TESTS_UNIT_REPORT_REPORTTESTSUPPORT_H
#define BRENQUIL_TESTS_UNIT_REPORT_REPORTTESTSUPPORT_H

#include <csignal>
#include <cstdio>
#include <string>

// The whole content of a gzip file, decompressed; "<not gzip>" when zlib
// refuses it, so a comparison with the plain text fails visibly.
std::string gunzip(const std::string& compressed);

// Sends the process's standard output to a scratch file until stop().
class StdoutCapture
{
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;
    // Restores standard output and returns what was written meanwhile.
    std::string stop();

private:
    int m_nSaved = -1;
    std::string m_strPath;
};

// The program ignores SIGPIPE so that a closed pipe is a write error; tests
// of that path do the same while they run.
class IgnoreSigpipe
{
public:
    IgnoreSigpipe() { m_pPrevious = std::signal(SIGPIPE, SIG_IGN); }
    ~IgnoreSigpipe() { std::signal(SIGPIPE, m_pPrevious); }
    IgnoreSigpipe(const IgnoreSigpipe&) = delete;
    IgnoreSigpipe& operator=(const IgnoreSigpipe&) = delete;

private:
    void (*m_pPrevious)(int);
};

#endif

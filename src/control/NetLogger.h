#ifndef BRENQUIL_NETLOGGER_H
#define BRENQUIL_NETLOGGER_H

#include "platform/HxLogWrapper.h"
#include "platform/String.h"

// The trace scope of an operation: an entry line when it opens, an exit line
// (with the line of construction) when it closes, and traces in between.
// Texts are formatted into 1024 bytes and handed to the log as data, so a
// "%" that came from a value reaches the log unchanged. A level that the log
// does not record costs no formatting.
// Where a trace is written: the line a caller gives (__LINE__) and the
// file it stands in, taken at the call, so that a trace in a scope opened
// elsewhere names its own file.
struct CNetTraceAt
{
    // NOLINTNEXTLINE(google-explicit-constructor): a line converts as it is given
    CNetTraceAt(int line, const char* file = __builtin_FILE()) : m_nLine(line), m_szFile(file) {}
    int m_nLine;
    const char* m_szFile;
};

class CNetLogger
{
public:
    CNetLogger(int line, const char* file, const char* function);
    CNetLogger(int line, const char* file, const char* function, const char* format, ...)
        __attribute__((format(printf, 5, 6)));
    ~CNetLogger();

    CNetLogger(const CNetLogger&) = delete;
    CNetLogger& operator=(const CNetLogger&) = delete;

    void traceMIN(CNetTraceAt at, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void traceMID(CNetTraceAt at, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void traceMAX(CNetTraceAt at, const char* format, ...) __attribute__((format(printf, 3, 4)));

    // Whether a trace of that level would be recorded; for callers that
    // would otherwise prepare costly arguments.
    bool isEnabled(HxLogWrapper::Level level) const { return m_pLog->isEnabled(level); }

    static constexpr int kBufferSize = 1024;

private:
    HxLogWrapper* m_pLog;
    // Kept as given: the scope's names are literals that outlive it.
    const char* m_strFunction;
    const char* m_strFile;
    int m_nLine;
};

#endif

/*
 * Brackets an operation with an entry and an exit line in the net log, and writes printf-style
 * traces between them. The constructors take the log from getHxLogNet and keep the function, file
 * and line that the exit line repeats. Formatted texts take one path: a level check, a stack
 * buffer filled by formatTrace, then the log wrapper.
 */
#include "control/NetLogger.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>

namespace
{

// A trace longer than the buffer is cut. On a conversion that fails (a wide
// string that does not convert) the buffer's contents are unspecified, so the
// trace is left empty rather than reading them.
void formatTrace(char* buffer, std::size_t size, const char* format, va_list args)
{
    // The result is the length the whole text needs, so a cut is not negative: 2000 characters
    // into 1024 bytes return 2000 and keep the first 1023 and the terminator.
    if (std::vsnprintf(buffer, size, format, args) < 0)
        buffer[0] = '\0';
}

} // namespace

CNetLogger::CNetLogger(int line, const char* file, const char* function)
    : m_pLog(getHxLogNet()), m_strFunction(function), m_strFile(file), m_nLine(line)
{
    m_pLog->traceMidEntry(m_nLine, m_strFile, m_strFunction, "%s", "");
}

CNetLogger::CNetLogger(int line, const char* file, const char* function, const char* format, ...)
    : m_pLog(getHxLogNet()), m_strFunction(function), m_strFile(file), m_nLine(line)
{
    // Leaving before va_start means no va_end is owed on this path.
    if (!m_pLog->isEnabled(HxLogWrapper::LevelMid))
        return;
    char buffer[kBufferSize];
    va_list args;
    va_start(args, format);
    formatTrace(buffer, sizeof buffer, format, args);
    // vsnprintf has used up args by now; a second pass over them would need a va_copy made
    // beforehand.
    va_end(args);
    m_pLog->traceMidEntry(m_nLine, m_strFile, m_strFunction, "%s", buffer);
}

CNetLogger::~CNetLogger()
{
    m_pLog->traceMidExit(m_nLine, m_strFile, m_strFunction, "%s", "");
}

// NAME is both the method defined here and the wrapper method it calls, so LEVEL must be the level
// that method records at. Line and file come from the call, the function name from the scope.
#define BRENQUIL_NETLOGGER_TRACE(NAME, LEVEL)                                                                \
    void CNetLogger::NAME(CNetTraceAt at, const char* format, ...)                                           \
    {                                                                                                        \
        if (!m_pLog->isEnabled(LEVEL))                                                                       \
            return;                                                                                          \
        char buffer[kBufferSize];                                                                            \
        va_list args;                                                                                        \
        va_start(args, format);                                                                              \
        formatTrace(buffer, sizeof buffer, format, args);                                                    \
        va_end(args);                                                                                        \
        m_pLog->NAME(at.m_nLine, at.m_szFile, m_strFunction, "%s", buffer);                                  \
    }

BRENQUIL_NETLOGGER_TRACE(traceMIN, HxLogWrapper::LevelMin)
BRENQUIL_NETLOGGER_TRACE(traceMID, HxLogWrapper::LevelMid)
BRENQUIL_NETLOGGER_TRACE(traceMAX, HxLogWrapper::LevelMax)

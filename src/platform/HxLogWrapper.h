#ifndef BRENQUIL_PLATFORM_HXLOGWRAPPER_H
#define BRENQUIL_PLATFORM_HXLOGWRAPPER_H

#include "platform/FileDescriptor.h"

#include <string>

// The trace log of the component.
//
// "QelTrace.properties" is a "key = value" file:
//   trace.level = OFF | MIN | MID | MAX   (default OFF)
//   trace.file  = path of the log file   (relative to the properties file)
// A missing file, a missing trace.file or level OFF turns tracing off.
//
// A properties file that is there but cannot be read, a log that cannot be
// opened and a trace that cannot be written are told on standard error, in
// one line naming the file, once per run: the run goes on without the
// traces, its outcome does not depend on them.
//
// One line per trace: time, pid, level, file:line, function, kind, text.
// Each line reaches the file in one write on an O_APPEND descriptor, so runs
// that overlap never interleave within a line.
class HxLogWrapper
{
public:
    enum Level
    {
        LevelOff = 0,
        LevelMin = 1,
        LevelMid = 2,
        LevelMax = 3,
    };

    // Reads the properties file and opens the log; 0 when tracing is on.
    static int initialize(const char* propertiesPath);

    // True when a trace of that level reaches the log; callers test it
    // before they format anything.
    bool isEnabled(Level level) const { return level != LevelOff && level <= m_eLevel; }

    void traceMidEntry(int line, const char* file, const char* function, const char* format, ...)
        __attribute__((format(printf, 5, 6)));
    void traceMidExit(int line, const char* file, const char* function, const char* format, ...)
        __attribute__((format(printf, 5, 6)));
    void traceMIN(int line, const char* file, const char* function, const char* format, ...)
        __attribute__((format(printf, 5, 6)));
    void traceMID(int line, const char* file, const char* function, const char* format, ...)
        __attribute__((format(printf, 5, 6)));
    void traceMAX(int line, const char* file, const char* function, const char* format, ...)
        __attribute__((format(printf, 5, 6)));

    // Stops tracing and closes the log (tests use it between runs).
    static void shutdown();

private:
    friend HxLogWrapper* getHxLogNet();
    HxLogWrapper() = default;
    void write(Level level, const char* kind, int line, const char* file, const char* function,
               const char* format, __builtin_va_list args);
    // The one line of a run about a log it cannot keep.
    void tellFailure(const char* what, const std::string& path, int error, const char* consequence);

    Level m_eLevel = LevelOff;
    FileDescriptor m_oFd;
    std::string m_strPath;
    bool m_bFailureTold = false;
};

// The logger of this component, valid for the rest of the process.
HxLogWrapper* getHxLogNet();

#endif

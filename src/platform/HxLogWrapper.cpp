/*
 * Keeps one trace log for the whole process, switched on and off through static methods that act
 * on the single object from getHxLogNet. initialize closes any earlier log, reads level and file
 * name from the properties file and opens the log; the level is raised last, so isEnabled answers
 * true only once a descriptor is in place. The trace methods, all made by one macro, test the
 * level and pass their arguments to write, which builds the line in a stack buffer and sends it
 * off. Failures on either path end in tellFailure, which speaks once until the next initialize.
 */
#include "platform/HxLogWrapper.h"

#include "platform/KeyValueFile.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <string>
#include <strings.h>
#include <unistd.h>

namespace
{

const char* levelName(HxLogWrapper::Level level)
{
    switch (level)
    {
    case HxLogWrapper::LevelMin:
        return "MIN";
    case HxLogWrapper::LevelMid:
        return "MID";
    case HxLogWrapper::LevelMax:
        return "MAX";
    default:
        return "OFF";
    }
}

// Shortens a source path for the log line: "/src/a/b.cpp" gives "b.cpp", and a path without a
// slash is returned as it is. The result points into the argument, so it lives no longer than
// that.
const char* baseName(const char* path)
{
    if (path == nullptr)
        return "";
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

} // namespace

HxLogWrapper* getHxLogNet()
{
    static HxLogWrapper logger;
    return &logger;
}

int HxLogWrapper::initialize(const char* propertiesPath)
{
    HxLogWrapper* log = getHxLogNet();
    // Closing first means that every early return below leaves tracing off, even when an earlier
    // call had turned it on.
    shutdown();
    log->m_bFailureTold = false;
    if (propertiesPath == nullptr)
        return 1;
    std::map<std::string, std::string> values;
    // An unreadable file turns tracing off like a missing one: the log has
    // no other settings to go by, and the run's result does not depend on it.
    // Only a missing one is a choice, though.
    if (int error = readKeyValueFile(propertiesPath, values); error != 0)
    {
        if (error != ENOENT)
            log->tellFailure("read the trace configuration", propertiesPath, error, "tracing is off");
        return 1;
    }
    Level level = LevelOff;
    // A missing key is inserted with an empty value, which matches no level name and so leaves
    // tracing off. The reference outlives the lookup of "trace.file" below, as inserting into a
    // map moves no entries.
    const std::string& name = values["trace.level"];
    if (strcasecmp(name.c_str(), "MIN") == 0)
        level = LevelMin;
    else if (strcasecmp(name.c_str(), "MID") == 0)
        level = LevelMid;
    else if (strcasecmp(name.c_str(), "MAX") == 0)
        level = LevelMax;
    std::string file = values["trace.file"];

    if (level == LevelOff || file.empty())
        return 1;
    // A relative name is taken from the directory of the properties file, not the working
    // directory: "/etc/x/t.properties" with "run.log" gives "/etc/x/run.log", and a bare
    // "t.properties" gives "./run.log".
    if (file[0] != '/')
    {
        std::string directory(propertiesPath);
        std::size_t slash = directory.rfind('/');
        file = (slash == std::string::npos ? std::string(".") : directory.substr(0, slash)) + "/" + file;
    }
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0640);
    if (fd < 0)
    {
        log->tellFailure("open the trace log", file, errno, "tracing is off");
        return 1;
    }
    log->m_oFd.reset(fd);
    log->m_strPath = file;
    log->m_eLevel = level;
    return 0;
}

// Leaves m_bFailureTold alone; only initialize allows a new message.
void HxLogWrapper::shutdown()
{
    HxLogWrapper* log = getHxLogNet();
    log->m_oFd.reset();
    log->m_eLevel = LevelOff;
    log->m_strPath.clear();
}

void HxLogWrapper::tellFailure(const char* what, const std::string& path, int error, const char* consequence)
{
    if (m_bFailureTold)
        return;
    m_bFailureTold = true;
    // Best effort: standard error is the only place left to say it.
    (void)std::fprintf(stderr, "brenquil: cannot %s %s: %s; %s\n", what, path.c_str(), std::strerror(error),
                       consequence);
}

void HxLogWrapper::write(Level level, const char* kind, int line, const char* file, const char* function,
                         const char* format, va_list args)
{
    if (!isEnabled(level) || !m_oFd.valid())
        return;
    char buffer[2048];
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm parts;
    gmtime_r(&now.tv_sec, &parts);
    // The time is UTC with microseconds: tv_nsec 123456789 prints as ".123456Z". tm_year counts
    // from 1900 and tm_mon from 0, hence the additions.
    int used =
        std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ %d %s %s:%d %s %s ",
                      parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min,
                      parts.tm_sec, now.tv_nsec / 1000, static_cast<int>(getpid()), levelName(level),
                      baseName(file), line, function != nullptr ? function : "", kind);
    if (used < 0)
        return;
    // snprintf returns the length it wanted, not what it stored, so a cut header is counted as
    // 2046 characters. That cap keeps one byte for the line end added below.
    std::size_t length = static_cast<std::size_t>(used) < sizeof buffer - 1 ? static_cast<std::size_t>(used)
                                                                            : sizeof buffer - 2;
    int text = std::vsnprintf(buffer + length, sizeof buffer - 1 - length, format, args);
    // The same cap for the text: after a header of 100, a text of 3000 adds 1946, making 2046
    // again. A negative result adds nothing and the header goes out alone.
    if (text > 0)
        length += static_cast<std::size_t>(text) < sizeof buffer - 1 - length ? static_cast<std::size_t>(text)
                                                                              : sizeof buffer - 2 - length;
    // A line never carries a line end of its own into the log.
    for (std::size_t i = 0; i < length; ++i)
        if (buffer[i] == '\n' || buffer[i] == '\r')
            buffer[i] = ' ';
    // Takes the place of the terminating null; the length passed on, not a terminator, bounds what
    // is written.
    buffer[length++] = '\n';
    // The traces after a failed one are still tried: a disk that was full
    // may have room again.
    if (!writeAll(m_oFd.get(), buffer, length))
        tellFailure("write the trace log", m_strPath, errno, "traces of this run are lost");
}

// The level is tested before va_start, so a disabled trace costs one comparison and no formatting.
// Only a variadic function can start its own argument list, which is why each method does so and
// write takes a va_list.
#define BRENQUIL_HXLOG_FORWARD(NAME, LEVEL, KIND)                                                            \
    void HxLogWrapper::NAME(int line, const char* file, const char* function, const char* format, ...)       \
    {                                                                                                        \
        if (!isEnabled(LEVEL))                                                                               \
            return;                                                                                          \
        va_list args;                                                                                        \
        va_start(args, format);                                                                              \
        write(LEVEL, KIND, line, file, function, format, args);                                              \
        va_end(args);                                                                                        \
    }

BRENQUIL_HXLOG_FORWARD(traceMidEntry, LevelMid, "entry")
BRENQUIL_HXLOG_FORWARD(traceMidExit, LevelMid, "exit")
BRENQUIL_HXLOG_FORWARD(traceMIN, LevelMin, "-")
BRENQUIL_HXLOG_FORWARD(traceMID, LevelMid, "-")
BRENQUIL_HXLOG_FORWARD(traceMAX, LevelMax, "-")

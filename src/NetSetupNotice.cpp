#include "NetSetupNotice.h"

#include "NetSignature.h"
#include "control/NetLogger.h"
#include "platform/String.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <sys/stat.h>

void NetSetupNotice(CNetLogger& log, CNetTraceAt at, const char* format, ...)
{
    char text[CNetLogger::kBufferSize];
    va_list args;
    va_start(args, format);
    (void)std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // A standard error that cannot be written loses the line, not the
    // setup: the trace still holds it.
    (void)std::fprintf(stderr, "brenquil: %s\n", text);
    log.traceMIN(at, "%s", text);
}

void NetSetupCheckSignature(CNetLogger& log, const CNetSignature& signature, const String* sizeText)
{
    const char* guid = signature.m_strGuid.c_str();
    if (sizeText != nullptr)
    {
        const char* flaw = numberFlaw(*sizeText);
        if (flaw != nullptr && signature.m_ullSize == 0)
            NetSetupNotice(log, __LINE__, "signature '%s' size '%s' %s: it matches any size", guid,
                           sizeText->c_str(), flaw);
        else if (flaw != nullptr)
            NetSetupNotice(log, __LINE__, "signature '%s' size '%s' %s: it matches as size %lld", guid,
                           sizeText->c_str(), flaw, static_cast<long long>(signature.m_ullSize));
    }
    // An executable's path, as a process's link shows it, is absolute: a
    // relative name never equals one. A name that stands for no file now
    // still stands for itself, and a program put there later matches.
    const char* name = signature.m_strName.c_str();
    struct stat st;
    if (name[0] != '/')
        NetSetupNotice(log, __LINE__,
                       "signature '%s' name '%s' is no absolute path: it never equals an executable's path",
                       guid, name);
    else if (stat(name, &st) != 0 && (errno == ENOENT || errno == ENOTDIR))
        NetSetupNotice(log, __LINE__, "signature '%s' name '%s' names no file (yet)", guid, name);
}

#ifndef BRENQUIL_NETSTATIMAGE_H
#define BRENQUIL_NETSTATIMAGE_H

// The executable of a walked process: its path and size, read once per
// process.

#include "control/NetResult.h"
#include "platform/String.h"

#include <string>

class CNetLogger;

struct ProcessImage
{
    int pid = -1;
    bool resolved = false;
    long long fileSize = 0;
    // The running image's file, as stat(2) shows it.
    unsigned long long ino = 0;
    unsigned long long dev = 0;
    std::string path;
    const char* stored = nullptr; // the text rows point at, once a row uses it
    String strPath;
    bool strPathBuilt = false;
};

// Reads the executable link of pid (linkPath relative to dirFd) into image.
// Returns 0, or the errno of the failed step (linkFailed tells which; image.path
// then holds the link text read, if any).
int readProcessImage(int pid, int dirFd, const char* linkPath, ProcessImage& image, bool& linkFailed);

// The same for a walk that looks only at signed processes: a process that
// ended leaves image unresolved, one whose executable the kernel refuses to
// show too, with a MID trace naming shown (the link as a path); a lookup
// that failed otherwise is traced and eNetErrInternal.
eNetResult readWalkedImage(CNetLogger& log, int pid, int dirFd, const char* linkPath,
                           const std::string& shown, ProcessImage& image);

#endif

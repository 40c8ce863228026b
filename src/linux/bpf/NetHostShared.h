#ifndef BRENQUIL_NETHOSTSHARED_H
#define BRENQUIL_NETHOSTSHARED_H

// What the exploiters of one host share beside their own pins: a lock that
// their runs take turns on while they change what is shared, the signed
// listeners that every iterator notes, and the removal of a directory of
// pins whatever it holds.

#include "platform/FileDescriptor.h"

#include <string>

class CNetLogger;

// The lock of the BPF file system's root, taken with flock(2): released
// with its holder, also one that is killed. Runs of every installation and
// exploiter take it, each for a few steps of kernel calls; one that waits
// longer than a few seconds gives up rather than hang.
class CNetHostLock
{
public:
    enum eMode
    {
        eShared,    // the shared objects are used, not removed
        eExclusive, // they are changed
    };
    // False with why set when the lock could not be had in time.
    bool take(eMode mode, std::string& why);

private:
    FileDescriptor m_oRoot;
};

// The host's signed listeners map, made and pinned when there is none;
// invalid with why set when it can be neither opened nor made. Taken with
// the host lock held (shared at least), so that it is not removed before
// its user is pinned.
FileDescriptor hostListeners(std::string& why);

// Removes every pin in the directory at path and the directory (links
// detached first, so their hooks are gone when this returns); true when
// it is gone or was not there.
bool removePinDirectory(CNetLogger& log, const std::string& path);

// Whether no exploiter has a directory under the pins' base any more.
bool noExploiterPinned();
// The host's shared objects once no exploiter has a directory under the
// pins' base: removed, with the base. Taken with the host lock held
// exclusively.
void removeHostObjectsOfNone(CNetLogger& log);

#endif

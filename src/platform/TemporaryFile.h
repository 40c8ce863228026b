#ifndef BRENQUIL_PLATFORM_TEMPORARYFILE_H
#define BRENQUIL_PLATFORM_TEMPORARYFILE_H

#include <ctime>
#include <string>
#include <sys/types.h>
#include <vector>

// Creates a fresh file ".<name>.<six hex digits>" in the directory dirFd,
// never through an existing entry, for writing (mode under the creation
// mask); fills tempName with its name. The descriptor, or -1 with errno set
// when none could be created.
int createTemporary(int dirFd, const char* name, std::string& tempName, mode_t mode);

// Opens a file without a name in the directory dirFd for writing, readable
// and writable by its user only whatever the creation mask: nothing is left
// of it should the process die before it is given a name. The descriptor,
// or -1 with errno set; unnamedRefused(errno) tells a file system (or a
// kernel) that has no such files from a failure.
int openUnnamedTemporary(int dirFd);
bool unnamedRefused(int error);

// Gives the file without a name that fd is open on a fresh name
// ".<name>.<six hex digits>" in dirFd (the directory it was opened in) and
// fills tempName with it. False with errno set when it could not.
bool nameTemporary(int fd, int dirFd, const char* name, std::string& tempName);

// Whether entry is a name that createTemporary or nameTemporary makes for
// name.
bool isTemporaryName(const char* entry, const char* name);

// Removes from dirFd the temporaries of name that a run killed before it
// could rename them left: regular files of the running user untouched for
// more than minAge seconds (a younger one may be another run's, still
// being written). Their names go to removed. A directory that cannot be
// read, or an entry that cannot be removed, is left for a later run: they
// are no data.
void removeStaleTemporaries(int dirFd, const char* name, std::time_t minAge,
                            std::vector<std::string>& removed);

#endif

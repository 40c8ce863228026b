#ifndef BRENQUIL_PLATFORM_TEMPORARYFILE_H
#define BRENQUIL_PLATFORM_TEMPORARYFILE_H

#include <string>
#include <sys/types.h>

// Creates a fresh file ".<name>.<six hex digits>" in the directory dirFd,
// never through an existing entry, for writing (mode under the creation
// mask); fills tempName with its name. The descriptor, or -1 with errno set
// when none could be created.
int createTemporary(int dirFd, const char* name, std::string& tempName, mode_t mode);

#endif

#include "platform/TemporaryFile.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

int createTemporary(int dirFd, const char* name, std::string& tempName, mode_t mode)
{
    static unsigned int counter = 0;
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        unsigned long long mix = static_cast<unsigned long long>(now.tv_nsec) ^
                                 (static_cast<unsigned long long>(getpid()) << 20) ^
                                 (++counter * 2654435761ull);
        char suffix[16];
        // Six hex digits and the NUL always fit.
        (void)std::snprintf(suffix, sizeof suffix, "%06llx", mix & 0xFFFFFFull);
        tempName = std::string(".") + name + "." + suffix;
        int fd = openat(dirFd, tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

#include "linux/proc/NetStatImage.h"

#include "control/NetLogger.h"
#include "linux/proc/NetStatProc.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace
{

const char kDeleted[] = " (deleted)";

} // namespace

// Reads the executable link of pid (linkPath relative to dirFd) into image.
// The size is taken through the link itself, which reaches the running image
// without a path lookup (and so works for a process whose file system is
// another mount namespace's). After an upgrade has replaced the file, the
// link reads "PATH (deleted)": when the running image really has no name
// left, PATH is still the program that runs, so it is kept with the image's
// size. Returns 0, or the errno of the failed step (linkFailed tells which;
// image.path then holds the link text read, if any).
int readProcessImage(int pid, int dirFd, const char* linkPath, ProcessImage& image, bool& linkFailed)
{
    image = ProcessImage();
    image.pid = pid;
    linkFailed = true;

    char target[4096];
    std::memset(target, 0, sizeof target);
    ssize_t length = ::readlinkat(dirFd, linkPath, target, sizeof target - 1);
    if (length < 0)
        return errno;
    linkFailed = false;
    std::size_t n = static_cast<std::size_t>(length);

    struct statx status;
    int error =
        ::statx(dirFd, linkPath, AT_STATX_DONT_SYNC, STATX_SIZE | STATX_NLINK | STATX_INO, &status) == 0
            ? 0
            : errno;
    const std::size_t suffix = sizeof kDeleted - 1;
    bool deleted = n > suffix && std::memcmp(target + n - suffix, kDeleted, suffix) == 0;
    if (deleted && error == 0 && status.stx_nlink == 0)
    {
        target[n - suffix] = '\0';
    }
    else if (deleted)
    {
        // The name in the link still stands for a file: look that name up.
        struct stat64 named;
        error = ::stat64(target, &named) == 0 ? 0 : errno;
        if (error == 0)
            status.stx_size = static_cast<unsigned long long>(named.st_size);
    }
    image.path = target;
    if (error != 0)
        return error;
    image.resolved = true;
    image.fileSize = static_cast<long long>(status.stx_size);
    image.ino = status.stx_ino;
    image.dev = makedev(status.stx_dev_major, status.stx_dev_minor);
    return 0;
}

eNetResult readWalkedImage(CNetLogger& log, int pid, int dirFd, const char* linkPath,
                           const std::string& shown, ProcessImage& image)
{
    bool linkFailed = false;
    const int error = readProcessImage(pid, dirFd, linkPath, image, linkFailed);
    if (error == 0)
        return eNetOk;
    const eProcLook look = procLookOf(error);
    if (look == eProcRefused)
        log.traceMID(__LINE__, "Skipping pid %d: its executable %s is not shown, errno=%d, %s", pid,
                     shown.c_str(), error, std::strerror(error));
    if (look == eProcFailed)
    {
        log.traceMID(__LINE__, "The executable of pid %d could not be read, errno=%d, %s", pid, error,
                     std::strerror(error));
        return eNetErrInternal;
    }
    return eNetOk;
}

#include "platform/TemporaryFile.h"

#include "platform/FileDescriptor.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

const int kAttempts = 100;

// ".<name>.<six hex digits>", the digits different on every call.
std::string temporaryName(const char* name)
{
    static unsigned int counter = 0;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    unsigned long long mix = static_cast<unsigned long long>(now.tv_nsec) ^
                             (static_cast<unsigned long long>(getpid()) << 20) ^ (++counter * 2654435761ull);
    char suffix[16];
    // Six hex digits and the NUL always fit.
    (void)std::snprintf(suffix, sizeof suffix, "%06llx", mix & 0xFFFFFFull);
    return std::string(".") + name + "." + suffix;
}

// Links the file without a name to name in dirFd: through the link that
// the proc file system keeps of the descriptor, which any user may follow,
// else (proc not mounted) by the descriptor itself, which kernels before
// 6.10 allow only to a caller with CAP_DAC_READ_SEARCH. The kernel's own
// entry for this process, none of the process tree that the scanner reads.
int linkUnnamed(int fd, int dirFd, const char* name)
{
    char self[64];
    (void)std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, self, dirFd, name, AT_SYMLINK_FOLLOW) == 0)
        return 0;
    if (errno != ENOENT)
        return -1;
    return linkat(fd, "", dirFd, name, AT_EMPTY_PATH);
}

} // namespace

int createTemporary(int dirFd, const char* name, std::string& tempName, mode_t mode)
{
    for (int attempt = 0; attempt < kAttempts; ++attempt)
    {
        tempName = temporaryName(name);
        int fd = openat(dirFd, tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

int openUnnamedTemporary(int dirFd)
{
    FileDescriptor fd(openat(dirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (!fd.valid())
        return -1;
    // The creation mask may have taken more than the others' bits.
    if (fchmod(fd.get(), 0600) != 0)
    {
        const int error = errno;
        fd.reset();
        errno = error;
        return -1;
    }
    return fd.release();
}

bool unnamedRefused(int error)
{
    // EOPNOTSUPP: the file system has none; EISDIR: a kernel that does not
    // know the flag opened the directory; EINVAL: one that refuses it.
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

bool nameTemporary(int fd, int dirFd, const char* name, std::string& tempName)
{
    for (int attempt = 0; attempt < kAttempts; ++attempt)
    {
        tempName = temporaryName(name);
        if (linkUnnamed(fd, dirFd, tempName.c_str()) == 0)
            return true;
        if (errno != EEXIST)
            break;
    }
    const int error = errno;
    tempName.clear();
    errno = error;
    return false;
}

bool isTemporaryName(const char* entry, const char* name)
{
    const std::size_t nameLength = std::strlen(name);
    if (entry[0] != '.' || std::strncmp(entry + 1, name, nameLength) != 0 || entry[1 + nameLength] != '.')
        return false;
    const char* suffix = entry + nameLength + 2;
    return std::strlen(suffix) == 6 && std::strspn(suffix, "0123456789abcdef") == 6;
}

void removeStaleTemporaries(int dirFd, const char* name, std::time_t minAge,
                            std::vector<std::string>& removed)
{
    FileDescriptor fd(openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::unique_ptr<DIR, int (*)(DIR*)> dir(fd.valid() ? fdopendir(fd.get()) : nullptr, closedir);
    if (!dir)
        return;
    // The stream owns the descriptor from here on.
    (void)fd.release();
    std::vector<std::string> stale;
    const std::time_t now = std::time(nullptr);
    while (const dirent* entry = readdir(dir.get()))
    {
        struct stat st;
        if (!isTemporaryName(entry->d_name, name) ||
            fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISREG(st.st_mode) && st.st_uid == geteuid() && now - st.st_mtime > minAge)
            stale.emplace_back(entry->d_name);
    }
    dir.reset();
    for (const std::string& entry : stale)
        if (unlinkat(dirFd, entry.c_str(), 0) == 0)
            removed.push_back(entry);
}

#include "control/NetLogger.h"
#include "NetScanner.h"
#include "linux/NetStatScaner.h"
#include "platform/FileDescriptor.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{

// How long a run waits for another run of the same exploiter, and how often
// it looks again.
constexpr std::chrono::seconds kLockTimeout(30);
constexpr std::chrono::milliseconds kLockRetry(20);

// Why an entry that open(O_DIRECTORY|O_NOFOLLOW) refused cannot be the cache.
const char* refusalReason(const char* path, int err)
{
    struct stat st;
    if (lstat(path, &st) != 0)
        return err == ENOENT ? "does not exist" : "cannot be reached";
    if (S_ISLNK(st.st_mode))
        return "is a symbolic link";
    if (!S_ISDIR(st.st_mode))
        return "is not a directory";
    return "cannot be opened";
}

// Runs of one exploiter take turns: each reads, merges and writes the
// cache as a whole while holding the directory's lock.
eNetResult lockCacheDir(int fd, CNetLogger& log)
{
    const auto deadline = std::chrono::steady_clock::now() + kLockTimeout;
    bool waited = false;
    while (flock(fd, LOCK_EX | LOCK_NB) != 0)
    {
        int err = errno;
        if (err == EINTR)
            continue;
        if (err != EWOULDBLOCK)
        {
            log.traceMID(__LINE__, "unable to lock cache directory (errno=%d)", err);
            return eNetErrInternal;
        }
        if (std::chrono::steady_clock::now() >= deadline)
        {
            log.traceMID(__LINE__, "cache directory is still locked by another run after %d seconds",
                         static_cast<int>(kLockTimeout.count()));
            return eNetErrInternal;
        }
        if (!waited)
            log.traceMAX(__LINE__, "waiting for another run to release the cache directory");
        waited = true;
        std::this_thread::sleep_for(kLockRetry);
    }
    return eNetOk;
}

} // namespace

void CNetScanner::CCacheDir::Reset(int fd, const String& path, const struct stat& st)
{
    m_oFd.reset(fd);
    m_strPath = path;
    m_oStat = st;
}

std::string CNetScanner::KernelKey() const
{
    return m_oCacheDir.m_oFd.valid() ? kernelObjectsKey(m_strExploiter.c_str(), m_oCacheDir.m_oStat)
                                     : std::string();
}

File CNetScanner::CacheGetDir() const
{
    CNetLogger log(__LINE__, __FILE__, "CNetScanner::CacheGetDir");
    String path(m_strCacheDir);
    path.concat(m_strExploiter);
    File dir(path);
    log.traceMAX(__LINE__, "Cache directory='%s'", dir.getPath().c_str());
    return dir;
}

File CNetScanner::CacheGetFileSignatures() const
{
    CNetLogger log(__LINE__, __FILE__, "CNetScanner::CacheGetFileSignatures");
    File file(CacheGetDir().getPath().c_str(), kCacheFileSignatures);
    log.traceMAX(__LINE__, "Signatures file='%s'", file.getPath().c_str());
    return file;
}

File CNetScanner::CacheGetFileNetConfig() const
{
    CNetLogger log(__LINE__, __FILE__, "CNetScanner::CacheGetFileNetConfig");
    File file(CacheGetDir().getPath().c_str(), kCacheFileNetConfig);
    log.traceMAX(__LINE__, "NetConfig file='%s'", file.getPath().c_str());
    return file;
}

File CNetScanner::CacheGetFileNetStat() const
{
    CNetLogger log(__LINE__, __FILE__, "CNetScanner::CacheGetFileNetStat");
    File file(CacheGetDir().getPath().c_str(), kCacheFileNetStat);
    log.traceMAX(__LINE__, "NetStat file='%s'", file.getPath().c_str());
    return file;
}

eNetResult CNetScanner::CacheRemoveFile(const char* name) const
{
    // Inside the open cache directory the file is deleted relative to it,
    // so a path swapped in meanwhile cannot redirect the delete.
    const bool inDir = m_oCacheDir.m_oFd.valid();
    File file(inDir ? m_oCacheDir.m_strPath.c_str() : CacheGetDir().getPath().c_str(), name);
    CNetLogger log(__LINE__, __FILE__, "CNetScanner::CacheRemoveFile", "%s", file.getPath().c_str());

    // One call both looks and deletes: only ENOENT means there was nothing
    // to delete; any other failure, of the look or of the delete, is a
    // delete that failed.
    if (unlinkat(inDir ? m_oCacheDir.m_oFd.get() : AT_FDCWD, inDir ? name : file.getPath().c_str(), 0) == 0 ||
        errno == ENOENT)
        return eNetOk;
    const int err = errno;
    log.traceMID(__LINE__, "unable to delete file");
    log.traceMAX(__LINE__, "errno=%d", err);
    return eNetUnableToDeleteFile;
}

eNetResult CNetScanner::CacheRemoveFiles(std::initializer_list<CCacheFileRemoval> files, bool bStopAtFirst,
                                         CNetLogger& log)
{
    eNetResult result = eNetOk;
    for (const CCacheFileRemoval& file : files)
    {
        (this->*file.pGetFile)(); // traces the path
        eNetResult removed = CacheRemoveFile(file.szName);
        if (removed == eNetOk)
            continue;
        log.traceMID(__LINE__, "Removing %s file failed with code='%s'", file.szLabel,
                     GetResultTextCode(removed));
        result = removed;
        if (bStopAtFirst)
            break;
    }
    return result;
}

eNetResult CNetScanner::ProcessClean()
{
    CNetLogger log(__LINE__, __FILE__, "CNetScanner::ProcessClean");
    // The pinned kernel objects go once the cache directory's lock is held:
    // a setup or snapshot that holds it may be making them again, and
    // would leave them armed behind a clean that removed them before it.
    // A cache removed by hand leaves them too: they go all the same.
    // Without the cache directory there is no identity to name them by:
    // the sweep takes those whose directory is gone. Those an earlier build
    // named by the id alone go too, once adopted.
    const auto removeKernel = [this, &log]
    {
        const std::string key = KernelKey();
        if (!key.empty())
            adoptKernelObjects(m_strExploiter.c_str(), m_oCacheDir.m_oStat);
        if (!key.empty() && !removeKernelObjects(key))
            log.traceMIN(__LINE__,
                         "The pinned kernel objects of this exploiter could not be removed (errno=%d)",
                         errno);
        // And those of exploiters whose cache directory went without one.
        sweepKernelObjects();
        tellForeignKernelObjects();
    };
    switch (CacheGetDir().lookup())
    {
    case ePathState::Absent:
        removeKernel();
        return eNetOk;
    case ePathState::Unknown:
        log.traceMID(__LINE__, "unable to look at cache directory (errno=%d)", errno);
        return eNetErrInternal;
    case ePathState::Present:
        break;
    }

    eNetResult opened = CacheOpenDir(false);
    if (opened != eNetOk)
    {
        log.traceMID(__LINE__, "Opening cache directory failed code=%s", GetResultTextCode(opened));
        return opened;
    }
    removeKernel();

    eNetResult result =
        CacheRemoveFiles({{kCacheFileSignatures, &CNetScanner::CacheGetFileSignatures, "signatures"},
                          {kCacheFileNetConfig, &CNetScanner::CacheGetFileNetConfig, "netconfig"},
                          {kCacheFileNetStat, &CNetScanner::CacheGetFileNetStat, "netstat"}},
                         false, log);
    for (const char* name : {kCacheFileSignatures, kCacheFileNetConfig, kCacheFileNetStat})
        CacheRemoveTemporaries(name);
    CacheRemoveSpare(kCacheFileNetStat);
    CacheCloseDir();
    return result;
}

eNetResult CNetScanner::CacheCheckReportOutput(CNetLogger& log) const
{
    if (m_strFilePath.isEmpty() || m_strFilePath.equalsIgnoreCase(String(L"stdout")))
        return eNetOk;
    // The file the name stands for, links followed, and its directory.
    std::string target = m_strFilePath.c_str();
    if (char* real = realpath(target.c_str(), nullptr))
    {
        target = real;
        std::free(real);
    }
    const std::size_t slash = target.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);

    struct stat dir;
    struct stat output;
    struct stat parentDir;
    const int dirFd = m_oCacheDir.m_oFd.get();
    const bool outputThere = stat(target.c_str(), &output) == 0;
    if ((!outputThere && errno != ENOENT) || fstat(dirFd, &dir) != 0)
    {
        log.traceMID(__LINE__, "unable to look at report output (errno=%d)", errno);
        return eNetReportUnableToOpenFile;
    }
    bool cache = stat(parent.c_str(), &parentDir) == 0 && parentDir.st_dev == dir.st_dev &&
                 parentDir.st_ino == dir.st_ino;
    for (const char* name : {kCacheFileSignatures, kCacheFileNetConfig, kCacheFileNetStat})
    {
        struct stat file;
        if (cache || !outputThere)
            break;
        if (fstatat(dirFd, name, &file, AT_SYMLINK_NOFOLLOW) != 0)
        {
            if (errno == ENOENT)
                continue;
            log.traceMID(__LINE__, "unable to look at cache file %s (errno=%d)", name, errno);
            return eNetReportUnableToOpenFile;
        }
        cache = file.st_dev == output.st_dev && file.st_ino == output.st_ino;
    }
    cache = cache || (outputThere && output.st_dev == dir.st_dev && output.st_ino == dir.st_ino);
    if (!cache)
        return eNetOk;
    log.traceMID(__LINE__, "report output '%s' is in the cache directory", m_strFilePath.c_str());
    return eNetReportUnableToOpenFile;
}

eNetResult CNetScanner::CacheDirExists(CNetLogger& log) const
{
    switch (CacheGetDir().lookup())
    {
    case ePathState::Present:
        return eNetOk;
    case ePathState::Absent:
        log.traceMID(__LINE__, "Cache directory doesn't exist");
        return eNetCacheDirDontExist;
    case ePathState::Unknown:
        break;
    }
    log.traceMID(__LINE__, "unable to look at cache directory (errno=%d)", errno);
    return eNetErrInternal;
}

// The existing cache directory, opened and locked for the whole run: held
// until the records are stored or their file is gone, so overlapping runs
// wait for each other and what a snapshot stores lands in this report or the
// next one.
eNetResult CNetScanner::CacheOpenExisting(CNetLogger& log)
{
    eNetResult result = CacheDirExists(log);
    return result != eNetOk ? result : CacheOpenDir(false);
}

eNetResult CNetScanner::CacheOpenDir(bool bCreate)
{
    CNetLogger log(__LINE__, __FILE__, "CNetScanner::CacheOpenDir", "create=%d", bCreate ? 1 : 0);
    CacheCloseDir();
    File dir = CacheGetDir();
    if (bCreate && !dir.exists() &&
        createCacheDirectory(std::string(dir.getAbsolutePath().c_str()), 0755) != 0)
        return eNetCacheDirDontExist;

    // The base directory may be shared and world-writable: whatever stands
    // at the path is taken only if it is a real directory of this user that
    // nobody else can change.
    const String path = dir.getPath();
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid())
    {
        int err = errno;
        log.traceMID(__LINE__, "cache directory '%s' %s (errno=%d)", path.c_str(),
                     refusalReason(path.c_str(), err), err);
        // Gone, a link or no directory: no cache here. Anything else is a
        // directory that could not be opened.
        return err == ENOENT || err == ELOOP || err == ENOTDIR ? eNetCacheDirDontExist : eNetErrInternal;
    }
    struct stat st;
    const char* unsafe = nullptr;
    if (fstat(fd.get(), &st) != 0)
        unsafe = "cannot be examined";
    else if (!S_ISDIR(st.st_mode))
        unsafe = "is not a directory";
    else if (st.st_uid != geteuid())
        unsafe = "is owned by another user";
    else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        unsafe = "is writable by group or others";
    if (unsafe != nullptr)
    {
        log.traceMID(__LINE__, "cache directory '%s' %s (uid=%u mode=%o), not used", path.c_str(), unsafe,
                     static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777));
        return eNetCacheDirDontExist;
    }

    const eNetResult locked = lockCacheDir(fd.get(), log);
    if (locked != eNetOk)
        return locked;
    m_oCacheDir.Reset(fd.release(), path, st);
    return eNetOk;
}

void CNetScanner::CacheCloseDir()
{
    m_oCacheDir.Reset();
}

ePathState CNetScanner::CacheFileState(const char* name) const
{
    struct stat st;
    if (m_oCacheDir.m_oFd.valid())
        return pathStateOf(fstatat(m_oCacheDir.m_oFd.get(), name, &st, AT_SYMLINK_NOFOLLOW));
    File file(CacheGetDir().getPath().c_str(), name);
    return file.lookup();
}

int createDirectoryPath(const std::string& path, unsigned int mode)
{
    std::string rest = path;
    std::string built;
    while (!rest.empty())
    {
        std::string::size_type p = rest.find('/');
        if (p != std::string::npos)
        {
            built.append(rest, 0, p);
            rest.erase(0, p + 1);
        }
        else
        {
            built.append(rest);
            rest.clear();
        }
        if (!built.empty() && access(built.c_str(), F_OK) != 0 &&
            createSingleDirectory(built.c_str(), mode) != 0)
            return 1;
        built.append("/");
    }
    return 0;
}

int createSingleDirectory(const char* path, unsigned int mode)
{
    return mkdir(path, static_cast<mode_t>(mode == 0 ? 0700 : mode));
}

int createCacheDirectory(const std::string& path, unsigned int mode)
{
    const std::string::size_type end = path.find_last_not_of('/');
    if (end == std::string::npos)
        return createDirectoryPath(path, mode);
    const std::string::size_type slash = path.rfind('/', end);
    if (slash != std::string::npos && createDirectoryPath(path.substr(0, slash), mode) != 0)
        return 1;
    const std::string leaf = path.substr(0, end + 1);
    if (mkdir(leaf.c_str(), 0700) != 0)
        return errno == EEXIST ? 0 : 1;
    // The mask may have taken bits of the owner's; set through the directory
    // just made, never through a name that may have been swapped since.
    const int fd = ::open(leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return 1;
    const int changed = fchmod(fd, 0700);
    ::close(fd);
    return changed == 0 ? 0 : 1;
}

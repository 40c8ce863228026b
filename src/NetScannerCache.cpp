#include "control/NetLogger.h"
#include "NetScanner.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <memory>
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

// A cache file seen through the open cache directory: asking whether it
// exists and deleting it never walk the path again and never follow a link.
class CCacheDirFile : public File
{
public:
    CCacheDirFile(const String& path, int dirFd, std::string name)
        : File(path), m_nDirFd(dirFd), m_strName(std::move(name))
    {
    }
    bool exists() const override
    {
        struct stat st;
        return fstatat(m_nDirFd, m_strName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    }
    bool remove() override { return unlinkat(m_nDirFd, m_strName.c_str(), 0) == 0; }

private:
    int m_nDirFd;
    std::string m_strName;
};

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

} // namespace

CNetScanner::CCacheDir::~CCacheDir()
{
    Reset();
}

void CNetScanner::CCacheDir::Reset(int fd, const String& path)
{
    if (m_nFd >= 0)
        ::close(m_nFd);
    m_nFd = fd;
    m_strPath = path;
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

eNetResult CNetScanner::CacheRemoveFile(File& file) const
{
    String path = file.getPath();
    CNetLogger log(__LINE__, __FILE__, "CNetScanner::CacheRemoveFile", "%s", path.c_str());

    // A file directly inside the open cache directory is deleted relative to
    // it, so a path swapped in meanwhile cannot redirect the delete.
    File* target = &file;
    std::unique_ptr<CCacheDirFile> inDir;
    if (m_oCacheDir.m_nFd >= 0)
    {
        const std::wstring& full = path.wstr();
        const std::wstring& dir = m_oCacheDir.m_strPath.wstr();
        if (full.size() > dir.size() + 1 && full.compare(0, dir.size(), dir) == 0 &&
            full[dir.size()] == L'/' && full.find(L'/', dir.size() + 1) == std::wstring::npos)
        {
            String name(full.substr(dir.size() + 1));
            inDir.reset(new CCacheDirFile(path, m_oCacheDir.m_nFd, name.c_str()));
            target = inDir.get();
        }
    }

    if (!target->exists())
        return eNetOk;
    if (!target->remove())
    {
        log.traceMID(__LINE__, "unable to delete file");
        return eNetUnableToDeleteFile;
    }
    return eNetOk;
}

eNetResult CNetScanner::ProcessClean()
{
    CNetLogger log(__LINE__, __FILE__, "CNetScanner::ProcessClean");
    eNetResult result = eNetOk;
    if (!CacheGetDir().exists())
        return eNetOk;

    eNetResult opened = CacheOpenDir(false);
    if (opened != eNetOk)
    {
        log.traceMID(__LINE__, "Opening cache directory failed code=%s", GetResultTextCode(opened));
        return opened;
    }

    File signatures = CacheGetFileSignatures();
    eNetResult r = CacheRemoveFile(signatures);
    if (r != eNetOk)
    {
        log.traceMID(__LINE__, "Removing signatures file failed with code='%s'", GetResultTextCode(r));
        result = r;
    }
    File netConfig = CacheGetFileNetConfig();
    r = CacheRemoveFile(netConfig);
    if (r != eNetOk)
    {
        log.traceMID(__LINE__, "Removing netconfig file failed with code='%s'", GetResultTextCode(r));
        result = r;
    }
    File netStat = CacheGetFileNetStat();
    r = CacheRemoveFile(netStat);
    if (r != eNetOk)
    {
        log.traceMID(__LINE__, "Removing netstat file failed with code='%s'", GetResultTextCode(r));
        result = r;
    }
    for (const char* name : {kCacheFileSignatures, kCacheFileNetConfig, kCacheFileNetStat})
        CacheRemoveTemporaries(name);
    CacheCloseDir();
    return result;
}

eNetResult CNetScanner::CacheOpenDir(bool bCreate)
{
    CNetLogger log(__LINE__, __FILE__, "CNetScanner::CacheOpenDir", "create=%d", bCreate ? 1 : 0);
    CacheCloseDir();
    File dir = CacheGetDir();
    if (bCreate && !dir.exists() &&
        createDirectoryPath(std::string(dir.getAbsolutePath().c_str()), 0755) != 0)
        return eNetCacheDirDontExist;

    // The base directory may be shared and world-writable: whatever stands
    // at the path is taken only if it is a real directory of this user that
    // nobody else can change.
    const String path = dir.getPath();
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
    {
        int err = errno;
        log.traceMID(__LINE__, "cache directory '%s' %s (errno=%d)", path.c_str(),
                     refusalReason(path.c_str(), err), err);
        return eNetCacheDirDontExist;
    }
    struct stat st;
    const char* unsafe = nullptr;
    if (fstat(fd, &st) != 0)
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
        ::close(fd);
        return eNetCacheDirDontExist;
    }

    // Runs of one exploiter take turns: each reads, merges and writes the
    // cache as a whole while holding the directory's lock.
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
            ::close(fd);
            return eNetErrInternal;
        }
        if (std::chrono::steady_clock::now() >= deadline)
        {
            log.traceMID(__LINE__, "cache directory is still locked by another run after %d seconds",
                         static_cast<int>(kLockTimeout.count()));
            ::close(fd);
            return eNetErrInternal;
        }
        if (!waited)
            log.traceMAX(__LINE__, "waiting for another run to release the cache directory");
        waited = true;
        std::this_thread::sleep_for(kLockRetry);
    }
    m_oCacheDir.Reset(fd, path);
    return eNetOk;
}

void CNetScanner::CacheCloseDir()
{
    m_oCacheDir.Reset();
}

bool CNetScanner::CacheFileExists(const char* name) const
{
    struct stat st;
    if (m_oCacheDir.m_nFd >= 0)
        return fstatat(m_oCacheDir.m_nFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    File file(CacheGetDir().getPath().c_str(), name);
    return file.exists();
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

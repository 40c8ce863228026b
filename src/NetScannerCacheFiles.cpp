#include "control/NetLogger.h"
#include "NetScanner.h"
#include "platform/FileDescriptor.h"
#include "platform/TemporaryFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

// The fewest bytes a record of the two files that setup writes takes, all
// its texts empty and its lists too: a signature (version, size, guid, name,
// partition) and the configuration (version, protocols, three list counts,
// partition).
constexpr unsigned long long kSignatureMinBytes = 1 + 8 + 3 * 8;
constexpr unsigned long long kNetConfigMinBytes = 1 + 5 + 3 * 8 + 7;

} // namespace

// Under the run lock no other run is writing, so a temporary of name is what
// a run killed in the middle of a write left behind: it goes.
void CNetScanner::CacheRemoveTemporaries(const char* name)
{
    CNetLogger log(__LINE__, __FILE__, "CNetScanner::CacheRemoveTemporaries", "name=%s", name);
    if (!m_oCacheDir.m_oFd.valid())
        return;
    // Leftovers are no data: a directory that cannot be listed only leaves
    // them for a later run to remove.
    FileDescriptor fd(openat(m_oCacheDir.m_oFd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::unique_ptr<DIR, int (*)(DIR*)> dir(fd.valid() ? fdopendir(fd.get()) : nullptr, closedir);
    if (!dir)
        return;
    // The stream owns the descriptor from here on.
    (void)fd.release();
    std::vector<std::string> stale;
    while (const dirent* entry = readdir(dir.get()))
    {
        if (isTemporaryName(entry->d_name, name))
            stale.emplace_back(entry->d_name);
    }
    dir.reset();
    for (const std::string& entry : stale)
    {
        if (unlinkat(m_oCacheDir.m_oFd.get(), entry.c_str(), 0) == 0)
            log.traceMID(__LINE__, "removed the temporary file %s of an interrupted run", entry.c_str());
    }
}

eNetResult CNetScanner::CacheLookFile(const char* name, const char* noun, CNetLogger& log, bool& bPresent)
{
    const ePathState state = CacheFileState(name);
    bPresent = state == ePathState::Present;
    if (state != ePathState::Unknown)
        return eNetOk;
    log.traceMID(__LINE__, "unable to look at %s file (errno=%d)", noun, errno);
    log.traceMID(__LINE__, "Opening %s file failed code=%s", noun,
                 GetResultTextCode(eNetSerializeUnableToOpenFile));
    return eNetSerializeUnableToOpenFile;
}

eNetResult CNetScanner::SerializeSignatures(CNetSerializer& s)
{
    CNetLogger log(__LINE__, __FILE__, "CNetScanner::SerializeSignatures");
    return serializing(
        [&]
        {
            s << kCacheFileVersion;
            log.traceMAX(__LINE__, "Size=%d", static_cast<int>(m_listSignatures.size()));
            s << static_cast<unsigned int>(m_listSignatures.size());
            for (const CNetSignature& signature : m_listSignatures)
                s << signature;
        });
}

eNetResult CNetScanner::DeSerializeSignatures(CNetSerializer& s)
{
    CNetLogger log(__LINE__, __FILE__, "CNetScanner::DeSerializeSignatures");
    return readVersioned(s, log,
                         [&]
                         {
                             // A count the file has no room for fails at once; the records
                             // are read one at a time all the same, and nothing is reserved.
                             for (unsigned int i = readFileCount(s, log, kSignatureMinBytes); i > 0; --i)
                             {
                                 CNetSignature signature;
                                 s >> signature;
                                 m_listSignatures.push_back(signature);
                             }
                         });
}

eNetResult CNetScanner::SerializeNetConfig(CNetSerializer& s)
{
    CNetLogger log(__LINE__, __FILE__, "CNetScanner::SerializeNetConfig");
    return serializing([&] { s << kCacheFileVersion << m_oNetConfig; });
}

eNetResult CNetScanner::DeSerializeNetConfig(CNetSerializer& s)
{
    CNetLogger log(__LINE__, __FILE__, "CNetScanner::DeSerializeNetConfig");
    return readVersioned(s, log,
                         [&]
                         {
                             s.Expect(kNetConfigMinBytes);
                             s >> m_oNetConfig;
                         });
}

eNetResult CNetScanner::SerializeNetStat(CNetSerializer& s)
{
    CNetLogger log(__LINE__, __FILE__, "CNetScanner::SerializeNetStat");
    return m_oNetStatFile.Write(s, m_mapNetStat, log);
}

eNetResult CNetScanner::DeSerializeNetStat(CNetSerializer& s)
{
    CNetLogger log(__LINE__, __FILE__, "CNetScanner::DeSerializeNetStat");
    return m_oNetStatFile.Read(s, m_mapNetStat, log);
}

eNetResult CNetScanner::CacheOpenRead(const char* name, CNetSerializer& s)
{
    CNetLogger log(__LINE__, __FILE__, "CNetScanner::CacheOpenRead", "name=%s", name);
    m_pCacheFile = name;
    if (!m_oCacheDir.m_oFd.valid())
    {
        log.traceMID(__LINE__, "cache directory is not open");
        return eNetSerializeUnableToOpenFile;
    }
    // Non-blocking so that a FIFO cannot hold the run; a link is refused.
    FileDescriptor fd(openat(m_oCacheDir.m_oFd.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid())
    {
        log.traceMID(__LINE__, "unable to open file (errno=%d)", errno);
        return eNetSerializeUnableToOpenFile;
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0)
    {
        log.traceMID(__LINE__, "unable to open file (errno=%d)", errno);
        return eNetSerializeUnableToOpenFile;
    }
    if (!S_ISREG(st.st_mode))
    {
        log.traceMID(__LINE__, "not a regular file");
        return eNetSerializeUnableToOpenFile;
    }
    int flags = fcntl(fd.get(), F_GETFL);
    FILE* file =
        flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0 ? nullptr : fdopen(fd.get(), "rb");
    if (file == nullptr)
    {
        log.traceMID(__LINE__, "unable to open file (errno=%d)", errno);
        return eNetSerializeUnableToOpenFile;
    }
    // The stream owns the descriptor from here on.
    (void)fd.release();
    // The size it has now: under the run lock nothing writes the file in
    // place, a writer renames a new one over it.
    s.Attach(file, static_cast<long long>(st.st_size));
    return eNetOk;
}

eNetResult CNetScanner::CacheWriteFile(const char* name, eNetResult (CNetScanner::*writer)(CNetSerializer&))
{
    return CacheWriteFile(name, [this, writer](CNetSerializer& s) { return (this->*writer)(s); });
}

namespace
{

// A fresh temporary file beside name, as a stream that owns its descriptor;
// nullptr with errno set, and nothing left behind, when none could be made.
FILE* createTemporaryStream(int dirFd, const char* name, std::string& tempName)
{
    // Readable by its user only, whatever the mask: the records tell which
    // user's program talks to which host.
    FileDescriptor fd(createTemporary(dirFd, name, tempName, 0600));
    if (!fd.valid())
        return nullptr;
    FILE* file = fchmod(fd.get(), 0600) == 0 ? fdopen(fd.get(), "wb") : nullptr;
    if (file == nullptr)
    {
        const int error = errno;
        fd.reset();
        // Cleaning up after a failure: the failure is what gets reported.
        (void)unlinkat(dirFd, tempName.c_str(), 0);
        errno = error;
        return nullptr;
    }
    // The stream owns the descriptor from here on.
    (void)fd.release();
    return file;
}

// Writes through writer into file, which the stream owns, then to the
// disk, and closes it; written over, the file is first cut where the new
// content ends.
eNetResult writeSynced(FILE* file, const std::function<eNetResult(CNetSerializer&)>& writer, bool overwritten,
                       CNetLogger& log)
{
    CNetSerializer s;
    s.Attach(file);
    eNetResult result = writer(s);
    if (result == eNetOk &&
        (!s.Flush() || (overwritten && ftruncate(fileno(file), static_cast<off_t>(s.Extent())) != 0) ||
         fsync(fileno(file)) != 0))
    {
        log.traceMID(__LINE__, "unable to write file (errno=%d)", errno);
        result = eNetErrOutputFileWriting;
    }
    if (s.Close() != eNetOk && result == eNetOk)
        result = eNetErrOutputFileWriting;
    return result;
}

// ".<name>.spare": what name held before its last store, kept to be written
// over by the next one.
std::string spareName(const char* name)
{
    return std::string(".") + name + ".spare";
}

// Whether a failed open of a spare says that something other than a file
// of ours stands at its name (a link, a directory, a FIFO without reader).
bool notAFile(int error)
{
    return error == ELOOP || error == EISDIR || error == ENXIO || error == EACCES || error == EPERM;
}

// The spare of name for writing over from its start, else a fresh one, as a
// stream that owns its descriptor; nullptr with errno set when neither can
// be had. A spare that is anything but a plain file of this user, readable
// by that user only and linked once, goes and is not written through.
FILE* openSpareStream(int dirFd, const std::string& spare, bool& fresh)
{
    FileDescriptor fd(openat(dirFd, spare.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid() && errno != ENOENT && !notAFile(errno))
        return nullptr;
    struct stat st;
    if (fd.valid() && fstat(fd.get(), &st) != 0)
        return nullptr;
    if (!fd.valid() || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1 ||
        (st.st_mode & 07777) != 0600)
    {
        if (fd.valid() || errno != ENOENT)
            (void)unlinkat(dirFd, spare.c_str(), 0);
        fd.reset(openat(dirFd, spare.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        fresh = true;
        // Readable by its user only, whatever the mask.
        if (!fd.valid() || fchmod(fd.get(), 0600) != 0)
            return nullptr;
    }
    int flags = fcntl(fd.get(), F_GETFL);
    FILE* file =
        flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0 ? nullptr : fdopen(fd.get(), "wb");
    if (file != nullptr)
        // The stream owns the descriptor from here on.
        (void)fd.release();
    return file;
}

} // namespace

eNetResult CNetScanner::CacheWriteOverSpare(const char* name,
                                            const std::function<eNetResult(CNetSerializer&)>& writer)
{
    CNetLogger log(__LINE__, __FILE__, "CNetScanner::CacheWriteOverSpare", "name=%s", name);
    m_pCacheFile = name;
    const int dirFd = m_oCacheDir.m_oFd.get();
    if (dirFd < 0)
    {
        log.traceMID(__LINE__, "cache directory is not open");
        return eNetSerializeUnableToOpenFile;
    }
    // A file written over in place and swapped with name neither takes new
    // blocks nor frees the old ones: on a file system that discards what
    // it frees, most of the cost of a store.
    CacheRemoveTemporaries(name);
    const std::string spare = spareName(name);
    bool fresh = false;
    FILE* file = openSpareStream(dirFd, spare, fresh);
    if (file == nullptr && errno == EEXIST)
    {
        // What stands at the spare's name could not be removed: the store
        // goes through a temporary of its own.
        log.traceMID(__LINE__, "unable to replace the spare file (errno=%d)", errno);
        return CacheWriteFile(name, writer);
    }
    if (file == nullptr)
    {
        log.traceMID(__LINE__, "unable to open file (errno=%d)", errno);
        return eNetSerializeUnableToOpenFile;
    }
    eNetResult result = writeSynced(file, writer, !fresh, log);
    // No name to swap with yet, or a file system that swaps no names: the
    // spare is renamed over name.
    if (result == eNetOk && renameat2(dirFd, spare.c_str(), dirFd, name, RENAME_EXCHANGE) != 0 &&
        ((errno != ENOENT && errno != EINVAL) || renameat(dirFd, spare.c_str(), dirFd, name) != 0))
    {
        log.traceMID(__LINE__, "unable to replace file (errno=%d)", errno);
        result = eNetErrOutputFileWriting;
    }
    if (result != eNetOk)
    {
        // Cleaning up after a failure (a full disk gets its room back): the
        // failure is what gets reported.
        (void)unlinkat(dirFd, spare.c_str(), 0);
        return result;
    }
    CacheSyncDir(name, log);
    return eNetOk;
}

void CNetScanner::CacheRemoveSpare(const char* name)
{
    const int dirFd = m_oCacheDir.m_oFd.get();
    if (dirFd >= 0 && unlinkat(dirFd, spareName(name).c_str(), 0) != 0 && errno != ENOENT)
    {
        CNetLogger log(__LINE__, __FILE__, "CNetScanner::CacheRemoveSpare", "name=%s", name);
        log.traceMID(__LINE__, "unable to delete the spare file (errno=%d)", errno);
    }
}

eNetResult CNetScanner::CacheWriteTemporary(const char* name,
                                            const std::function<eNetResult(CNetSerializer&)>& writer,
                                            std::string& tempName)
{
    CNetLogger log(__LINE__, __FILE__, "CNetScanner::CacheWriteTemporary", "name=%s", name);
    m_pCacheFile = name;
    const int dirFd = m_oCacheDir.m_oFd.get();
    if (dirFd < 0)
    {
        log.traceMID(__LINE__, "cache directory is not open");
        return eNetSerializeUnableToOpenFile;
    }

    CacheRemoveTemporaries(name);
    FILE* file = createTemporaryStream(dirFd, name, tempName);
    if (file == nullptr)
    {
        log.traceMID(__LINE__, "unable to open file (errno=%d)", errno);
        return eNetSerializeUnableToOpenFile;
    }

    const eNetResult result = writeSynced(file, writer, false, log);
    if (result != eNetOk)
    {
        // Cleaning up after a failure: the failure is what gets reported.
        (void)unlinkat(dirFd, tempName.c_str(), 0);
        tempName.clear();
    }
    return result;
}

void CNetScanner::CacheSyncDir(const char* name, CNetLogger& log)
{
    // The rename has happened and later runs see the new file: a failed
    // sync only leaves its survival of a power loss open, which a second
    // try may still settle. It is said, never turned into a failed store.
    const int dirFd = m_oCacheDir.m_oFd.get();
    for (int attempt = 0; attempt < 2; ++attempt)
        if (fsync(dirFd) == 0)
            return;
    log.traceMIN(__LINE__,
                 "%s replaced, but the cache directory could not be synced (errno=%d): the change may not "
                 "survive a power loss",
                 name, errno);
}

eNetResult CNetScanner::CacheWriteFile(const char* name,
                                       const std::function<eNetResult(CNetSerializer&)>& writer)
{
    CNetLogger log(__LINE__, __FILE__, "CNetScanner::CacheWriteFile", "name=%s", name);
    // The new content goes to a temporary file that replaces the old one
    // only once it is complete and on disk: a crash or a full disk leaves
    // the previous file as it was.
    std::string tempName;
    eNetResult result = CacheWriteTemporary(name, writer, tempName);
    if (result != eNetOk)
        return result;
    const int dirFd = m_oCacheDir.m_oFd.get();
    if (renameat(dirFd, tempName.c_str(), dirFd, name) != 0)
    {
        log.traceMID(__LINE__, "unable to replace file (errno=%d)", errno);
        // Cleaning up after a failure: the failure is what gets reported.
        (void)unlinkat(dirFd, tempName.c_str(), 0);
        return eNetErrOutputFileWriting;
    }
    CacheSyncDir(name, log);
    return eNetOk;
}

namespace
{

// What a loader of a file that setup writes tells in its traces.
struct LoadedFile
{
    const char* name;   // in the cache directory
    const char* title;  // "<title> file doesn't exist"
    const char* noun;   // "Opening <noun> file failed", "Loading <noun> failed"
    eNetResult missing; // the result when the file is absent
    eNetResult (CNetScanner::*reader)(CNetSerializer&);
};

eNetResult loadFile(CNetScanner& scanner, CNetLogger& log, const LoadedFile& file)
{
    bool present = false;
    eNetResult result = scanner.CacheLookFile(file.name, file.noun, log, present);
    if (result != eNetOk)
        return result;
    if (!present)
    {
        log.traceMID(__LINE__, "%s file doesn't exist", file.title);
        return file.missing;
    }
    CNetSerializer s;
    result = scanner.CacheOpenRead(file.name, s);
    if (result != eNetOk)
    {
        log.traceMID(__LINE__, "Opening %s file failed code=%s", file.noun, GetResultTextCode(result));
        return result;
    }
    result = (scanner.*file.reader)(s);
    if (result != eNetOk)
    {
        log.traceMID(__LINE__, "Loading %s failed code=%s", file.noun, GetResultTextCode(result));
        return result;
    }
    return eNetOk;
}

} // namespace

eNetResult CNetScanner::LoadSignatures()
{
    CNetLogger log(__LINE__, __FILE__, "CNetScanner::LoadSignatures");
    CacheGetFileSignatures(); // traces the path
    return loadFile(*this, log,
                    {kCacheFileSignatures, "Signatures", "signatures", eNetCacheFileSignaturesDontExist,
                     &CNetScanner::DeSerializeSignatures});
}

eNetResult CNetScanner::LoadNetConfig()
{
    CNetLogger log(__LINE__, __FILE__, "CNetScanner::LoadNetConfig");
    CacheGetFileNetConfig(); // traces the path
    return loadFile(*this, log,
                    {kCacheFileNetConfig, "NetConfig", "NetConfig", eNetCacheFileNetConfigDontExist,
                     &CNetScanner::DeSerializeNetConfig});
}

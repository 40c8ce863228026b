// Owner resolution: which process holds which socket, in which network
// namespace.

#include "linux/NetStatScan.h"

#include "control/NetLogger.h"
#include "linux/NetStatProc.h"
#include "platform/FileDescriptor.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// How socket inodes are joined to processes. The kernel's tables give every
// socket's inode; a process holds a socket when one of the links under
// /proc/PID/fd/ reads "socket:[INODE]". The walk notes every held inode with
// its holder, and the holder's network namespace by its /proc/PID/ns/net
// link ("net:[INODE]"): each namespace has tables of its own, which only a
// member's /proc/PID/net shows. After the walk the tables of every namespace
// that a holder lives in are read once (the scanner's own ones before the
// walk, as /proc/net), each into a store of its own sorted by inode, and
// every held socket costs one binary search in its holder's store. Socket
// inodes are unique across namespaces, so a socket that a process took
// along into another namespace is looked up in the other stores before it
// is given up. Reading the link texts never touches the file system the
// descriptor's file lives on, so a dead network mount cannot stall the walk.
// What belongs to a process (its executable path and size) is read once per
// process; user names once per uid.

namespace
{

// Directory entries straight from getdents64, in the order the kernel
// yields them.
class DirEntries
{
public:
    DirEntries(int fd, char* buffer, std::size_t length) : m_nFd(fd), m_pBuffer(buffer), m_nSize(length) {}

    // The next entry's name, or null when the directory is exhausted or
    // could not be read further (then error() is the errno).
    const char* next()
    {
        for (;;)
        {
            if (m_nPos >= m_nEnd)
            {
                long got = ::syscall(SYS_getdents64, m_nFd, m_pBuffer, m_nSize);
                if (got < 0 && errno == EINTR)
                    continue;
                if (got < 0)
                    m_nError = errno;
                if (got <= 0)
                    return nullptr;
                m_nPos = 0;
                m_nEnd = static_cast<std::size_t>(got);
            }
            // d_ino (8), d_off (8), d_reclen (2), d_type (1), d_name.
            const char* record = m_pBuffer + m_nPos;
            unsigned short length = 0;
            std::memcpy(&length, record + 16, sizeof length);
            m_nPos += length;
            const char* name = record + 19;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
                continue;
            return name;
        }
    }

    int error() const { return m_nError; }

private:
    int m_nFd;
    char* m_pBuffer;
    std::size_t m_nSize;
    std::size_t m_nPos = 0;
    std::size_t m_nEnd = 0;
    int m_nError = 0;
};

const char kDeleted[] = " (deleted)";

// Reads the executable link of pid (linkPath relative to dirFd) into image.
// The size is taken through the link itself, which reaches the running image
// without a path lookup (and so works for a process whose file system is
// another mount namespace's). After an upgrade has replaced the file, the
// link reads "PATH (deleted)": when the running image really has no name
// left, PATH is still the program that runs, so it is kept with the image's
// size. Returns 0, or the errno of the failed step (linkFailed tells which;
// image.path then holds the link text read, if any).
int readImage(int pid, int dirFd, const char* linkPath, ProcessImage& image, bool& linkFailed)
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
        ::statx(dirFd, linkPath, AT_STATX_DONT_SYNC, STATX_SIZE | STATX_NLINK, &status) == 0 ? 0 : errno;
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
    return 0;
}

} // namespace

CNetStatScan::CNetStatScan(CNetConfig& config, const std::set<std::string>* executablePaths)
    : m_rConfig(config), m_pExecutablePaths(executablePaths), m_strRoot(procRoot()),
      m_pRowSource(makeRowSource(m_strRoot))
{
    m_listNamespaces.emplace_back();
    char text[64];
    ssize_t length = ::readlink((m_strRoot + "/self/ns/net").c_str(), text, sizeof text);
    if (length > 0 && bracketedNumber(text, static_cast<std::size_t>(length), "net:", m_ullOwnNamespace))
        m_listNamespaces.front().m_ullInode = m_ullOwnNamespace;
}

int CNetStatScan::SetProcessAndPath(int pid, InfoNet* row)
{
    CNetLogger log(__LINE__, __FILE__, "SetProcessAndPath", "pid %d", pid);
    if (m_oImage.pid != pid)
    {
        char link[4096];
        // A root too long for the buffer gives a cut path, which then cannot
        // be read: the process counts as unresolved, as any unreadable one.
        (void)std::snprintf(link, sizeof link, "%s/%d/exe", m_strRoot.c_str(), pid);
        bool linkFailed = false;
        const int error = readImage(pid, AT_FDCWD, link, m_oImage, linkFailed);
        if (error != 0)
        {
            if (linkFailed)
                log.traceMID(__LINE__, "unable to readlink '%s' path", link);
            else
                log.traceMID(__LINE__, "stat64 failed '%s' path", m_oImage.path.c_str());
            const eProcLook look = procLookOf(error);
            if (look == eProcRefused)
                log.traceMID(__LINE__, "The executable of pid %d is not shown: %s errno=%d, %s", pid, link,
                             error, std::strerror(error));
            if (look == eProcFailed)
            {
                log.traceMID(__LINE__, "The executable of pid %d could not be read, errno=%d, %s", pid, error,
                             std::strerror(error));
                m_eFailure = eNetErrInternal;
            }
        }
    }
    // The row always names the process it was found in; an executable that
    // cannot be read leaves an empty path rather than another process's.
    row->pid = pid;
    if (!m_oImage.resolved)
    {
        row->path = "";
        row->file_size = 0;
        return 1;
    }
    if (m_oImage.stored == nullptr)
    {
        m_listPaths.push_back(m_oImage.path);
        m_oImage.stored = m_listPaths.back().c_str();
    }
    row->path = m_oImage.stored;
    row->file_size = m_oImage.fileSize;
    return 0;
}

// Whether the walk of a signature set goes into process pid: its executable
// is read first, and only one that a signature names is walked. A process
// that ended is passed over, one the kernel refuses to show too, with a
// trace; a lookup that failed otherwise sets the scan's failure.
bool CNetStatScan::signedImage(CNetLogger& log, int rootFd, const char* name, int pid, ProcessImage& image)
{
    char relative[128];
    // Process ids fit with room to spare; a longer name is cut and its
    // lookups fail, as those of a process that went away do.
    (void)std::snprintf(relative, sizeof relative, "%s/exe", name);
    bool linkFailed = false;
    const int error = readImage(pid, rootFd, relative, image, linkFailed);
    if (error == 0)
        return m_pExecutablePaths->count(image.path) != 0;
    const eProcLook look = procLookOf(error);
    if (look == eProcRefused)
        log.traceMID(__LINE__, "Skipping pid %d: its executable %s/%s is not shown, errno=%d, %s", pid,
                     m_strRoot.c_str(), relative, error, std::strerror(error));
    if (look == eProcFailed)
    {
        log.traceMID(__LINE__, "The executable of pid %d could not be read, errno=%d, %s", pid, error,
                     std::strerror(error));
        m_eFailure = eNetErrInternal;
    }
    return false;
}

// Notes every socket that process pid (directory name under rootFd) holds.
eNetResult CNetStatScan::walkDescriptors(CNetLogger& log, int rootFd, const char* name, int pid, char* buffer,
                                         std::size_t length)
{
    char relative[128];
    (void)std::snprintf(relative, sizeof relative, "%s/fd", name);
    FileDescriptor fdDir(::openat(rootFd, relative, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fdDir.get() < 0)
    {
        const int error = errno;
        const std::string path = m_strRoot + "/" + name + "/fd/";
        const eProcLook look = procLookOf(error);
        if (look == eProcGone)
            log.traceMAX(__LINE__, "Failed opendir %s", path.c_str());
        else if (look == eProcRefused)
            log.traceMID(__LINE__, "Skipping pid %d: %s is not shown, errno=%d, %s", pid, path.c_str(), error,
                         std::strerror(error));
        else
        {
            log.traceMID(__LINE__, "Cannot opendir %s errno=%d, %s", path.c_str(), error,
                         std::strerror(error));
            return m_eFailure = eNetErrInternal;
        }
        return eNetOk;
    }
    const std::size_t process = m_listProcesses.size() - 1;
    DirEntries descriptors(fdDir.get(), buffer, length);
    char target[64];
    while (const char* fd = descriptors.next())
    {
        ssize_t n = ::readlinkat(fdDir.get(), fd, target, sizeof target);
        if (n < 0)
        {
            const int error = errno;
            log.traceMAX(__LINE__, "Stat64 Errno = %d, Str=%s", error, std::strerror(error));
            // EINVAL: an entry that is no link, which names no socket.
            if (error == EINVAL)
                continue;
            const eProcLook look = procLookOf(error);
            if (look == eProcRefused)
                log.traceMID(__LINE__, "Skipping a descriptor of pid %d: %s/%s/%s is not shown, errno=%d, %s",
                             pid, m_strRoot.c_str(), relative, fd, error, std::strerror(error));
            if (look == eProcFailed)
                return m_eFailure = eNetErrInternal;
            continue;
        }
        unsigned long long inode = 0;
        if (static_cast<std::size_t>(n) >= sizeof target ||
            !bracketedNumber(target, static_cast<std::size_t>(n), "socket:", inode))
            continue;
        Walked& walked = m_listProcesses[process];
        if (walked.ns == static_cast<std::size_t>(-1))
        {
            if (namespaceOf(log, rootFd, name, pid, walked.ns) != eNetOk)
                return m_eFailure;
            m_listNamespaces[walked.ns].m_listMembers.push_back(pid);
        }
        m_listHeld.push_back(Held{inode, process});
    }
    const int error = descriptors.error();
    if (error != 0 && procLookOf(error) == eProcRefused)
        log.traceMID(__LINE__, "Skipping the rest of pid %d: %s/%s is not shown further, errno=%d, %s", pid,
                     m_strRoot.c_str(), relative, error, std::strerror(error));
    if (error != 0 && procLookOf(error) == eProcFailed)
    {
        log.traceMID(__LINE__, "Cannot read %s errno=%d, %s", (m_strRoot + "/" + relative).c_str(), error,
                     std::strerror(error));
        return m_eFailure = eNetErrInternal;
    }
    return eNetOk;
}

// Walks the processes (only those of the signature set, when given), in the
// order the kernel lists them, noting every held socket with its holder.
eNetResult CNetStatScan::walk(CNetLogger& log)
{
    FileDescriptor rootDir(::open(m_strRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (rootDir.get() < 0)
    {
        log.traceMID(__LINE__, "Cannot opendir /proc");
        return eNetOpenFileFailed;
    }
    // Left unfilled: only the part that the kernel writes becomes resident.
    // 32 KiB hold some 1,300 descriptors of a process per call.
    constexpr std::size_t kDirBuffer = std::size_t{32} * 1024;
    std::unique_ptr<char[]> processBuffer(new char[kDirBuffer]);
    std::unique_ptr<char[]> descriptorBuffer(new char[kDirBuffer]);
    DirEntries processes(rootDir.get(), processBuffer.get(), kDirBuffer);
    while (const char* name = processes.next())
    {
        if (name[0] < '0' || name[0] > '9')
            continue;
        const int pid = static_cast<int>(std::strtol(name, nullptr, 10));
        ProcessImage image;
        if (m_pExecutablePaths != nullptr && !signedImage(log, rootDir.get(), name, pid, image))
        {
            if (m_eFailure != eNetOk)
                return m_eFailure;
            continue;
        }
        const std::size_t held = m_listHeld.size();
        m_listProcesses.push_back(Walked{pid, static_cast<std::size_t>(-1), std::move(image)});
        eNetResult result =
            walkDescriptors(log, rootDir.get(), name, pid, descriptorBuffer.get(), kDirBuffer);
        if (result != eNetOk)
            return result;
        if (m_listHeld.size() == held)
            m_listProcesses.pop_back();
    }
    if (processes.error() != 0)
    {
        log.traceMID(__LINE__, "Cannot read %s errno=%d, %s", m_strRoot.c_str(), processes.error(),
                     std::strerror(processes.error()));
        return m_eFailure = eNetErrInternal;
    }
    return eNetOk;
}

// The row of a held socket: in its holder's namespace, else in any other
// namespace read in this scan.
InfoNet* CNetStatScan::findHeld(const Held& held)
{
    const std::size_t home = m_listProcesses[held.process].ns;
    InfoNet* row = m_listNamespaces[home].m_oRows.find(held.inode);
    for (std::size_t ns = 0; row == nullptr && ns < m_listNamespaces.size(); ++ns)
        if (ns != home)
            row = m_listNamespaces[ns].m_oRows.find(held.inode);
    return row;
}

eNetResult CNetStatScan::matchINode(const std::function<eNetResult(InfoNet*, CNetLogger&)>& take)
{
    CNetLogger log(__LINE__, __FILE__, "matchINode");
    eNetResult result = walk(log);
    if (result != eNetOk)
        return result;
    for (std::size_t i = 1; i < m_listNamespaces.size(); ++i)
    {
        CNetStatRows& rows = m_listNamespaces[i].m_oRows;
        eNetResult stopped = eNetOk;
        result = readMemberTables(
            log, m_listNamespaces[i],
            [&rows](InfoNet& row) { return rows.append(row) ? eNetOk : eNetErrInternal; }, stopped);
        if (stopped != eNetOk)
        {
            log.traceMID(__LINE__, "Unable to allocate memory");
            return stopped;
        }
        if (result != eNetOk)
            return result;
    }
    for (CNetNamespace& ns : m_listNamespaces)
    {
        log.traceMAX(__LINE__, "records %d to qsort", ns.m_oRows.total);
        ns.m_oRows.sort();
    }

    for (const Held& held : m_listHeld)
    {
        InfoNet* row = findHeld(held);
        if (row == nullptr)
            continue;
        Walked& process = m_listProcesses[held.process];
        // The executable read by the walk of a signature set serves the row.
        if (process.image.pid == process.pid && m_oImage.pid != process.pid)
            m_oImage = std::move(process.image);
        SetProcessAndPath(process.pid, row);
        if (m_eFailure != eNetOk)
            return m_eFailure;
        result = take(row, log);
        if (result != eNetOk)
            return result;
    }
    return eNetOk;
}

eNetResult CNetStatScan::matchINode(std::list<CNetStatInfo>& out)
{
    return matchINode(
        [this, &out](InfoNet* row, CNetLogger& log)
        {
            if (fulFillOutputList(row, out) == 0)
                return eNetOk;
            log.traceMID(__LINE__, "fulFillOutputList failed");
            return m_eFailure;
        });
}

eNetResult CNetStatScan::matchINode(CNetStatSink& sink)
{
    // One info serves the whole walk: its strings keep their room from one
    // row to the next.
    CNetStatInfo info;
    return matchINode(
        [this, &sink, &info](InfoNet* row, CNetLogger& log)
        {
            if (fulFillInfo(log, row, info) == 0)
                return sink.Take(info);
            log.traceMID(__LINE__, "fulFillOutputList failed");
            return m_eFailure;
        });
}

// Owner resolution: which process holds which socket, in which network
// namespace.

#include "linux/proc/NetStatOwners.h"

#include "control/NetLogger.h"
#include "linux/proc/NetStatDirEntries.h"
#include "linux/proc/NetStatProc.h"
#include "platform/FileDescriptor.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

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

CNetOwnerScan::CNetOwnerScan(CNetConfig& config, const std::set<std::string>* executablePaths)
    : m_rConfig(config), m_pExecutablePaths(executablePaths), m_strRoot(procRoot()),
      m_pRowSource(makeRowSource(m_strRoot)), m_oNamespaces(m_strRoot)
{
}

eNetResult CNetOwnerScan::SetProcessAndPath(int pid, InfoNet* row)
{
    CNetLogger log(__LINE__, __FILE__, "SetProcessAndPath", "pid %d", pid);
    eNetResult result = eNetOk;
    if (m_oImage.pid != pid)
    {
        char link[4096];
        // A root too long for the buffer gives a cut path, which then cannot
        // be read: the process counts as unresolved, as any unreadable one.
        (void)std::snprintf(link, sizeof link, "%s/%d/exe", m_strRoot.c_str(), pid);
        bool linkFailed = false;
        const int error = readProcessImage(pid, AT_FDCWD, link, m_oImage, linkFailed);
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
                result = eNetErrInternal;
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
        return result;
    }
    if (m_oImage.stored == nullptr)
    {
        m_dequePaths.push_back(m_oImage.path);
        m_oImage.stored = m_dequePaths.back().c_str();
    }
    row->path = m_oImage.stored;
    row->file_size = m_oImage.fileSize;
    return eNetOk;
}

// The executable of process pid, read for the walk of a signature set before
// the process is walked: only one that a signature names is. A process that
// ended leaves image unresolved, one the kernel refuses to show too, with a
// trace; a lookup that failed otherwise fails the scan.
eNetResult CNetOwnerScan::readImage(CNetLogger& log, int rootFd, const char* name, int pid,
                                    ProcessImage& image)
{
    char relative[128];
    // Process ids fit with room to spare; a longer name is cut and its
    // lookups fail, as those of a process that went away do.
    (void)std::snprintf(relative, sizeof relative, "%s/exe", name);
    return readWalkedImage(log, pid, rootFd, relative, m_strRoot + "/" + relative, image);
}

// Notes every socket that process pid (directory name under rootFd) holds.
eNetResult CNetOwnerScan::walkDescriptors(CNetLogger& log, int rootFd, const char* name, int pid,
                                          char* buffer, std::size_t length)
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
            return eNetErrInternal;
        }
        return eNetOk;
    }
    const std::size_t process = m_vecProcesses.size() - 1;
    CDirEntries descriptors(fdDir.get(), buffer, length);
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
                return eNetErrInternal;
            continue;
        }
        unsigned long long inode = 0;
        if (static_cast<std::size_t>(n) >= sizeof target ||
            !bracketedNumber(target, static_cast<std::size_t>(n), "socket:", inode))
            continue;
        Walked& walked = m_vecProcesses[process];
        if (walked.ns == static_cast<std::size_t>(-1))
        {
            const eNetResult placed = m_oNamespaces.namespaceOf(log, rootFd, name, pid, walked.ns);
            if (placed != eNetOk)
                return placed;
            m_oNamespaces[walked.ns].m_vecMembers.push_back(pid);
        }
        m_vecHeld.push_back(Held{inode, process});
    }
    const int error = descriptors.error();
    if (error != 0 && procLookOf(error) == eProcRefused)
        log.traceMID(__LINE__, "Skipping the rest of pid %d: %s/%s is not shown further, errno=%d, %s", pid,
                     m_strRoot.c_str(), relative, error, std::strerror(error));
    if (error != 0 && procLookOf(error) == eProcFailed)
    {
        log.traceMID(__LINE__, "Cannot read %s errno=%d, %s", (m_strRoot + "/" + relative).c_str(), error,
                     std::strerror(error));
        return eNetErrInternal;
    }
    return eNetOk;
}

// Walks the processes (only those of the signature set, when given), in the
// order the kernel lists them, noting every held socket with its holder.
eNetResult CNetOwnerScan::walk(CNetLogger& log)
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
    CDirEntries processes(rootDir.get(), processBuffer.get(), kDirBuffer);
    while (const char* name = processes.next())
    {
        if (name[0] < '0' || name[0] > '9')
            continue;
        const int pid = static_cast<int>(std::strtol(name, nullptr, 10));
        ProcessImage image;
        if (m_pExecutablePaths != nullptr)
        {
            const eNetResult read = readImage(log, rootDir.get(), name, pid, image);
            if (read != eNetOk)
                return read;
            if (!image.resolved || m_pExecutablePaths->count(image.path) == 0)
                continue;
        }
        const std::size_t held = m_vecHeld.size();
        m_vecProcesses.push_back(Walked{pid, static_cast<std::size_t>(-1), std::move(image)});
        eNetResult result =
            walkDescriptors(log, rootDir.get(), name, pid, descriptorBuffer.get(), kDirBuffer);
        if (result != eNetOk)
            return result;
        if (m_vecHeld.size() == held)
            m_vecProcesses.pop_back();
    }
    if (processes.error() != 0)
    {
        log.traceMID(__LINE__, "Cannot read %s errno=%d, %s", m_strRoot.c_str(), processes.error(),
                     std::strerror(processes.error()));
        return eNetErrInternal;
    }
    return eNetOk;
}

// The row of a held socket: in its holder's namespace, else in any other
// namespace read in this scan.
InfoNet* CNetOwnerScan::findHeld(const Held& held)
{
    const std::size_t home = m_vecProcesses[held.process].ns;
    InfoNet* row = m_oNamespaces[home].m_oRows.find(held.inode);
    for (std::size_t ns = 0; row == nullptr && ns < m_oNamespaces.size(); ++ns)
        if (ns != home)
            row = m_oNamespaces[ns].m_oRows.find(held.inode);
    return row;
}

eNetResult CNetOwnerScan::matchINode(const std::function<eNetResult(InfoNet*, CNetLogger&)>& take)
{
    CNetLogger log(__LINE__, __FILE__, "matchINode");
    eNetResult result = walk(log);
    if (result != eNetOk)
        return result;
    for (std::size_t i = 1; i < m_oNamespaces.size(); ++i)
    {
        CNetStatRows& rows = m_oNamespaces[i].m_oRows;
        const CNetRowsRead read =
            readMemberTables(log, m_oNamespaces[i],
                             [&rows](InfoNet& row) { return rows.append(row) ? eNetOk : eNetErrInternal; });
        if (read.m_bStopped)
            log.traceMID(__LINE__, "Unable to allocate memory");
        if (read.m_eResult != eNetOk)
            return read.m_eResult;
    }
    for (std::size_t i = 0; i < m_oNamespaces.size(); ++i)
    {
        CNetStatRows& rows = m_oNamespaces[i].m_oRows;
        log.traceMAX(__LINE__, "records %d to qsort", rows.total);
        rows.sort();
    }

    for (const Held& held : m_vecHeld)
    {
        InfoNet* row = findHeld(held);
        if (row == nullptr)
            continue;
        Walked& process = m_vecProcesses[held.process];
        // The executable read by the walk of a signature set serves the row.
        if (process.image.pid == process.pid && m_oImage.pid != process.pid)
            m_oImage = std::move(process.image);
        result = SetProcessAndPath(process.pid, row);
        if (result != eNetOk)
            return result;
        result = take(row, log);
        if (result != eNetOk)
            return result;
    }
    return eNetOk;
}

eNetResult CNetOwnerScan::matchINode(std::list<CNetStatInfo>& out)
{
    return matchINode(
        [this, &out](InfoNet* row, CNetLogger& log)
        {
            const eNetResult filled = fulFillOutputList(row, out);
            if (filled != eNetOk)
                log.traceMID(__LINE__, "fulFillOutputList failed");
            return filled;
        });
}

eNetResult CNetOwnerScan::matchINode(CNetStatSink& sink)
{
    // One info serves the whole walk: its strings keep their room from one
    // row to the next.
    CNetStatInfo info;
    return matchINode(
        [this, &sink, &info](InfoNet* row, CNetLogger& log)
        {
            const eNetResult filled = fulFillInfo(log, row, info);
            if (filled == eNetOk)
                return sink.Take(info);
            log.traceMID(__LINE__, "fulFillOutputList failed");
            return filled;
        });
}

eNetResult CNetOwnerScan::fulFillOutputList(InfoNet* row, std::list<CNetStatInfo>& out)
{
    CNetLogger log(__LINE__, __FILE__, "fulFillOutputList");
    CNetStatInfo info;
    const eNetResult filled = fulFillInfo(log, row, info);
    if (filled != eNetOk)
        return filled;
    out.push_back(std::move(info));
    return eNetOk;
}

eNetResult CNetOwnerScan::fulFillInfo(CNetLogger& log, InfoNet* row, CNetStatInfo& info,
                                      const String* knownPath)
{
    // The executable of the process last resolved serves its rows as one
    // String.
    if (knownPath == nullptr && row->path != nullptr && row->path == m_oImage.stored)
    {
        if (!m_oImage.strPathBuilt)
        {
            m_oImage.strPath = String(row->path);
            m_oImage.strPathBuilt = true;
        }
        knownPath = &m_oImage.strPath;
    }
    return m_oInfo.fill(log, row, info, knownPath);
}

CNetRowsRead CNetOwnerScan::readNamespace(CNetLogger& log, const CNetNamespaceSource& source,
                                          const NetRowTake& take)
{
    return m_pRowSource->readNamespace(log, source, m_rConfig, take);
}

CNetRowsRead CNetOwnerScan::readMemberTables(CNetLogger& log, CNetNamespace& ns, const NetRowTake& take)
{
    return m_oNamespaces.readMemberTables(log, ns, *m_pRowSource, m_rConfig, take);
}

eNetResult CNetOwnerScan::readOwnTables(CNetLogger& log)
{
    CNetStatRows& rows = ownRows();
    if (!rows.allocate())
    {
        log.traceMID(__LINE__, "Unable to allocate memory");
        return eNetErrInternal;
    }
    m_rConfig.checkProtocol();
    const CNetRowsRead read =
        readNamespace(log, m_oNamespaces.ownSource(),
                      [&rows](InfoNet& row) { return rows.append(row) ? eNetOk : eNetErrInternal; });
    if (read.m_bStopped)
        log.traceMID(__LINE__, "Unable to allocate memory");
    return read.m_eResult;
}

// The scan for a signature set in the order eNetScanHoldersFirst. The signed
// processes are walked first and each socket that one of them holds is kept
// as its inode and holder (16 bytes); then the tables of the own namespace
// and of every namespace a holder lives in are read, and every row that
// passes the filters and is held becomes an info at once, one per holder.
// No row store is built, which in a snapshot would lie beside all the loaded
// records. The infos are those of the store-first scan; they come in table
// order instead of walk order, and of rows that repeat an inode only the
// first counts, as a descriptor ties to one row.
eNetResult CNetOwnerScan::scanHoldersFirst(CNetLogger& log, CNetStatSink& sink)
{
    m_rConfig.checkProtocol();
    {
        CNetLogger walkLog(__LINE__, __FILE__, "matchINode");
        eNetResult result = walk(walkLog);
        if (result != eNetOk)
        {
            log.traceMID(__LINE__, "matchINode failed code=%s", GetResultTextCode(result));
            return result;
        }
    }
    // Stable: the holders of one socket keep the order of the walk.
    std::vector<Held> holders(m_vecHeld);
    auto byInode = [](const Held& a, const Held& b) { return a.inode < b.inode; };
    std::stable_sort(holders.begin(), holders.end(), byInode);
    std::vector<bool> taken(holders.size(), false);

    CNetStatInfo info;
    auto takeRow = [&](InfoNet& row)
    {
        auto range = std::equal_range(holders.begin(), holders.end(), Held{row.inode, 0}, byInode);
        for (auto it = range.first; it != range.second; ++it)
        {
            const std::size_t index = static_cast<std::size_t>(it - holders.begin());
            if (taken[index])
                return eNetOk;
            taken[index] = true;
            eNetResult handed = takeHeld(log, row, m_vecProcesses[it->process], info, sink);
            if (handed != eNetOk)
                return handed;
        }
        return eNetOk;
    };

    // A stop is never eNetOk, so it ends the reading of the namespaces too.
    CNetRowsRead read = readNamespace(log, m_oNamespaces.ownSource(), takeRow);
    for (std::size_t i = 1; i < m_oNamespaces.size() && read.m_eResult == eNetOk; ++i)
        read = readMemberTables(log, m_oNamespaces[i], takeRow);
    if (read.m_bStopped)
        log.traceMID(__LINE__, "matchINode failed code=%s", GetResultTextCode(read.m_eResult));
    return read.m_eResult;
}

// The info of a row that a walked process holds, handed to sink.
eNetResult CNetOwnerScan::takeHeld(CNetLogger& log, InfoNet& row, Walked& process, CNetStatInfo& info,
                                   CNetStatSink& sink)
{
    ProcessImage& image = process.image;
    if (!image.strPathBuilt)
    {
        image.strPath = String(image.path.c_str());
        image.strPathBuilt = true;
    }
    row.pid = process.pid;
    row.path = image.path.c_str();
    row.file_size = image.fileSize;
    const eNetResult filled = fulFillInfo(log, &row, info, &image.strPath);
    if (filled != eNetOk)
    {
        log.traceMID(__LINE__, "fulFillOutputList failed");
        return filled;
    }
    return sink.Take(info);
}

#include "linux/proc/NetStatNamespaces.h"

#include "control/NetLogger.h"
#include "linux/proc/NetStatProc.h"
#include "platform/FileDescriptor.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

CNetNamespaces::CNetNamespaces(const std::string& root) : m_strRoot(root)
{
    m_dequeNamespaces.emplace_back();
    char text[64];
    ssize_t length = ::readlink((m_strRoot + "/self/ns/net").c_str(), text, sizeof text);
    if (length > 0 && bracketedNumber(text, static_cast<std::size_t>(length), "net:", m_ullOwn))
        m_dequeNamespaces.front().m_ullInode = m_ullOwn;
}

CNetNamespaceSource CNetNamespaces::ownSource() const
{
    return CNetNamespaceSource{m_ullOwn, m_strRoot + "/net", -1, true, 0};
}

// The index of the namespace that process pid (directory name under rootFd)
// lives in. A process without an ns/net link lives in the scanner's own; so
// does, as far as the scan can tell, one whose link is not shown, which is
// traced: the sockets it holds in a namespace of its own are not found.
eNetResult CNetNamespaces::namespaceOf(CNetLogger& log, int rootFd, const char* name, int pid,
                                       std::size_t& ns)
{
    char relative[128];
    char text[64];
    (void)std::snprintf(relative, sizeof relative, "%s/ns/net", name);
    ns = 0;
    ssize_t length = ::readlinkat(rootFd, relative, text, sizeof text);
    if (length < 0)
    {
        const int error = errno;
        const eProcLook look = procLookOf(error);
        if (look == eProcRefused)
            log.traceMID(
                __LINE__,
                "Net namespace of pid %d is not shown: %s/%s errno=%d, %s; its sockets are sought in "
                "the scanner's own",
                pid, m_strRoot.c_str(), relative, error, std::strerror(error));
        if (look != eProcFailed)
            return eNetOk;
        log.traceMID(__LINE__, "Cannot read %s/%s errno=%d, %s", m_strRoot.c_str(), relative, error,
                     std::strerror(error));
        return eNetErrInternal;
    }
    unsigned long long inode = 0;
    if (!bracketedNumber(text, static_cast<std::size_t>(length), "net:", inode) || inode == m_ullOwn)
        return eNetOk;
    for (ns = 1; ns < m_dequeNamespaces.size(); ++ns)
        if (m_dequeNamespaces[ns].m_ullInode == inode)
            return eNetOk;
    m_dequeNamespaces.emplace_back();
    m_dequeNamespaces.back().m_ullInode = inode;
    return eNetOk;
}

// Reads the tables of a namespace other than the scanner's own through its
// first member that is still there and shows them; a namespace whose
// members have all ended is gone with its sockets, and gives nothing.
CNetRowsRead CNetNamespaces::readMemberTables(CNetLogger& log, CNetNamespace& ns, CNetRowSource& rows,
                                              CNetConfig& config, const NetRowTake& take)
{
    for (int pid : ns.m_vecMembers)
    {
        const std::string member = m_strRoot + "/" + std::to_string(pid);
        const std::string netDir = member + "/net";
        // Opened, not only looked up: a directory that is there but not
        // readable is told here, before any of its tables hands rows over.
        FileDescriptor netFd(::open(netDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!netFd.valid())
        {
            const int error = errno;
            const eProcLook look = procLookOf(error);
            if (look == eProcFailed)
            {
                log.traceMID(__LINE__, "Cannot open %s errno=%d, %s", netDir.c_str(), error,
                             std::strerror(error));
                return CNetRowsRead{eNetErrInternal, false};
            }
            if (look == eProcRefused)
                log.traceMID(__LINE__, "Skipping pid %d of net namespace %llu: %s is not shown, errno=%d, %s",
                             pid, ns.m_ullInode, netDir.c_str(), error, std::strerror(error));
            continue;
        }
        // Held while the tables are read: a row source that enters the
        // namespace needs it, and it keeps the namespace there meanwhile.
        const std::string nsPath = member + "/ns/net";
        FileDescriptor nsFd(::open(nsPath.c_str(), O_RDONLY | O_CLOEXEC));
        const int nsError = nsFd.valid() ? 0 : errno;
        if (nsError != 0 && procLookOf(nsError) != eProcGone)
            log.traceMID(
                __LINE__,
                "Net namespace %llu of pid %d cannot be entered: %s errno=%d, %s; its text tables are "
                "read",
                ns.m_ullInode, pid, nsPath.c_str(), nsError, std::strerror(nsError));
        const CNetRowsRead read = rows.readNamespace(
            log, CNetNamespaceSource{ns.m_ullInode, netDir, nsFd.get(), false, pid}, config, take);
        if (read.m_eResult == eNetErrInternal || read.m_bStopped)
            return read;
        // A member that ended while its tables were read may have cut them
        // short: the next one reads them again (a row read twice ties to
        // its holders once). Otherwise a namespace without a table is no
        // failure.
        struct stat status;
        if (::stat(member.c_str(), &status) != 0 && procLookOf(errno) == eProcGone)
            continue;
        return CNetRowsRead{eNetOk, false};
    }
    log.traceMAX(__LINE__, "Net namespace %llu has no member left: its tables are not read", ns.m_ullInode);
    return CNetRowsRead{eNetOk, false};
}

#include "linux/NetStatIter.h"

#include "control/NetLogger.h"
#include "linux/NetStatFilter.h"
#include "linux/NetStatProc.h"
#include "linux/NetStatTables.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// The inode of the initial process id namespace, fixed by the kernel.
constexpr unsigned long long kInitialPidNamespace = 0xEFFFFFFCULL;

} // namespace

bool inInitialPidNamespace()
{
    struct stat st;
    return ::stat("/proc/self/ns/pid", &st) == 0 && st.st_ino == kInitialPidNamespace;
}

CNetIterScan::CNetIterScan(CNetConfig& config, const std::set<std::string>& executablePaths,
                           CNetIterPins& pins)
    : m_rConfig(config), m_rExecutablePaths(executablePaths), m_rPins(pins)
{
}

CNetIterOutcome CNetIterScan::scan(CNetLogger& log, CNetStatSink& sink)
{
    if (!inInitialPidNamespace())
        return CNetIterOutcome{false, eNetOk, "the scanner does not run in the initial process id namespace"};
    std::string why;
    CNetSockRows rows;
    if (!m_rPins.read(log, m_rExecutablePaths, rows, why))
        return CNetIterOutcome{false, eNetOk, why};
    log.traceMAX(__LINE__, "The socket iterator gave %u sockets of processes that may be signed",
                 static_cast<unsigned int>(rows.size()));

    m_rConfig.checkProtocol();
    // One filter per table, made once: each answers the state question up
    // front.
    std::unique_ptr<CRowFilter> filters[kNetTableCount];
    for (int i = 0; i < kNetTableCount; ++i)
        filters[i].reset(new CRowFilter(log, kNetTables[i].m_nProtocol, kNetTables[i].m_nVersion, m_rConfig));
    for (const brenquil_sock_row& row : rows)
    {
        const int pid = static_cast<int>(row.pid);
        if (pid != m_oImage.pid)
        {
            const eNetResult resolved = resolve(log, pid, m_bWanted);
            if (resolved != eNetOk)
                return CNetIterOutcome{true, resolved, std::string()};
        }
        if (!m_bWanted)
            continue;
        const eNetResult taken = take(log, row, filters, sink);
        if (taken != eNetOk)
        {
            log.traceMID(__LINE__, "matchINode failed code=%s", GetResultTextCode(taken));
            return CNetIterOutcome{true, taken, std::string()};
        }
    }
    return CNetIterOutcome{true, eNetOk, std::string()};
}

// The executable of process pid, and whether it is one of the signed ones.
// A process that ended is passed over, one the kernel refuses to show too,
// with a trace; a lookup that failed otherwise fails the scan.
eNetResult CNetIterScan::resolve(CNetLogger& log, int pid, bool& wanted)
{
    wanted = false;
    char link[64];
    (void)std::snprintf(link, sizeof link, "/proc/%d/exe", pid);
    const eNetResult read = readWalkedImage(log, pid, AT_FDCWD, link, link, m_oImage);
    if (read != eNetOk || !m_oImage.resolved)
        return read;
    wanted = m_rExecutablePaths.count(m_oImage.path) != 0;
    if (wanted)
    {
        m_oImage.strPath = String(m_oImage.path.c_str());
        m_oImage.strPathBuilt = true;
    }
    return eNetOk;
}

// The info of one row of a signed process, through the filters of its
// table, to sink.
eNetResult CNetIterScan::take(CNetLogger& log, const brenquil_sock_row& socket,
                              std::unique_ptr<CRowFilter> (&filters)[kNetTableCount], CNetStatSink& sink)
{
    const int protocol = socket.protocol == IPPROTO_TCP ? 2 : 1;
    const int version = socket.family == AF_INET6 ? 6 : 4;
    const int table = netTableIndex(protocol, version);
    if (table < 0 || !m_rConfig.m_oProtocol.searchProtocol(protocol, version))
        return eNetOk;
    InfoNet row;
    socketRowOf(socket, version, row);
    row.inode = socket.inode;
    if (!filters[table]->accept(&row))
        return eNetOk;
    row.pid = m_oImage.pid;
    row.path = m_oImage.path.c_str();
    row.file_size = m_oImage.fileSize;
    const eNetResult filled = m_oInfo.fill(log, &row, m_oScratch, &m_oImage.strPath);
    if (filled != eNetOk)
    {
        log.traceMID(__LINE__, "fulFillOutputList failed");
        return filled;
    }
    return sink.Take(m_oScratch);
}

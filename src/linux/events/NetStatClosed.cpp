#include "linux/events/NetStatClosed.h"

#include "control/NetLogger.h"
#include "linux/NetStatFilter.h"
#include "linux/NetStatTables.h"
#include "linux/events/NetStatEvents.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <utility>
#include <vector>

unsigned char recordedState(unsigned char protocol, unsigned char state)
{
    // The kernel's numbers of the TCP states a connection reaches only
    // through ESTABLISHED: FIN_WAIT1, FIN_WAIT2, TIME_WAIT, CLOSE_WAIT,
    // LAST_ACK, CLOSING.
    constexpr unsigned char kEstablished = 1;
    if (protocol != IPPROTO_TCP)
        return state;
    switch (state)
    {
    case 4:
    case 5:
    case 6:
    case 8:
    case 9:
    case 11:
        return kEstablished;
    default:
        return state;
    }
}

CNetClosedScan::CNetClosedScan(CNetConfig& config, const std::set<std::string>& executablePaths)
    : m_rConfig(config), m_rExecutablePaths(executablePaths)
{
}

CNetClosedScan::~CNetClosedScan() = default;

// The signed files as the kernel knows them. Of the names that lead to one
// file, the one where the others lead is what the kernel shows as a
// process's executable, and so what the scan's infos carry.
void CNetClosedScan::indexExecutables()
{
    for (const std::string& path : m_rExecutablePaths)
    {
        struct stat st;
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        char resolved[PATH_MAX];
        const bool canonical = ::realpath(path.c_str(), resolved) != nullptr && path == resolved;
        const auto key = std::make_pair(static_cast<unsigned long long>(st.st_dev),
                                        static_cast<unsigned long long>(st.st_ino));
        auto found = m_mapExecutables.find(key);
        if (found == m_mapExecutables.end() || canonical)
            m_mapExecutables[key] = std::make_pair(String(path.c_str()), static_cast<long long>(st.st_size));
    }
}

CNetEventsRead CNetClosedScan::read(CNetLogger& log, const std::string& exploiter, std::size_t ringBytes,
                                    CNetClosedSink& sink)
{
    CNetEventsRead out;
    CNetEventPins pins(exploiter);
    std::vector<CNetSockEvent> events;
    // Arming what is armed does nothing; it makes the hooks again after a
    // reboot, and binds them to the iterator's names when those were made
    // anew. A kernel that refused them is not asked again before the next
    // boot, build or setup.
    if (!pins.arm(log, ringBytes, out.m_strWhy, false))
    {
        // Pins that could not be looked at are left as they are, with
        // what waits in them, and the snapshot stores nothing.
        if (pins.couldNotLook())
            out.m_eResult = eNetErrInternal;
        return out;
    }
    // Armed: the hooks have the iterator's names as these stamps tell.
    if (!pins.namesStamps(out.m_aNamesStamps))
        out.m_aNamesStamps[0] = out.m_aNamesStamps[1] = ~0ULL;
    auto held = std::make_shared<CNetEventsHeld>();
    if (!pins.read(log, events, out.m_ullLost, *held, out.m_strWhy))
    {
        out.m_eResult = eNetErrInternal;
        return out;
    }
    out.m_bUsed = true;
    out.m_ullLostUnconfirmed = held->lostUnconfirmed();
    out.m_pHeld = std::move(held);
    out.m_ullEvents = events.size();
    log.traceMAX(__LINE__, "Drained %u connection events, %llu lost",
                 static_cast<unsigned int>(events.size()), out.m_ullLost);

    struct timespec wall;
    struct timespec boot;
    ::clock_gettime(CLOCK_REALTIME, &wall);
    ::clock_gettime(CLOCK_BOOTTIME, &boot);
    m_llBootToWall =
        (static_cast<long long>(wall.tv_sec) - static_cast<long long>(boot.tv_sec)) * 1000000000LL +
        (static_cast<long long>(wall.tv_nsec) - static_cast<long long>(boot.tv_nsec));
    indexExecutables();
    m_rConfig.checkProtocol();
    for (int i = 0; i < kNetTableCount; ++i)
        m_aFilters[i].reset(
            new CRowFilter(log, kNetTables[i].m_nProtocol, kNetTables[i].m_nVersion, m_rConfig));
    for (const brenquil_sock_event& event : events)
    {
        out.m_eResult = take(log, event, sink);
        if (out.m_eResult != eNetOk)
            return out;
    }
    return out;
}

// One event of a signed executable, through the filters of its table.
eNetResult CNetClosedScan::take(CNetLogger& log, const brenquil_sock_event& event, CNetClosedSink& sink)
{
    log.traceMAX(__LINE__, "Connection event: pid %u, %s ports %u -> %u, state %u, executable inode %llu",
                 event.pid, event.protocol == IPPROTO_TCP ? "TCP" : "UDP", event.local_port,
                 event.remote_port, event.state, static_cast<unsigned long long>(event.exe_ino));
    const auto executable = m_mapExecutables.find(std::make_pair(
        static_cast<unsigned long long>(event.exe_dev), static_cast<unsigned long long>(event.exe_ino)));
    if (executable == m_mapExecutables.end())
        return eNetOk;
    const CNetTable* table = netTableOf(event.family, event.protocol);
    if (table == nullptr || !m_rConfig.m_oProtocol.searchProtocol(table->m_nProtocol, table->m_nVersion))
        return eNetOk;
    // Recorded in the state the snapshots saw it in while it lived, which
    // the state filter applies to: past its handshake a connection is
    // ESTABLISHED, whichever state its close went through (a peer's close
    // leaves CLOSE_WAIT, ours FIN_WAIT or TIME_WAIT).
    brenquil_sock_event told = event;
    told.state = recordedState(event.protocol, event.state);
    InfoNet row;
    socketRowOf(told, table->m_nVersion, row);
    if (!m_aFilters[table - kNetTables]->accept(&row))
        return eNetOk;
    const std::string path = executable->second.first.c_str();
    row.pid = static_cast<int>(event.pid);
    row.path = path.c_str();
    row.file_size = executable->second.second;
    const eNetResult filled = m_oInfo.fill(log, &row, m_oScratch, &executable->second.first);
    if (filled != eNetOk)
        return filled;
    const long long start = (m_llBootToWall + static_cast<long long>(event.start_ns)) / 1000000000LL;
    const long long end = (m_llBootToWall + static_cast<long long>(event.end_ns)) / 1000000000LL;
    return sink.Take(m_oScratch, static_cast<unsigned long long>(start > 0 ? start : 1),
                     static_cast<unsigned long long>(end > start ? end : start));
}

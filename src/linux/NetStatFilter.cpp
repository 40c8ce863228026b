/*
 * Decides which rows of one socket table are kept, first by the addresses and ports configured for
 * the table's IP family, then by connection state. The constructor turns the configured state
 * names into one flag per state number, and accept reads that flag after the address check. An
 * empty list lets every row through its check. The logger and configuration are held by reference
 * and must outlive the filter; the state flags are fixed at construction, while the address lists
 * are read again for each row.
 */
#include "linux/NetStatFilter.h"

#include "control/NetLogger.h"

#include <arpa/inet.h>
#include <list>

namespace
{

const char* ipv4Text(const in_addr& address, char* buffer, std::size_t length)
{
    // On failure inet_ntop returns null and the buffer can't be relied on, so the empty text keeps
    // the trace's %s valid.
    return inet_ntop(AF_INET, &address, buffer, static_cast<socklen_t>(length)) ? buffer : "";
}

const char* ipv6Text(const in6_addr& address, char* buffer, std::size_t length)
{
    return inet_ntop(AF_INET6, &address, buffer, static_cast<socklen_t>(length)) ? buffer : "";
}

// Whether the row passes the address list of its family; traces as it goes.
bool passesAddressFilter(CNetLogger& log, const InfoNet& row, int version, const CNetConfig& config)
{
    const bool v4 = version == 4;
    const std::list<CNetConfigIP>& filters = v4 ? config.m_listIPv4 : config.m_listIPv6;
    if (filters.empty())
        return true;
    const bool tracing = log.isEnabled(HxLogWrapper::LevelMax);
    log.traceMAX(__LINE__, v4 ? "Filtr ipv4" : "Filtr ipv6");
    char rowText[INET6_ADDRSTRLEN];
    char entryText[INET6_ADDRSTRLEN];
    for (const CNetConfigIP& entry : filters)
    {
        bool local = v4 ? entry.compareIPv4(row.local_addr, row.local_port)
                        : entry.compareIPv6(row.local_addr6, row.local_port);
        // One matching end is enough. The remote end is tried only when the local one did not
        // match, so local also tells the trace below which address and port to print.
        bool remote = !local && (v4 ? entry.compareIPv4(row.remote_addr, row.remote_port)
                                    : entry.compareIPv6(row.remote_addr6, row.remote_port));
        if (!local && !remote)
            continue;
        if (tracing)
        {
            const char* rowAddress =
                v4 ? ipv4Text(local ? row.local_addr : row.remote_addr, rowText, sizeof rowText)
                   : ipv6Text(local ? row.local_addr6 : row.remote_addr6, rowText, sizeof rowText);
            const char* entryAddress = v4 ? ipv4Text(entry.m_inAddr, entryText, sizeof entryText)
                                          : ipv6Text(entry.m_in6Addr, entryText, sizeof entryText);
            int port = static_cast<int>(local ? row.local_port : row.remote_port);
            int entryPort = static_cast<int>(entry.m_nPort);
            if (local)
                log.traceMAX(__LINE__,
                             v4 ? "Compare ipv4 local: True: %s: %d %s: %d"
                                : "Compare ipv6 local: True: %s: %d %s: %d",
                             rowAddress, port, entryAddress, entryPort);
            else
                log.traceMAX(__LINE__,
                             v4 ? "Compare ipv4 remote: True %s: %d %s: %d"
                                : "Compare ipv6 remote: True %s: %d %s: %d",
                             rowAddress, port, entryAddress, entryPort);
        }
        return true;
    }
    log.traceMAX(__LINE__, v4 ? "Filtr ipv4. Skip record" : "Filtr ipv6. Skip record");
    return false;
}

} // namespace

CRowFilter::CRowFilter(CNetLogger& log, int protocol, int version, const CNetConfig& config)
    : m_rLog(log), m_nProtocol(protocol), m_nVersion(version), m_rConfig(config)
{
    // The state filter asks the same question for every row: answer it once
    // per state number with the case-blind comparison of the names.
    m_bStateFilter = !config.m_listStates.empty();
    for (unsigned int s = 0; s < kNetStateCount; ++s)
    {
        // With a list, each flag starts false and needs a matching name; a list whose names match
        // no state rejects every row.
        m_bStatePasses[s] = !m_bStateFilter;
        String name(states[s]);
        for (const String& wanted : config.m_listStates)
            if (wanted.compareTo(name, 1) == 0)
                m_bStatePasses[s] = true;
    }
}

bool CRowFilter::accept(InfoNet* row)
{
    // The family comes from m_nVersion, because row->version is not set until the row has passed.
    if (!passesAddressFilter(m_rLog, *row, m_nVersion, m_rConfig))
        return false;
    row->protocol = m_nProtocol;
    // This must come before the status is used as an index: a status equal to kNetStateCount is
    // already one past the end. The row is then judged, and kept, as state 0.
    if (row->status >= kNetStateCount)
    {
        m_rLog.traceMAX(__LINE__, "Error: ( NetStatData[total].status = %d ) > 12",
                        static_cast<int>(row->status));
        row->status = 0;
    }
    if (m_bStateFilter)
    {
        m_rLog.traceMAX(__LINE__, "Filtr states");
        if (!m_bStatePasses[row->status])
        {
            m_rLog.traceMAX(__LINE__, "Skip ip with state: %s", states[row->status]);
            return false;
        }
    }
    row->version = m_nVersion;
    return true;
}

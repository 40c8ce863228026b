#ifndef BRENQUIL_NETSTATCLOSED_H
#define BRENQUIL_NETSTATCLOSED_H

// The connections of signed programs that closed since the last snapshot,
// from the exploiter's connection events (linux/NetStatEvents.h), as the
// infos a scan gives with the span they were open for.

#include "NetConfig.h"
#include "linux/NetStatInfo.h"
#include "linux/NetStatScaner.h"
#include "linux/events/NetSockEvent.h"

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

class CNetLogger;
class CRowFilter;

// The state a closed socket is recorded in, from its protocol and the
// last state the kernel's tables showed: a TCP connection past its
// handshake is ESTABLISHED (SYN_SENT or SYN_RECV if it never got there, a
// listener LISTEN); a UDP socket as its state was.
unsigned char recordedState(unsigned char protocol, unsigned char state);

class CNetClosedScan
{
public:
    CNetClosedScan(CNetConfig& config, const std::set<std::string>& executablePaths);
    ~CNetClosedScan();

    // Arms the exploiter's hooks where they are not (after a reboot, or
    // when the iterator's pins were made anew), drains the ring and hands
    // every event of a signed program that passes the filters to sink.
    CNetEventsRead read(CNetLogger& log, const std::string& exploiter, std::size_t ringBytes,
                        CNetClosedSink& sink);

private:
    eNetResult take(CNetLogger& log, const brenquil_sock_event& event, CNetClosedSink& sink);
    void indexExecutables();

    CNetConfig& m_rConfig;
    const std::set<std::string>& m_rExecutablePaths;
    // The signed executables by device and inode: the path the kernel
    // shows for them (where the signed name leads) and their size.
    std::map<std::pair<unsigned long long, unsigned long long>, std::pair<String, long long>>
        m_mapExecutables;
    std::unique_ptr<CRowFilter> m_aFilters[kNetTableCount]; // one per table, made once
    CNetRowInfo m_oInfo;
    CNetStatInfo m_oScratch;
    long long m_llBootToWall = 0; // nanoseconds from the boot clock to the records' clock
};

#endif

#ifndef BRENQUIL_NETSTATITER_H
#define BRENQUIL_NETSTATITER_H

// The scan of a signature set through the exploiter's pinned kernel
// iterator (linux/NetStatPins.h): one pass in the kernel over every open
// file of every process hands back the sockets of the processes whose
// executable's file name is signed, in every network namespace at once;
// here those rows become the infos the other sources give.

#include "NetConfig.h"
#include "control/NetResult.h"
#include "linux/NetStatInfo.h"
#include "linux/NetStatScaner.h"
#include "linux/iter/NetSockRow.h"
#include "linux/iter/NetStatPins.h"
#include "linux/proc/NetStatImage.h"

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

class CNetLogger;
class CRowFilter;

// How a scan through the iterator ended: unused, with why, when the kernel
// did not allow it before any info was handed on; else with its result.
struct CNetIterOutcome
{
    bool m_bUsed;
    eNetResult m_eResult;
    std::string m_strWhy;
};

class CNetIterScan
{
public:
    CNetIterScan(CNetConfig& config, const std::set<std::string>& executablePaths, CNetIterPins& pins);

    // Hands one info per socket per holding descriptor of a signed process
    // to sink, in the order of the processes and their descriptors.
    CNetIterOutcome scan(CNetLogger& log, CNetStatSink& sink);

private:
    // The scan with the kernel's reading in a thread of its own, the rows
    // made into infos as they come; false when no thread could be had
    // (nothing was done), else true with outcome set.
    bool scanAlongside(CNetLogger& log, std::unique_ptr<CRowFilter> (&filters)[kNetTableCount],
                       CNetStatSink& sink, CNetIterOutcome& outcome);
    eNetResult takeRow(CNetLogger& log, const brenquil_sock_row& row,
                       std::unique_ptr<CRowFilter> (&filters)[kNetTableCount], CNetStatSink& sink);
    eNetResult resolve(CNetLogger& log, const brenquil_sock_row& row, bool& wanted);
    eNetResult take(CNetLogger& log, const brenquil_sock_row& row,
                    std::unique_ptr<CRowFilter> (&filters)[kNetTableCount], CNetStatSink& sink);

    CNetConfig& m_rConfig;
    const std::set<std::string>& m_rExecutablePaths;
    CNetIterPins& m_rPins;
    // The process of the rows at hand, and whether it is signed.
    ProcessImage m_oImage;
    bool m_bWanted = false;
    // The images looked up, by the kernel's name for the path a process
    // runs its executable through: processes of one program share one.
    struct CKnownImage
    {
        ProcessImage m_oImage;
        bool m_bWanted;
    };
    std::unordered_map<std::uint64_t, CKnownImage> m_mapImages;
    CNetRowInfo m_oInfo;
    CNetStatInfo m_oScratch;
};

#endif

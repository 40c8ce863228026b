// The forms of a socket scan: every table read, filtered and tied to the
// processes that hold its sockets.

#include "linux/NetStatScaner.h"

#include "control/NetLogger.h"
#include "linux/NetStatRows.h"

#include <algorithm>
#include <string>
#include <vector>

namespace
{

struct ScanTable
{
    int protocol;
    int version;
    const char* message;
};
const ScanTable kScanTables[] = {
    {2, 4, "readInfoNet TCPv4 failed code=%s"},
    {1, 4, "readInfoNet UDPv4 failed code=%s"},
    {2, 6, "readInfoNet TCPv6 failed code=%s"},
    {1, 6, "readInfoNet UDPv6 failed code=%s"},
};

// Reads every selected table with read(table, stopped): a table that fails is
// traced and skipped, a stop set by read ends the reading at once. eNetOk
// when at least one table was read or none was selected, else the last
// failure.
template <typename Read>
eNetResult readTables(CNetLogger& log, CNetConfig& config, Read read, eNetResult& stopped)
{
    bool usable = false;
    eNetResult last = eNetOk;
    for (const ScanTable& table : kScanTables)
    {
        if (!config.m_oProtocol.searchProtocol(table.protocol, table.version))
        {
            usable = true;
            continue;
        }
        last = read(table, stopped);
        if (stopped != eNetOk)
            return last;
        if (last == eNetOk)
            usable = true;
        else
            log.traceMID(__LINE__, table.message, GetResultTextCode(last));
    }
    return usable ? eNetOk : last;
}

template <typename Match> eNetResult scan(CNetConfig& config, Match match)
{
    CNetLogger log(__LINE__, __FILE__, "CNetStatScaner::GetNetStats");
    // One scan per run is the rule; a second one in the same process starts
    // from an empty store instead of resolving the first one's rows again.
    resetNetStatData();
    if (!allocateNetStatData())
    {
        log.traceMID(__LINE__, "Unable to allocate memory");
        return eNetErrInternal;
    }
    config.checkProtocol();

    eNetResult stopped = eNetOk;
    eNetResult tables = readTables(
        log, config,
        [&config](const ScanTable& table, eNetResult&)
        { return readInfoNet(table.protocol, table.version, config); },
        stopped);
    if (tables != eNetOk)
        return tables;

    eNetResult result = match();
    if (result != eNetOk)
        log.traceMID(__LINE__, "matchINode failed code=%s", GetResultTextCode(result));
    return result;
}

// The scan for a signature set when no trace shows its order. The signed
// processes are walked first and each socket that one of them holds is kept
// as its inode and holder (16 bytes); then every table row that passes the
// filters and is held becomes an info at once, one per holder. No row store
// is built, which in a snapshot would lie beside all the loaded records. The
// infos are those of the store-first scan; they come in table order instead
// of walk order, and of rows that repeat an inode only the first counts, as
// a descriptor ties to one row.
eNetResult scanHoldersFirst(CNetConfig& config, CNetStatSink& sink,
                            const std::set<std::string>& executablePaths)
{
    CNetLogger log(__LINE__, __FILE__, "CNetStatScaner::GetNetStats");
    resetNetStatData();
    config.checkProtocol();

    struct Holder
    {
        unsigned long long inode;
        std::size_t process;
    };
    struct Process
    {
        int pid;
        long long size;
        std::string path;
        String strPath;
    };
    std::vector<Process> processes;
    std::vector<Holder> holders;
    eNetResult result =
        walkHeldSockets(executablePaths,
                        [&](int pid, unsigned long long inode, const std::string& path, long long size)
                        {
                            if (processes.empty() || processes.back().pid != pid)
                                processes.push_back(Process{pid, size, path, String(path.c_str())});
                            holders.push_back(Holder{inode, processes.size() - 1});
                            return eNetOk;
                        });
    if (result != eNetOk)
    {
        log.traceMID(__LINE__, "matchINode failed code=%s", GetResultTextCode(result));
        return result;
    }
    // Stable: the holders of one socket keep the order of the walk.
    std::stable_sort(holders.begin(), holders.end(),
                     [](const Holder& a, const Holder& b) { return a.inode < b.inode; });
    std::vector<bool> taken(holders.size(), false);

    CNetStatInfo info;
    auto takeRow = [&](InfoNet& row)
    {
        auto range = std::equal_range(holders.begin(), holders.end(), Holder{row.inode, 0},
                                      [](const Holder& a, const Holder& b) { return a.inode < b.inode; });
        for (auto it = range.first; it != range.second; ++it)
        {
            const std::size_t index = static_cast<std::size_t>(it - holders.begin());
            if (taken[index])
                return eNetOk;
            taken[index] = true;
            const Process& process = processes[it->process];
            row.pid = process.pid;
            row.path = process.path.c_str();
            row.file_size = process.size;
            if (fulFillInfo(&row, info, &process.strPath) != 0)
            {
                log.traceMID(__LINE__, "fulFillOutputList failed");
                return eNetErrInternal;
            }
            eNetResult handed = sink.Take(info);
            if (handed != eNetOk)
                return handed;
        }
        return eNetOk;
    };

    eNetResult stopped = eNetOk;
    eNetResult tables = readTables(
        log, config,
        [&config, &takeRow](const ScanTable& table, eNetResult& stop)
        { return eachInfoNet(table.protocol, table.version, config, takeRow, stop); },
        stopped);
    if (stopped != eNetOk)
    {
        log.traceMID(__LINE__, "matchINode failed code=%s", GetResultTextCode(stopped));
        return stopped;
    }
    return tables;
}

} // namespace

eNetResult CNetStatScaner::GetNetStats(CNetConfig& config, std::list<CNetStatInfo>& out)
{
    return scan(config, [&out] { return matchINode(out, nullptr); });
}

eNetResult CNetStatScaner::GetNetStats(CNetConfig& config, std::list<CNetStatInfo>& out,
                                       const std::set<std::string>& executablePaths)
{
    return scan(config, [&out, &executablePaths] { return matchINode(out, &executablePaths); });
}

eNetResult CNetStatScaner::GetNetStats(CNetConfig& config, CNetStatSink& sink,
                                       const std::set<std::string>& executablePaths)
{
    if (!getHxLogNet()->isEnabled(HxLogWrapper::LevelMid))
        return scanHoldersFirst(config, sink, executablePaths);
    return scan(config, [&sink, &executablePaths] { return matchINode(sink, &executablePaths); });
}

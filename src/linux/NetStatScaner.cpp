// The forms of a socket scan: every table read, filtered and tied to the
// processes that hold its sockets.

#include "linux/NetStatScaner.h"

#include "control/NetLogger.h"
#include "linux/NetStatScan.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

eNetResult CNetStatScan::readNamespace(CNetLogger& log, const CNetNamespaceSource& source,
                                       const NetRowTake& take, eNetResult& stopped)
{
    return m_pRowSource->readNamespace(log, source, m_rConfig, take, stopped);
}

eNetResult CNetStatScan::readOwnTables(CNetLogger& log)
{
    CNetStatRows& rows = ownRows();
    if (!rows.allocate())
    {
        log.traceMID(__LINE__, "Unable to allocate memory");
        return eNetErrInternal;
    }
    m_rConfig.checkProtocol();
    eNetResult stopped = eNetOk;
    eNetResult result = readNamespace(
        log, CNetNamespaceSource{m_ullOwnNamespace, m_strRoot + "/net", -1, true, 0},
        [&rows](InfoNet& row) { return rows.append(row) ? eNetOk : eNetErrInternal; }, stopped);
    if (stopped == eNetOk)
        return result;
    log.traceMID(__LINE__, "Unable to allocate memory");
    return stopped;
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
eNetResult CNetStatScan::scanHoldersFirst(CNetLogger& log, CNetStatSink& sink)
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
    std::vector<Held> holders(m_listHeld);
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
            eNetResult handed = takeHeld(log, row, m_listProcesses[it->process], info, sink);
            if (handed != eNetOk)
                return handed;
        }
        return eNetOk;
    };

    eNetResult stopped = eNetOk;
    eNetResult tables = readNamespace(
        log, CNetNamespaceSource{m_ullOwnNamespace, m_strRoot + "/net", -1, true, 0}, takeRow, stopped);
    for (std::size_t i = 1; i < m_listNamespaces.size() && tables == eNetOk && stopped == eNetOk; ++i)
        tables = readMemberTables(log, m_listNamespaces[i], takeRow, stopped);
    if (stopped != eNetOk)
    {
        log.traceMID(__LINE__, "matchINode failed code=%s", GetResultTextCode(stopped));
        return stopped;
    }
    return tables;
}

// The info of a row that a walked process holds, handed to sink.
eNetResult CNetStatScan::takeHeld(CNetLogger& log, InfoNet& row, Walked& process, CNetStatInfo& info,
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
    if (fulFillInfo(log, &row, info, &image.strPath) != 0)
    {
        log.traceMID(__LINE__, "fulFillOutputList failed");
        return m_eFailure;
    }
    return sink.Take(info);
}

namespace
{

template <typename Match> eNetResult scan(CNetStatScan& scan, Match match)
{
    CNetLogger log(__LINE__, __FILE__, "CNetStatScaner::GetNetStats");
    eNetResult result = scan.readOwnTables(log);
    if (result != eNetOk)
        return result;
    result = match();
    if (result != eNetOk)
        log.traceMID(__LINE__, "matchINode failed code=%s", GetResultTextCode(result));
    return result;
}

} // namespace

eNetResult CNetStatScaner::GetNetStats(CNetConfig& config, std::list<CNetStatInfo>& out)
{
    CNetStatScan state(config, nullptr);
    return scan(state, [&state, &out] { return state.matchINode(out); });
}

eNetResult CNetStatScaner::GetNetStats(CNetConfig& config, std::list<CNetStatInfo>& out,
                                       const std::set<std::string>& executablePaths)
{
    CNetStatScan state(config, &executablePaths);
    return scan(state, [&state, &out] { return state.matchINode(out); });
}

eNetResult CNetStatScaner::GetNetStats(CNetConfig& config, CNetStatSink& sink,
                                       const std::set<std::string>& executablePaths, eNetScanOrder order)
{
    CNetStatScan state(config, &executablePaths);
    if (order == eNetScanHoldersFirst)
    {
        CNetLogger log(__LINE__, __FILE__, "CNetStatScaner::GetNetStats");
        return state.scanHoldersFirst(log, sink);
    }
    return scan(state, [&state, &sink] { return state.matchINode(sink); });
}

// The forms of a socket scan, each one owner scan (linux/NetStatOwners.h)
// read and matched in the form's order.

#include "linux/NetStatScaner.h"

#include "control/NetLogger.h"
#include "linux/NetStatOwners.h"

namespace
{

template <typename Match> eNetResult scan(CNetOwnerScan& scan, Match match)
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
    CNetOwnerScan state(config, nullptr);
    return scan(state, [&state, &out] { return state.matchINode(out); });
}

eNetResult CNetStatScaner::GetNetStats(CNetConfig& config, std::list<CNetStatInfo>& out,
                                       const std::set<std::string>& executablePaths)
{
    CNetOwnerScan state(config, &executablePaths);
    return scan(state, [&state, &out] { return state.matchINode(out); });
}

eNetResult CNetStatScaner::GetNetStats(CNetConfig& config, CNetStatSink& sink,
                                       const std::set<std::string>& executablePaths, eNetScanOrder order)
{
    CNetOwnerScan state(config, &executablePaths);
    if (order == eNetScanHoldersFirst)
    {
        CNetLogger log(__LINE__, __FILE__, "CNetStatScaner::GetNetStats");
        return state.scanHoldersFirst(log, sink);
    }
    return scan(state, [&state, &sink] { return state.matchINode(sink); });
}

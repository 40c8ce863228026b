#include "NetScanner.h"

#include "control/NetLogger.h"
#include "linux/NetStatScaner.h"

#include <ctime>
#include <set>
#include <string>

eNetResult CNetScanner::ProcessSnapshot()
{
    CNetLogger log(__LINE__, __FILE__, "CNetScanner::ProcessSnapshot");

    if (!CacheGetDir().exists())
    {
        log.traceMID(__LINE__, "Cache directory doesn't exist");
        return eNetCacheDirDontExist;
    }
    // Held until the records are stored: overlapping runs wait for each other.
    eNetResult result = CacheOpenDir(false);
    if (result != eNetOk)
        return result;

    result = LoadSignatures();
    if (result != eNetOk)
        return result;
    result = LoadNetConfig();
    if (result != eNetOk)
        return result;

    CacheGetFileNetStat();
    if (CacheFileExists(kCacheFileNetStat))
    {
        CNetSerializer serializer;
        result = CacheOpenRead(kCacheFileNetStat, serializer);
        if (result != eNetOk)
        {
            log.traceMID(__LINE__, "Opening netstat file failed code=%s", GetResultTextCode(result));
            return result;
        }
        result = DeSerializeNetStat(serializer);
        if (result != eNetOk)
        {
            log.traceMID(__LINE__, "Loading netstat records failed code=%s", GetResultTextCode(result));
            return result;
        }
    }
    else
        log.traceMAX(__LINE__, "netstat file doesn't exist");

    const unsigned long long now = GetTimeStamp();

    log.traceMAX(__LINE__, "Signatures count=%d", static_cast<int>(m_listSignatures.size()));
    if (m_listSignatures.empty())
        return eNetOk;

    // Only processes whose executable a signature names can yield a record,
    // so the scanner need not look into the descriptors of any other.
    std::set<std::string> names;
    for (const CNetSignature& signature : m_listSignatures)
        names.insert(signature.m_strName.c_str());

    CNetStatScaner scaner;
    if (log.isEnabled(HxLogWrapper::LevelMax))
    {
        // Traced in full: every info is listed before the first is merged,
        // so the scan's traces come first, then the merge's.
        std::list<CNetStatInfo> infos;
        result = scaner.GetNetStats(m_oNetConfig, infos, names);
        if (result != eNetOk)
        {
            log.traceMID(__LINE__, "Getting NetStat failed code=%s", GetResultTextCode(result));
            return result;
        }
        log.traceMAX(__LINE__, "There are %u NetStat on the list", static_cast<unsigned int>(infos.size()));
        CNetStatKey scratch;
        for (const CNetStatInfo& info : infos)
            MergeNetStatInfo(info, now, scratch, &log);
    }
    else
    {
        // Each info is merged as the scan finds it; no list of them is built.
        class CMerger : public CNetStatSink
        {
        public:
            CMerger(CNetScanner& scanner, unsigned long long now) : m_rScanner(scanner), m_ullNow(now) {}
            eNetResult Take(const CNetStatInfo& info) override
            {
                m_rScanner.MergeNetStatInfo(info, m_ullNow, m_oScratch, nullptr);
                return eNetOk;
            }

        private:
            CNetScanner& m_rScanner;
            unsigned long long m_ullNow;
            CNetStatKey m_oScratch;
        };
        CMerger merger(*this, now);
        result = scaner.GetNetStats(m_oNetConfig, merger, names);
        if (result != eNetOk)
        {
            log.traceMID(__LINE__, "Getting NetStat failed code=%s", GetResultTextCode(result));
            return result;
        }
    }

    result = CacheWriteFile(kCacheFileNetStat, &CNetScanner::SerializeNetStat);
    if (result != eNetOk)
    {
        if (result == eNetSerializeUnableToOpenFile)
            log.traceMID(__LINE__, "Opening netstat file failed code=%s", GetResultTextCode(result));
        else
            log.traceMID(__LINE__, "Storing netstat records failed code=%s", GetResultTextCode(result));
        return result;
    }
    return eNetOk;
}

namespace
{

bool signatureMatches(const CNetSignature& signature, const CNetStatInfo& info)
{
    return signature.m_strName.compareTo(info.m_strPath, 0) == 0 &&
           (signature.m_ullSize == 0 || signature.m_ullSize == info.m_ullSize);
}

} // namespace

void CNetScanner::MergeNetStatInfo(const CNetStatInfo& info, unsigned long long now, CNetStatKey& key,
                                   CNetLogger* log)
{
    for (auto it = m_listSignatures.begin(); it != m_listSignatures.end(); ++it)
    {
        if (!signatureMatches(*it, info))
            continue;
        // A matching signature without a guid ends the matching, as the
        // empty answer of FindSignature always has.
        if (it->m_strGuid.length() == 0)
            break;
        // Assigned field by field: the strings keep their room from one info
        // to the next, so a record already known costs no allocation.
        key.m_strGuid = it->m_strGuid;
        key.m_strUser = info.m_strUser;
        key.m_strPath = it->m_strName;
        key.m_strSrcAddress = info.m_strSrcAddress;
        key.m_nSrcPort = info.m_nSrcPort;
        key.m_strDstAddress = info.m_strDstAddress;
        key.m_nDstPort = info.m_nDstPort;
        key.m_strProtocolType = info.m_strProtocolType;
        key.m_nProtocolVersion = info.m_nProtocolVersion;
        key.m_ullPid = info.m_ullPid;
        key.m_ullSize = info.m_ullSize;
        key.m_strReserved = info.m_strReserved;
        if (log != nullptr)
            log->traceMAX(__LINE__, "Signature='%s' User='%s' Path='%s' Pid='%lld'", it->m_strGuid.c_str(),
                          info.m_strUser.c_str(), info.m_strPath.c_str(),
                          static_cast<long long>(info.m_ullPid));
        auto entry = m_mapNetStat.find(key);
        if (entry == m_mapNetStat.end())
        {
            if (log != nullptr)
                log->traceMAX(__LINE__, "Don't find in netstat records list");
            entry = m_mapNetStat.emplace(key, CNetStatTimestamps()).first;
            entry->second.m_ullStartTime = now;
        }
        entry->second.m_ullEndTime = now;
        if (info.m_strProtocolState.compareTo(entry->second.m_strProtocolState, 0) > 0)
            entry->second.m_strProtocolState = info.m_strProtocolState;
    }
}

String CNetScanner::FindSignature(const CNetStatInfo& info, std::list<CNetSignature>::iterator& it)
{
    for (; it != m_listSignatures.end(); ++it)
    {
        if (signatureMatches(*it, info))
            return it->m_strGuid;
    }
    return String();
}

unsigned long long CNetScanner::GetTimeStamp() const
{
    CNetLogger log(__LINE__, __FILE__, "CNetScanner::GetTimeStamp");
    const long long now = static_cast<long long>(std::time(nullptr));
    log.traceMID(__LINE__, "time %lld", now);
    return static_cast<unsigned long long>(now);
}

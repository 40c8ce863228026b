#include "NetScanner.h"

#include "NetLogger.h"
#include "NetStatScaner.h"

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
        for (const CNetStatInfo& info : infos)
            MergeNetStatInfo(info, now, &log);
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
                m_rScanner.MergeNetStatInfo(info, m_ullNow, nullptr);
                return eNetOk;
            }

        private:
            CNetScanner& m_rScanner;
            unsigned long long m_ullNow;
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

void CNetScanner::MergeNetStatInfo(const CNetStatInfo& info, unsigned long long now, CNetLogger* log)
{
    auto it = m_listSignatures.begin();
    while (it != m_listSignatures.end())
    {
        String guid = FindSignature(info, it);
        if (guid.length() == 0)
            break;
        CNetStatKey key(guid, info.m_strUser, it->m_strName, info.m_strSrcAddress, info.m_nSrcPort,
                        info.m_strDstAddress, info.m_nDstPort, info.m_strProtocolType, info.m_nProtocolVersion,
                        info.m_ullPid, info.m_ullSize, info.m_strReserved);
        if (log != nullptr)
            log->traceMAX(__LINE__, "Signature='%s' User='%s' Path='%s' Pid='%lld'", guid.c_str(),
                          info.m_strUser.c_str(), info.m_strPath.c_str(), static_cast<long long>(info.m_ullPid));
        auto entry = m_mapNetStat.find(key);
        if (entry == m_mapNetStat.end())
        {
            if (log != nullptr)
                log->traceMAX(__LINE__, "Don't find in netstat records list");
            entry = m_mapNetStat.emplace(std::move(key), CNetStatTimestamps()).first;
            entry->second.m_ullStartTime = now;
        }
        entry->second.m_ullEndTime = now;
        if (info.m_strProtocolState.compareTo(entry->second.m_strProtocolState, 0) > 0)
            entry->second.m_strProtocolState = info.m_strProtocolState;
        ++it;
    }
}

String CNetScanner::FindSignature(const CNetStatInfo& info, std::list<CNetSignature>::iterator& it)
{
    for (; it != m_listSignatures.end(); ++it)
    {
        if (it->m_strName.compareTo(info.m_strPath, 0) == 0 && (it->m_ullSize == 0 || it->m_ullSize == info.m_ullSize))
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

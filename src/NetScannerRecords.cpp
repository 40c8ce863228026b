// The flow of the connection records between netstat.dat and a run.
//
// A file this program wrote holds its keys in strictly ascending order, the
// order of m_mapNetStat. Such a file is not held in memory: a snapshot, at
// every trace level, merges the keys of its scan into it while copying it
// record by record into the new file (the merge also tells which keys were
// known, for the traces at MAX), and a report writes it out record by
// record. A file whose keys are out of order or repeated (not one this
// program wrote) goes through the map, so that it gives what the map gives:
// the keys sorted, the later pair of a repeated key kept.
#include "NetScanner.h"

#include "NetStatRecords.h"
#include "control/NetLogger.h"

#include <string>

eNetResult CNetScanner::LoadNetStat(bool bIntoMap, eNetStatFile& file)
{
    CNetLogger log(__LINE__, __FILE__, "CNetScanner::LoadNetStat");
    file = eNetStatFileAbsent;
    CacheGetFileNetStat(); // traces the path
    bool present = false;
    eNetResult result = CacheLookFile(kCacheFileNetStat, "netstat", log, present);
    if (result != eNetOk)
        return result;
    if (!present)
    {
        log.traceMAX(__LINE__, "netstat file doesn't exist");
        return eNetOk;
    }
    CNetSerializer s;
    result = CacheOpenNetStat(s, log);
    if (result != eNetOk)
        return result;
    bool ordered = false;
    result = CheckNetStat(s, ordered);
    if (result == eNetOk && (bIntoMap || !ordered))
        result = s.Seek(0) ? DeSerializeNetStat(s) : eNetErrOutputFileReading;
    if (result != eNetOk)
    {
        log.traceMID(__LINE__, "Loading netstat records failed code=%s", GetResultTextCode(result));
        return result;
    }
    result = s.Close();
    if (result != eNetOk)
    {
        log.traceMID(__LINE__, "Closing netstat file failed code=%s", GetResultTextCode(result));
        return result;
    }
    file = bIntoMap || !ordered ? eNetStatFileLoaded : eNetStatFileStream;
    return eNetOk;
}

void CNetScanner::TraceNetStat(CNetSerializer* in, CNetLogger& log)
{
    if (in == nullptr)
    {
        log.traceMAX(__LINE__, "netstat file doesn't exist");
        return;
    }
    m_oNetStatFile.TraceHeader(*in, log);
    (void)in->Seek(0);
}

eNetResult CNetScanner::CacheOpenNetStat(CNetSerializer& s, CNetLogger& log)
{
    eNetResult result = CacheOpenRead(kCacheFileNetStat, s);
    if (result != eNetOk)
        log.traceMID(__LINE__, "Opening netstat file failed code=%s", GetResultTextCode(result));
    return result;
}

eNetResult CNetScanner::CheckNetStat(CNetSerializer& s, bool& bOrdered)
{
    CNetLogger log(__LINE__, __FILE__, "CNetScanner::CheckNetStat");
    return m_oNetStatFile.Check(s, bOrdered, log);
}

eNetResult CNetScanner::MergeNetStat(CNetSerializer* in, const CNetStatSeen& seen, unsigned long long now,
                                     CNetSerializer& out, bool& bOrdered, std::vector<bool>* known)
{
    CNetLogger log(__LINE__, __FILE__, "CNetScanner::MergeNetStat");
    return m_oNetStatFile.Merge(in, seen, now, out, bOrdered, known);
}

eNetResult CNetScanner::StoreNetStat(eNetStatFile file, CNetStatSeen* seen, unsigned long long now,
                                     std::vector<bool>* known, CNetSerializer* in)
{
    CNetLogger log(__LINE__, __FILE__, "CNetScanner::StoreNetStat");
    if (seen != nullptr)
        seen->Fold();
    // Which side failed: the records read again, or the new file.
    bool readFailed = false;
    bool ordered = true;
    eNetResult result;
    if (seen == nullptr)
        result = CacheWriteOverSpare(kCacheFileNetStat,
                                     [this](CNetSerializer& out) { return SerializeNetStat(out); });
    else
        result = CacheWriteOverSpare(
            kCacheFileNetStat,
            [&](CNetSerializer& out)
            {
                if (file != eNetStatFileStream)
                    return MergeNetStat(nullptr, *seen, now, out, ordered, known);
                CNetSerializer opened;
                eNetResult r = in != nullptr ? eNetOk : CacheOpenRead(kCacheFileNetStat, opened);
                if (r == eNetOk)
                    r = MergeNetStat(in != nullptr ? in : &opened, *seen, now, out, ordered, known);
                readFailed = r != eNetOk && r != eNetErrOutputFileWriting;
                return r;
            });
    if (!ordered)
    {
        // Not a file this program wrote: it goes through the map, which
        // sorts its keys and keeps the later pair of a repeated one.
        result = LoadNetStat(true, file);
        if (result != eNetOk)
            return result;
        for (std::size_t i = 0; i != seen->size(); ++i)
        {
            const CNetStatKey key = seen->Key(i);
            auto entry = m_mapNetStat.find(key);
            const bool fresh = entry == m_mapNetStat.end();
            if (known != nullptr)
                (*known)[i] = !fresh;
            if (fresh)
                entry = m_mapNetStat.emplace(key, CNetStatTimestamps()).first;
            seen->Time(i, now, fresh, entry->second);
            keepLaterState(entry->second.m_strProtocolState, seen->State(i));
        }
        return StoreNetStat(file, nullptr, now);
    }
    if (result == eNetOk)
        return eNetOk;
    if (result == eNetSerializeUnableToOpenFile)
        log.traceMID(__LINE__, "Opening netstat file failed code=%s", GetResultTextCode(result));
    else if (readFailed)
        log.traceMID(__LINE__, "Loading netstat records failed code=%s", GetResultTextCode(result));
    else
        log.traceMID(__LINE__, "Storing netstat records failed code=%s", GetResultTextCode(result));
    return result;
}

void CNetScanner::MergeNetStatKey(const CNetStatKey& key, const String& state, unsigned long long now,
                                  CNetLogger* log)
{
    auto entry = m_mapNetStat.find(key);
    if (entry == m_mapNetStat.end())
    {
        if (log != nullptr)
            log->traceMAX(__LINE__, "Don't find in netstat records list");
        entry = m_mapNetStat.emplace(key, CNetStatTimestamps()).first;
        entry->second.m_ullStartTime = now;
    }
    entry->second.m_ullEndTime = now;
    keepLaterState(entry->second.m_strProtocolState, state);
}

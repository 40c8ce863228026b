// The flow of the connection records between netstat.dat and a run.
//
// A file this program wrote holds its keys in strictly ascending order, the
// order of m_mapNetStat. Such a file is not held in memory: an untraced
// snapshot merges the keys of its scan into it while copying it record by
// record into the new file, and a report writes it out record by record.
// A file whose keys are out of order or repeated (not one this program
// wrote) goes through the map, so that it gives what the map gives: the
// keys sorted, the later pair of a repeated key kept. So does every file of
// a snapshot traced at MAX, whose traces tell of each info whether its
// record was known.
#include "NetScanner.h"

#include "control/NetLogger.h"

#include <algorithm>

namespace
{

const unsigned char kFileVersion = 1;

} // namespace

// Of the states one connection shows over the infos of a scan and over its
// snapshots, the record keeps the name that sorts last. That is a maximum,
// which depends on no order of arrival: the scan forms (which hand over the
// infos in different orders) and the merge of sorted keys all give the same
// record.
void keepLaterState(String& state, const String& candidate)
{
    if (candidate.compareTo(state, 0) > 0)
        state = candidate;
}

// Sorted once rather than kept in order info by info: one sort of the
// scan's keys costs less than a tree insert per info.
void CNetStatSeen::Fold()
{
    if (m_bFolded)
        return;
    std::sort(m_vecEntries.begin(), m_vecEntries.end(),
              [](const Entry& a, const Entry& b) { return a.first < b.first; });
    auto kept = m_vecEntries.begin();
    for (auto it = m_vecEntries.begin(); it != m_vecEntries.end(); ++it)
    {
        if (kept != m_vecEntries.begin() && compareKeys(viewOf((kept - 1)->first), viewOf(it->first)) == 0)
            keepLaterState((kept - 1)->second, it->second);
        else
        {
            if (kept != it)
                *kept = std::move(*it);
            ++kept;
        }
    }
    m_vecEntries.erase(kept, m_vecEntries.end());
    m_bFolded = true;
}

namespace
{

// The record of a key that this scan found first: start = end = now.
void writeNewRecord(CNetSerializer& out, const CNetStatKey& key, const String& state, unsigned long long now)
{
    CNetStatTimestamps fresh;
    fresh.m_ullStartTime = now;
    fresh.m_ullEndTime = now;
    keepLaterState(fresh.m_strProtocolState, state);
    out << key << fresh;
}

} // namespace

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
    bOrdered = true;
    try
    {
        CNetStatReader reader(s);
        const unsigned char version = reader.ReadHeader();
        log.traceMAX(__LINE__, "Version=%d", version);
        if (version != 1)
            return eNetSerializeUnknownVersion;
        log.traceMAX(__LINE__, "Size=%d", static_cast<int>(reader.Count()));
        while (reader.Next(false))
            bOrdered = bOrdered && reader.InOrder();
    }
    catch (const CNetSerializerException& e)
    {
        return e.Result();
    }
    return eNetOk;
}

// The count goes in front of the records but is known only after them: a
// placeholder is written first and the count put in its place at the end.
// A stored record that the scan did not see goes to the new file as the
// bytes it was read from, in runs, without being decoded or encoded again.
eNetResult CNetScanner::MergeNetStat(CNetSerializer* in, const CNetStatSeen& seen, unsigned long long now,
                                     CNetSerializer& out, bool& bOrdered)
{
    CNetLogger log(__LINE__, __FILE__, "CNetScanner::MergeNetStat");
    unsigned int count = 0;
    auto next = seen.begin();
    bOrdered = true;
    // The keys of the scan that sort before key (all that are left without one).
    const auto insertBefore = [&](const CNetStatKeyView* key)
    {
        for (; next != seen.end() && (key == nullptr || compareKeys(viewOf(next->first), *key) < 0);
             ++next, ++count)
            writeNewRecord(out, next->first, next->second, now);
    };
    try
    {
        out << kFileVersion << count;
        if (in != nullptr)
        {
            CNetStatReader reader(*in, &out);
            if (reader.ReadHeader() != 1)
                return eNetSerializeUnknownVersion;
            while (reader.Locate())
            {
                if (!reader.InOrder())
                {
                    bOrdered = false;
                    return eNetErrOutputFileReading;
                }
                if (next != seen.end() && compareKeys(viewOf(next->first), reader.View()) <= 0)
                {
                    reader.EndCopy();
                    insertBefore(&reader.View());
                }
                const bool isSeen =
                    next != seen.end() && compareKeys(reader.View(), viewOf(next->first)) == 0;
                if (isSeen || !reader.Copyable())
                {
                    reader.Decode();
                    if (isSeen)
                    {
                        reader.Times().m_ullEndTime = now;
                        keepLaterState(reader.Times().m_strProtocolState, (next++)->second);
                    }
                    out << reader.Key() << reader.Times();
                }
                else
                    reader.Copy();
                ++count;
            }
        }
        insertBefore(nullptr);
        if (!out.Seek(1))
            throw CNetSerializerException(eNetSerializerErrWrite);
        out << count;
    }
    catch (const CNetSerializerException& e)
    {
        return e.Result();
    }
    return eNetOk;
}

eNetResult CNetScanner::StoreNetStat(eNetStatFile file, CNetStatSeen* seen, unsigned long long now)
{
    CNetLogger log(__LINE__, __FILE__, "CNetScanner::StoreNetStat");
    if (seen != nullptr)
        seen->Fold();
    // Which side failed: the records read again, or the new file.
    bool readFailed = false;
    bool ordered = true;
    eNetResult result;
    if (seen == nullptr)
        result = CacheWriteFile(kCacheFileNetStat, &CNetScanner::SerializeNetStat);
    else
        result = CacheWriteFile(kCacheFileNetStat,
                                [&](CNetSerializer& out)
                                {
                                    if (file != eNetStatFileStream)
                                        return MergeNetStat(nullptr, *seen, now, out, ordered);
                                    CNetSerializer in;
                                    eNetResult r = CacheOpenRead(kCacheFileNetStat, in);
                                    if (r == eNetOk)
                                        r = MergeNetStat(&in, *seen, now, out, ordered);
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
        for (const auto& [key, state] : *seen)
            MergeNetStatKey(key, state, now, nullptr);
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

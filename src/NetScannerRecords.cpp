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

#include "control/NetLogger.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>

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

void CNetStatSeen::Note(const CNetStatKeyView& key, const String& state)
{
    Entry entry;
    static_cast<CNetStatKeyNumbers&>(entry) = key;
    for (std::size_t i = 0; i < kNetStatKeyTextCount; ++i)
        entry.texts[i] = Store(key.m_aTexts[i], i);
    while (entry.state < m_vecStates.size() && m_vecStates[entry.state].compareTo(state, 0) != 0)
        ++entry.state;
    if (entry.state == m_vecStates.size())
        m_vecStates.push_back(state);
    m_vecEntries.push_back(entry);
    m_bFolded = false;
}

CNetStatSeen::Text CNetStatSeen::Store(const CNetStatKeyView::Text& text, std::size_t index)
{
    const std::size_t bytes = text.length * sizeof(wchar_t);
    if (!m_vecEntries.empty())
    {
        const Text& before = m_vecEntries.back().texts[index];
        if (before.length == text.length &&
            (bytes == 0 || std::memcmp(&m_vecChars[before.offset], text.chars, bytes) == 0))
            return before;
    }
    Text stored{m_vecChars.size(), text.length};
    m_vecChars.resize(m_vecChars.size() + text.length);
    if (bytes != 0)
        std::memcpy(&m_vecChars[stored.offset], text.chars, bytes);
    return stored;
}

CNetStatKeyView CNetStatSeen::EntryView(const Entry& entry) const
{
    CNetStatKeyView view;
    static_cast<CNetStatKeyNumbers&>(view) = entry;
    for (std::size_t i = 0; i < kNetStatKeyTextCount; ++i)
        view.m_aTexts[i] = {reinterpret_cast<const char*>(m_vecChars.data() + entry.texts[i].offset),
                            entry.texts[i].length};
    return view;
}

std::size_t CNetStatSeen::Find(const CNetStatKeyView& key) const
{
    std::size_t low = 0;
    std::size_t high = m_vecEntries.size();
    while (low < high)
    {
        const std::size_t middle = low + (high - low) / 2;
        if (compareKeys(View(middle), key) < 0)
            low = middle + 1;
        else
            high = middle;
    }
    return low != m_vecEntries.size() && compareKeys(View(low), key) == 0 ? low : m_vecEntries.size();
}

CNetStatKey CNetStatSeen::Key(std::size_t i) const
{
    CNetStatKey key;
    assignKey(key, View(i));
    return key;
}

// Sorted once rather than kept in order info by info: one sort of the
// scan's keys costs less than a tree insert per info.
void CNetStatSeen::Fold()
{
    if (m_bFolded)
        return;
    std::sort(m_vecEntries.begin(), m_vecEntries.end(),
              [this](const Entry& a, const Entry& b) { return compareKeys(EntryView(a), EntryView(b)) < 0; });
    auto kept = m_vecEntries.begin();
    for (auto it = m_vecEntries.begin(); it != m_vecEntries.end(); ++it)
    {
        if (kept != m_vecEntries.begin() && compareKeys(EntryView(*(kept - 1)), EntryView(*it)) == 0)
        {
            // The state rule, on the names' places.
            if (m_vecStates[it->state].compareTo(m_vecStates[(kept - 1)->state], 0) > 0)
                (kept - 1)->state = it->state;
        }
        else
            *kept++ = *it;
    }
    m_vecEntries.erase(kept, m_vecEntries.end());
    m_bFolded = true;
}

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
    return m_oNetStatFile.Check(s, bOrdered, log);
}

eNetResult CNetScanner::MergeNetStat(CNetSerializer* in, const CNetStatSeen& seen, unsigned long long now,
                                     CNetSerializer& out, bool& bOrdered, std::vector<bool>* known)
{
    CNetLogger log(__LINE__, __FILE__, "CNetScanner::MergeNetStat");
    return m_oNetStatFile.Merge(in, seen, now, out, bOrdered, known);
}

eNetResult CNetScanner::StoreNetStat(eNetStatFile file, CNetStatSeen* seen, unsigned long long now,
                                     std::vector<bool>* known)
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
                                        return MergeNetStat(nullptr, *seen, now, out, ordered, known);
                                    CNetSerializer in;
                                    eNetResult r = CacheOpenRead(kCacheFileNetStat, in);
                                    if (r == eNetOk)
                                        r = MergeNetStat(&in, *seen, now, out, ordered, known);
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
            if (known != nullptr)
                (*known)[i] = m_mapNetStat.count(key) != 0;
            MergeNetStatKey(key, seen->State(i), now, nullptr);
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

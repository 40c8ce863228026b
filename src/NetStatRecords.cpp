#include "NetStatRecords.h"

#include <algorithm>
#include <cstring>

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

void CNetStatSeen::Note(const CNetStatKeyView& key, const String& state, const CNetStatSpan* closed)
{
    Entry entry;
    if (closed != nullptr)
    {
        entry.open = false;
        entry.first = closed->m_ullStart;
        entry.last = closed->m_ullEnd;
    }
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

// Whether a sorts before b as compareKeys orders their keys. Its first
// steps are taken on the entries themselves, where they decide: the
// process id; then, when both hold their guid and user at one place (the
// entries of one holder do), the ports and the version, which come next.
bool CNetStatSeen::Before(const Entry& a, const Entry& b) const
{
    if (a.m_ullPid != b.m_ullPid)
        return a.m_ullPid < b.m_ullPid;
    const auto same = [&](eNetStatText slot)
    { return a.texts[slot].offset == b.texts[slot].offset && a.texts[slot].length == b.texts[slot].length; };
    if (same(eNetStatTextGuid) && same(eNetStatTextUser))
    {
        if (a.m_nSrcPort != b.m_nSrcPort)
            return a.m_nSrcPort < b.m_nSrcPort;
        if (a.m_nDstPort != b.m_nDstPort)
            return a.m_nDstPort < b.m_nDstPort;
        if (a.m_nProtocolVersion != b.m_nProtocolVersion)
            return a.m_nProtocolVersion < b.m_nProtocolVersion;
    }
    return compareKeys(EntryView(a), EntryView(b)) < 0;
}

// Sorted once rather than kept in order info by info: one sort of the
// scan's keys costs less than a tree insert per info.
void CNetStatSeen::Fold()
{
    if (m_bFolded)
        return;
    std::sort(m_vecEntries.begin(), m_vecEntries.end(),
              [this](const Entry& a, const Entry& b) { return Before(a, b); });
    auto kept = m_vecEntries.begin();
    for (auto it = m_vecEntries.begin(); it != m_vecEntries.end(); ++it)
    {
        if (kept != m_vecEntries.begin() && compareKeys(EntryView(*(kept - 1)), EntryView(*it)) == 0)
        {
            // The state rule, on the names' places.
            Entry& into = *(kept - 1);
            if (m_vecStates[it->state].compareTo(m_vecStates[into.state], 0) > 0)
                into.state = it->state;
            if (!it->open)
            {
                into.first = into.first == 0 ? it->first : std::min(into.first, it->first);
                into.last = std::max(into.last, it->last);
            }
            into.open = into.open || it->open;
        }
        else
            *kept++ = *it;
    }
    m_vecEntries.erase(kept, m_vecEntries.end());
    m_bFolded = true;
}

void CNetStatSeen::Time(std::size_t i, unsigned long long now, bool fresh, CNetStatTimestamps& times) const
{
    const Entry& entry = m_vecEntries[i];
    if (fresh)
    {
        times.m_ullStartTime = entry.open ? now : entry.first;
        times.m_ullEndTime = entry.open ? now : entry.last;
    }
    else if (entry.open)
        times.m_ullEndTime = now; // as a scan alone has it, whatever the clock did
    else
        times.m_ullEndTime = std::max(times.m_ullEndTime, entry.last);
    if (entry.first != 0 && entry.first < times.m_ullStartTime)
        times.m_ullStartTime = entry.first;
}

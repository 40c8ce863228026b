#include "NetStatRecords.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <tuple>
#include <vector>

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

// One sort copy per entry. The guid and user pairs of a scan are few, and
// an entry mostly holds the pair of the entry before it where it lies: each
// pair where it lies is ranked once, by its texts, so that equal texts have
// one rank wherever they lie.
std::vector<CNetStatSeen::Order> CNetStatSeen::Orders() const
{
    struct Place
    {
        Text guid;
        Text user;
        bool operator<(const Place& o) const
        {
            return std::tie(guid.offset, guid.length, user.offset, user.length) <
                   std::tie(o.guid.offset, o.guid.length, o.user.offset, o.user.length);
        }
        bool operator==(const Place& o) const { return !(*this < o) && !(o < *this); }
    };
    const auto placeOf = [](const Entry& e) {
        return Place{e.texts[eNetStatTextGuid], e.texts[eNetStatTextUser]};
    };
    std::vector<Place> places;
    for (std::size_t i = 0; i < m_vecEntries.size(); ++i)
        if (i == 0 || !(placeOf(m_vecEntries[i]) == placeOf(m_vecEntries[i - 1])))
            places.push_back(placeOf(m_vecEntries[i]));
    std::sort(places.begin(), places.end());
    places.erase(std::unique(places.begin(), places.end()), places.end());
    // The places in the order of their texts; equal texts share a rank.
    const auto textOf = [this](const Text& t) {
        return CNetStatKeyView::Text{reinterpret_cast<const char*>(m_vecChars.data() + t.offset), t.length};
    };
    const auto compare = [&](const Place& a, const Place& b)
    {
        const int guid = compareKeyTexts(textOf(a.guid), textOf(b.guid));
        return guid != 0 ? guid : compareKeyTexts(textOf(a.user), textOf(b.user));
    };
    std::vector<std::uint32_t> byText(places.size());
    std::iota(byText.begin(), byText.end(), 0U);
    std::sort(byText.begin(), byText.end(),
              [&](std::uint32_t a, std::uint32_t b) { return compare(places[a], places[b]) < 0; });
    std::vector<std::uint32_t> rank(places.size());
    for (std::size_t i = 0; i < byText.size(); ++i)
        rank[byText[i]] = i != 0 && compare(places[byText[i - 1]], places[byText[i]]) == 0
                              ? rank[byText[i - 1]]
                              : static_cast<std::uint32_t>(i);

    std::vector<Order> order(m_vecEntries.size());
    std::uint32_t lastRank = 0;
    for (std::size_t i = 0; i < m_vecEntries.size(); ++i)
    {
        const Entry& e = m_vecEntries[i];
        if (i == 0 || !(placeOf(e) == placeOf(m_vecEntries[i - 1])))
            lastRank = rank[static_cast<std::size_t>(
                std::lower_bound(places.begin(), places.end(), placeOf(e)) - places.begin())];
        order[i] = Order{{e.m_ullPid, std::uint64_t{lastRank} << 32 | e.m_nSrcPort,
                          std::uint64_t{e.m_nDstPort} << 32 | e.m_nProtocolVersion},
                         static_cast<std::uint32_t>(i)};
    }
    return order;
}

// Sorted once rather than kept in order info by info: one sort of the
// scan's keys costs less than a tree insert per info.
void CNetStatSeen::Fold()
{
    if (m_bFolded)
        return;
    // The keys are sorted on a small copy of their first steps (process id,
    // guid and user by their rank among those of the scan, ports, version),
    // the whole key deciding only between equal copies; then every entry is
    // moved once to its place, cycle by cycle.
    std::vector<Order> order = Orders();
    std::sort(order.begin(), order.end(),
              [this](const Order& a, const Order& b)
              {
                  if (!a.SameSteps(b))
                      return a.StepsBefore(b);
                  return compareKeys(EntryView(m_vecEntries[a.index]), EntryView(m_vecEntries[b.index])) < 0;
              });
    for (std::size_t start = 0; start < order.size(); ++start)
    {
        if (order[start].index == start)
            continue;
        Entry held = m_vecEntries[start];
        std::size_t at = start;
        while (order[at].index != start)
        {
            const std::size_t from = order[at].index;
            m_vecEntries[at] = m_vecEntries[from];
            order[at].index = static_cast<std::uint32_t>(at);
            at = from;
        }
        m_vecEntries[at] = held;
        order[at].index = static_cast<std::uint32_t>(at);
    }
    auto kept = m_vecEntries.begin();
    const Order* lastKept = nullptr;
    for (auto it = m_vecEntries.begin(); it != m_vecEntries.end(); ++it)
    {
        const Order& step = order[static_cast<std::size_t>(it - m_vecEntries.begin())];
        const bool same = lastKept != nullptr && lastKept->SameSteps(step) &&
                          compareKeys(EntryView(*(kept - 1)), EntryView(*it)) == 0;
        if (!same)
            lastKept = &step;
        if (same)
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

#ifndef BRENQUIL_NETSTATRECORDS_H
#define BRENQUIL_NETSTATRECORDS_H

// The record flow's own types: how netstat.dat's records travel in a run,
// the keys one scan saw, and the state rule of a record seen again.

#include "NetStat.h"
#include "platform/String.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

// How the records of netstat.dat travel in a run.
enum eNetStatFile
{
    eNetStatFileAbsent = 0, // no file: no records
    eNetStatFileStream = 1, // read from the file again, one record at a time
    eNetStatFileLoaded = 2, // read into m_mapNetStat
};

// The keys that one scan saw. They are noted as the scan finds them, in
// any order and as often as infos give them; Fold then sorts them once and
// keeps one entry per key, with the state name that sorts last among the
// infos that gave it. Read by index once folded.
//
// An entry holds no strings of its own: its texts lie in one store, and a
// text equal to the one the entry before holds in the same place is not
// stored again (the keys of one holder share most of theirs). State names
// are few and kept once each.
// When a connection that no scan saw open was open, in seconds of the
// records' clock: from its making (or accepting) to its close.
struct CNetStatSpan
{
    unsigned long long m_ullStart = 0;
    unsigned long long m_ullEnd = 0;
};

class CNetStatSeen
{
public:
    // A key the scan saw open, or, with closed, one of a connection that
    // closed since the last snapshot.
    void Note(const CNetStatKeyView& key, const String& state, const CNetStatSpan* closed = nullptr);
    // Room for that many keys more, so that noting them moves none; made
    // at least twice as large when it grows, as for keys noted one by one,
    // and first for kFirstKeys at once: room not yet written takes no
    // memory, while every move of the keys touches all of it again.
    void Reserve(std::size_t keys)
    {
        const std::size_t wanted = m_vecEntries.size() + keys;
        if (wanted > m_vecEntries.capacity())
            m_vecEntries.reserve(std::max({wanted, 2 * m_vecEntries.capacity(), kFirstKeys}));
    }
    void Fold();
    std::size_t size() const { return m_vecEntries.size(); }
    // The key of entry i where its texts lie; valid until the next Note.
    CNetStatKeyView View(std::size_t i) const { return EntryView(m_vecEntries[i]); }
    // The index of the entry of key once folded; size() when there is none.
    std::size_t Find(const CNetStatKeyView& key) const;
    CNetStatKey Key(std::size_t i) const;
    const String& State(std::size_t i) const { return m_vecStates[m_vecEntries[i].state]; }
    // The times of the record of entry i at now: those of a new record
    // (fresh), or times, the stored record's, brought up to date. Seen open,
    // the record ends now; closed since and not seen open, at the latest of
    // its end and the close. A new record starts now (seen open) or at the
    // connection's making, and no record starts after that making.
    void Time(std::size_t i, unsigned long long now, bool fresh, CNetStatTimestamps& times) const;

private:
    struct Text
    {
        std::size_t offset = 0;
        std::size_t length = 0;
    };
    struct Entry : CNetStatKeyNumbers
    {
        std::size_t state = 0;
        Text texts[kNetStatKeyTextCount];
        bool open = true;             // a scan saw it
        unsigned long long first = 0; // of the closed connections it stands for; 0: none
        unsigned long long last = 0;
    };
    // The first steps of an entry's key, where they are to be compared
    // first, and the entry's place.
    struct Order
    {
        // The steps in three words that compare in their order: the process
        // id; the rank of its guid and user, and its source port; its
        // destination port and its version.
        std::uint64_t steps[3];
        std::uint32_t index;
        bool SameSteps(const Order& o) const
        {
            return steps[0] == o.steps[0] && steps[1] == o.steps[1] && steps[2] == o.steps[2];
        }
        bool StepsBefore(const Order& o) const
        {
            if (steps[0] != o.steps[0])
                return steps[0] < o.steps[0];
            if (steps[1] != o.steps[1])
                return steps[1] < o.steps[1];
            return steps[2] < o.steps[2];
        }
    };
    std::vector<Order> Orders() const;
    Text Store(const CNetStatKeyView::Text& text, std::size_t index);
    CNetStatKeyView EntryView(const Entry& entry) const;

    std::vector<wchar_t> m_vecChars;
    static constexpr std::size_t kFirstKeys = 4096;
    std::vector<Entry> m_vecEntries;
    std::vector<String> m_vecStates;
    bool m_bFolded = true;
};

// The state rule of a record seen again: state becomes candidate when
// candidate sorts after it.
void keepLaterState(String& state, const String& candidate);

#endif

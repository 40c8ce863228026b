#ifndef BRENQUIL_NETSTATEVENTSRING_H
#define BRENQUIL_NETSTATEVENTSRING_H

// The reader of an exploiter's events ring: the kernel's ring buffer read
// over its own mapping, its reader's position moved only once what the
// events became is stored.

#include "linux/events/NetSockEvent.h"
#include "platform/FileDescriptor.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

using CNetSockEvent = brenquil_sock_event;

// Events read from an exploiter's ring and still in it. Their room in the
// ring, and the lost count read with them, are given back by release(),
// once what they became is stored; until then the next reading sees them
// again (a record merged twice from one event is the same record).
class CNetEventsHeld
{
public:
    CNetEventsHeld() = default;
    ~CNetEventsHeld();
    CNetEventsHeld(const CNetEventsHeld&) = delete;
    CNetEventsHeld& operator=(const CNetEventsHeld&) = delete;

    // Appends every event in ring from its reader's position on to events,
    // and sets lost to the count in counters of events that did not fit
    // since the last release; holds them (what was held before is let go,
    // not released). False with why set when they could not be read.
    bool read(int ring, int counters, std::vector<CNetSockEvent>& events, unsigned long long& lost,
              std::string& why);
    // False with why set when the ring or its counters could not be told;
    // the events are then read again by the next reading.
    bool release(std::string& why);
    bool holding() const { return m_pReader != nullptr; }
    // Of the events read, the count of those of processes not confirmed as
    // a signed file's that did not fit their share of the ring, apart.
    unsigned long long lostUnconfirmed() const;
    // The events of a ring that hooks armed anew left, read before these
    // and let go with them: once released, its pins (paths) are removed.
    void holdBefore(std::unique_ptr<CNetEventsHeld> before, std::vector<std::string> pins);

private:
    void unmap();

    void* m_pReader = nullptr; // the page of the reader's position, mapped writable
    std::size_t m_nPage = 0;
    FileDescriptor m_oCounters;
    unsigned long long m_ullEnd = 0;   // the reader's position after the events read
    unsigned long long m_ullTotal = 0; // the lost count as read with them
    unsigned long long m_ullUnconfirmedTotal = 0;
    unsigned long long m_ullUnconfirmedLost = 0;
    std::unique_ptr<CNetEventsHeld> m_pBefore;
    std::vector<std::string> m_listBeforePins;
};

#endif

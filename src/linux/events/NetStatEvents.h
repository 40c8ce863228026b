#ifndef BRENQUIL_NETSTATEVENTS_H
#define BRENQUIL_NETSTATEVENTS_H

// The connection events of one exploiter: kernel hooks on the root of the
// cgroup v2 hierarchy note every TCP and UDP socket of a process whose
// executable's file name is among the socket iterator's signed names, from
// its making (or accepting) to its close, and put one event per closed
// socket into a ring of the exploiter's own. The ring, its counters, the
// sockets' storage and the hooks are pinned beside the iterator's pins;
// each reading sees every event the ring holds and the count of those that
// did not fit since the last release, and holds them there until what
// they became is stored. Sockets made before the hooks were
// armed are not seen. Runs of one exploiter take turns on its cache
// directory's lock, so no two of them arm, drain or disarm at once.

#include "linux/iter/NetStatPins.h"
#include "linux/events/NetSockEvent.h"
#include "platform/FileDescriptor.h"

#include <cstddef>
#include <string>
#include <vector>

class CNetLogger;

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

private:
    void unmap();

    void* m_pReader = nullptr; // the page of the reader's position, mapped writable
    std::size_t m_nPage = 0;
    FileDescriptor m_oCounters;
    unsigned long long m_ullEnd = 0;   // the reader's position after the events read
    unsigned long long m_ullTotal = 0; // the lost count as read with them
};

class CNetEventPins
{
public:
    explicit CNetEventPins(const std::string& exploiter);

    // Arms the iterator's pins when needed, then loads the hooks with a
    // ring of ringBytes (a power of two, a multiple of the page size),
    // pins them and attaches them to the cgroup v2 root. Nothing is done
    // when they are armed, of this build, with the iterator's names in
    // force and a ring of that size; anything else is replaced, and the
    // events it held not drained are counted as lost. False with why set when the kernel or the machine
    // does not allow it.
    bool arm(CNetLogger& log, std::size_t ringBytes, std::string& why);
    // Detaches the hooks and removes their pins; false with errno set when
    // something stayed. Nothing there is no failure.
    bool disarm(CNetLogger& log);
    // Appends every event in the ring to events and sets lost to the count
    // of events that did not fit since the last release; held keeps them
    // in the ring until it is released. False with why set when the pins are
    // not there or cannot be read.
    bool read(CNetLogger& log, std::vector<CNetSockEvent>& events, unsigned long long& lost,
              CNetEventsHeld& held, std::string& why);
    // read, then release at once: the events are taken out of the ring.
    bool drain(CNetLogger& log, std::vector<CNetSockEvent>& events, unsigned long long& lost,
               std::string& why);
    // Whether the hooks are pinned, of this build, on the iterator's names.
    bool armed() const;

    const std::string& dir() const { return m_strDir; }
    // The pins of the events in dir(), the hooks first.
    static const std::vector<std::string>& pinNames();
    // Whether arm takes ringBytes as the size of a ring.
    static bool validRingBytes(std::size_t ringBytes);

private:
    bool load(CNetLogger& log, std::size_t ringBytes, std::string& why);
    bool armedWith(std::size_t ringBytes) const;

    std::string m_strDir;
    CNetIterPins m_oIter;
};

#endif

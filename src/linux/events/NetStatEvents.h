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

#include "linux/events/NetSockEvent.h"
#include "linux/events/NetStatEventsRing.h"
#include "linux/iter/NetStatPins.h"
#include "platform/FileDescriptor.h"

#include <cstddef>
#include <string>
#include <vector>

class CNetLogger;
struct bpf_link;
struct bpf_program;
struct bpf_prog_info;
struct net_stat_events;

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
    // does not allow it. A kernel that refused these programs is
    // remembered with the iterator's pins (until the next boot or build);
    // arming again then tries only when retry says so.
    bool arm(CNetLogger& log, std::size_t ringBytes, std::string& why, bool retry = true);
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
    // Tells at MIN hooks of this program on the cgroup root that no pin of
    // this BPF file system holds, which removing these pins cannot reach.
    static void tellForeignHooks(CNetLogger& log);
    // Whether the hooks are pinned, of this build, on the iterator's names.
    bool armed() const;
    // After a failed arm: whether it failed because the pins could not be
    // looked at (not because they are not there), which must leave them
    // and what waits in them for the next run.
    bool couldNotLook() const { return m_bCouldNotLook; }
    // After a failed arm: whether the kernel refused the programs and the
    // refusal is remembered, so that snapshots do not try again before the
    // next boot or upgrade.
    bool remembered() const { return m_bRemembered; }

    const std::string& dir() const { return m_strDir; }
    // The pins of the events in dir(), the hooks first.
    static const std::vector<std::string>& pinNames();
    static constexpr const char* kStartLink = BRENQUIL_PIN_EVENTS_START;
    static constexpr const char* kStateLink = BRENQUIL_PIN_EVENTS_STATE;
    static constexpr const char* kEndLink = BRENQUIL_PIN_EVENTS_END;
    static constexpr const char* kRing = BRENQUIL_PIN_EVENTS_RING;
    static constexpr const char* kCounters = BRENQUIL_PIN_EVENTS_COUNTERS;
    static constexpr const char* kStorage = BRENQUIL_PIN_EVENTS_STORAGE;
    static constexpr const char* kRingBefore = BRENQUIL_PIN_EVENTS_RING_BEFORE;
    static constexpr const char* kCountersBefore = BRENQUIL_PIN_EVENTS_COUNTERS_BEFORE;
    static constexpr const char* kNames = BRENQUIL_PIN_NAMES;
    // The version of the pinned programs: a stamp of the compiled program
    // itself, so that pins made by another build of it are made again.
    static unsigned long long programVersion();
    // Whether arm takes ringBytes as the size of a ring.
    static bool validRingBytes(std::size_t ringBytes);

private:
    // How the kernel refused the programs, as remembered: what refused
    // (the kernel's offer, the load, the attach) and the errno.
    enum eRefusal : unsigned int
    {
        eRefusedNot = 0,
        eRefusedOffer = 1,
        eRefusedLoad = 2,
        eRefusedAttach = 3,
    };
    struct CRefusal
    {
        eRefusal m_eKind = eRefusedNot;
        int m_nError = 0;
    };
    bool load(CNetLogger& log, std::size_t ringBytes, CRefusal& refusal, std::string& why);
    // The refusal remembered for this build, with its reason; false when none is.
    bool refused(std::string& why) const;
    void remember(CNetLogger& log, const CRefusal& refusal) const;
    bool replace(CNetLogger& log, int counters, std::string& why);
    bool removePins(CNetLogger& log, const std::vector<std::string>& names);
    bool foreignHooks(CNetLogger& log, int cgroup, const bpf_program* ours, std::string& why) const;
    // Of the release hooks on the cgroup root loaded a while ago, the count
    // that no pin of this BPF file system holds: of mine's build, or where
    // mine is null, of this program's name.
    static unsigned int foreignHooks(int cgroup, const bpf_prog_info* mine);
    bool pin(CNetLogger& log, net_stat_events* skeleton, bpf_link* const (&links)[3], std::string& why);
    enum eArmed
    {
        eArmedYes,
        eArmedNo,      // missing, or of another build, size or names
        eArmedUnknown, // the pins could not be looked at: why says
    };
    eArmed armedWith(std::size_t ringBytes, std::string& why) const;
    // The ring and counters of the hooks armed so far kept under the names
    // of those before, for the next reading to drain; false with why set
    // when they could not be.
    bool keepBefore(CNetLogger& log, std::string& why);
    bool readBefore(CNetLogger& log, std::vector<CNetSockEvent>& events, unsigned long long& lost,
                    CNetEventsHeld& held, std::string& why);

    std::string m_strDir;
    CNetIterPins m_oIter;
    bool m_bCouldNotLook = false;
    bool m_bRemembered = false;
};

#endif

#ifndef BRENQUIL_NETSTATEVENTS_H
#define BRENQUIL_NETSTATEVENTS_H

// The connection events of one exploiter: the host's kernel hooks on the
// root of the cgroup v2 hierarchy (NetStatEventsShared.h) note every TCP
// and UDP socket of a process whose executable's file name is among the
// socket iterator's signed names, from its making (or accepting) to its
// close, and put one event per closed socket into a ring of the
// exploiter's own. The ring and its counters are pinned beside the
// iterator's pins; each reading sees every event the ring holds and the
// count of those that did not fit since the last release, and holds them
// there until what they became is stored. Sockets made before the hooks
// were armed are not seen. Runs of one exploiter take turns on its cache
// directory's lock, so no two of them arm, drain or disarm at once; what
// the exploiters share, they change under the host's lock.

#include "linux/events/NetSockEvent.h"
#include "linux/events/NetStatEventsRing.h"
#include "linux/events/NetStatEventsShared.h"
#include "linux/iter/NetStatPins.h"
#include "platform/FileDescriptor.h"

#include <cstddef>
#include <string>
#include <vector>

class CNetLogger;
struct bpf_program;
struct bpf_prog_info;

class CNetEventPins
{
public:
    // The events of the exploiter whose pins are in directory key.
    explicit CNetEventPins(const std::string& key);

    // Arms the iterator's pins when needed, then puts a ring of at most
    // ringBytes (a power of two, a multiple of the page size) and the
    // iterator's names into a slot of the host's hooks of this build, made
    // and attached to the cgroup v2 root where there are none. The ring
    // starts at ringFloor(ringBytes) and is sized after each drain from
    // what the interval needed (resize). Nothing is done when the
    // exploiter is in them with a ring within those sizes and its
    // iterator's names in force; a ring of another size or build is
    // replaced, and what it held is drained by the next reading. False
    // with why set when the kernel or the machine does not allow it. A
    // kernel that refused these programs is remembered with the
    // iterator's pins (until the next boot or build); arming again then
    // tries only when retry says so.
    bool arm(CNetLogger& log, std::size_t ringBytes, std::string& why, bool retry = true);
    // Takes the exploiter out of the host's hooks (removed with the last
    // one they serve) and removes its ring's pins; false with errno set
    // when something stayed. Nothing there is no failure.
    bool disarm(CNetLogger& log);
    // Appends every event in the ring to events and sets lost to the count
    // of events that did not fit since the last release; held keeps them
    // in the ring until it is released. False with why set when the pins are
    // not there or cannot be read.
    bool read(CNetLogger& log, std::vector<CNetSockEvent>& events, unsigned long long& lost,
              CNetEventsHeld& held, std::string& why);
    // After a drain that held told events (those lost counted in): the ring
    // sized for the next interval, to hold four times as many, up to
    // ringBytes; down to ringFloor(ringBytes), by half at a time and only
    // after kQuietDrains drains in a row that took less than a sixteenth
    // of it, so that a burst now and then finds the room it needed last.
    // False with why set when a new ring could not be put in (the old one
    // stays).
    bool resize(CNetLogger& log, std::size_t ringBytes, unsigned long long told, std::string& why);
    // The iterator's stamps of its names and of its signed files' inodes
    // (namesStamps); false when they cannot be read.
    bool namesStamps(unsigned long long (&stamps)[2]) const;
    // Puts the iterator's names and signed files into the hooks where a
    // reading moved them since armedWith (the stamps when the exploiter was
    // found armed: a snapshot reads the events before its scan, which may
    // move them); false with why set when they could not be put in.
    bool syncIfMoved(CNetLogger& log, const unsigned long long (&armedWith)[2], std::string& why);
    // The size of a ring that an interval needed told events for (a
    // power of two): what resize aims at before its bounds.
    static std::size_t ringNeeded(unsigned long long told);
    // The smallest ring for a largest of ringBytes.
    static std::size_t ringFloor(std::size_t ringBytes);
    static constexpr std::size_t kRingFloor = std::size_t{1} << 20;
    static constexpr unsigned long long kQuietDrains = 60;
    // The room an event takes in a ring: the event and the ring's header.
    static constexpr std::size_t kEventRoom = sizeof(brenquil_sock_event) + 8;
    // read, then release at once: the events are taken out of the ring.
    bool drain(CNetLogger& log, std::vector<CNetSockEvent>& events, unsigned long long& lost,
               std::string& why);
    // Frees the slots of the host's hooks whose exploiter is gone, and
    // removes the hooks that serve no one, of every build.
    static void mendHost(CNetLogger& log);
    // Tells at MIN hooks of this program on the cgroup root that no pin of
    // this BPF file system holds, which removing these pins cannot reach.
    static void tellForeignHooks(CNetLogger& log);
    // Whether the exploiter is in the host's hooks of this build, with
    // its iterator's names.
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
    // The directory of the host's hooks of this build.
    static std::string sharedDir() { return CNetSharedHooks().dir(); }
    // The pins of the events in dir(), with those earlier builds left.
    static const std::vector<std::string>& pinNames();
    static constexpr const char* kSharedStart = BRENQUIL_PIN_SHARED_START;
    static constexpr const char* kSharedEnd = BRENQUIL_PIN_SHARED_END;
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
    // Into the hooks with a ring of smallest to largest bytes.
    bool load(CNetLogger& log, std::size_t smallest, std::size_t largest, CRefusal& refusal,
              std::string& why);
    bool makeShared(CNetLogger& log, CNetSharedHooks& hooks, int cgroup, const std::string& cgroupRoot,
                    CRefusal& refusal, std::string& why);
    // The exploiter's ring and counters for the hooks, and an old ring
    // whose events are to be counted as lost once the new one is in.
    struct CRing
    {
        FileDescriptor m_oRing;
        FileDescriptor m_oCounters;
        FileDescriptor m_oLeft;
        FileDescriptor m_oLeftCounters;
    };
    static bool newRing(std::size_t ringBytes, FileDescriptor& ring, FileDescriptor& counters,
                        std::string& why);
    bool ringFor(CNetLogger& log, std::size_t smallest, std::size_t largest, CRing& out, std::string& why);
    bool countLeft(CNetLogger& log, CRing& ring, std::string& why);
    bool syncMember(CNetSharedHooks& hooks, unsigned int slot, std::string& why);
    // syncMember under the host's lock.
    bool resync(unsigned int slot, std::string& why);
    // The iterator's control words armedWith reads: the slot, the names
    // and the inodes in force.
    static constexpr unsigned int kArmedWords[3] = {BRENQUIL_CONTROL_EVENTS_SLOT,
                                                    BRENQUIL_CONTROL_NAMES_STAMP, BRENQUIL_CONTROL_INODES};
    // The refusal remembered for this build, with its reason; false when none is.
    bool refused(std::string& why) const;
    void remember(CNetLogger& log, const CRefusal& refusal) const;
    bool removePins(CNetLogger& log, const std::vector<std::string>& names);
    // The pins that builds which armed hooks of an exploiter's own left.
    static const std::vector<std::string>& legacyPinNames();
    bool foreignHooks(CNetLogger& log, int cgroup, const bpf_program* ours, std::string& why) const;
    // Of the release hooks on the cgroup root loaded a while ago, the count
    // that no pin of this BPF file system holds: of mine's build, or where
    // mine is null, of this program's name.
    static unsigned int foreignHooks(int cgroup, const bpf_prog_info* mine);
    enum eArmed
    {
        eArmedYes,
        eArmedStale,   // in the hooks, its names or signed files not yet as its iterator's
        eArmedNo,      // missing, or of another build or size
        eArmedUnknown, // the pins could not be looked at: why says
    };
    eArmed armedWith(std::size_t smallest, std::size_t largest, unsigned int& slot, std::string& why) const;
    bool readBefore(CNetLogger& log, std::vector<CNetSockEvent>& events, unsigned long long& lost,
                    CNetEventsHeld& held, std::string& why);

    std::string m_strKey;
    std::string m_strDir;
    CNetIterPins m_oIter;
    bool m_bCouldNotLook = false;
    bool m_bRemembered = false;
};

#endif

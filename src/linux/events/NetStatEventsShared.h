#ifndef BRENQUIL_NETSTATEVENTSSHARED_H
#define BRENQUIL_NETSTATEVENTSSHARED_H

// The host's connection-event hooks: one set per build of their program,
// pinned in a directory of its own under the pins' base, serving every
// exploiter (of any installation) that has events on, each in a slot of
// its own. A member's slot holds its ring and counters, which are pinned
// in its own directory, and its bits in the set's names and signed files,
// which user space keeps from the member's iterator. Everything here is
// done with the host lock held exclusively (NetHostShared.h), so a kill at
// any step leaves what the next run of any exploiter mends: a slot whose
// member's directory no longer pins the ring it names is freed, and a set
// with no member left is removed, hooks first.

#include "linux/bpf/NetKernelShared.h"
#include "platform/FileDescriptor.h"

#include <cstdint>
#include <string>

class CNetLogger;

// Who holds a slot, as the set's members map keeps it: a layout that every
// build reads alike, so that one build can mend another's set.
struct CNetEventMember
{
    char m_szKey[256];     // the member's directory under the base; empty: a free slot
    std::uint32_t m_nRing; // the id of its ring
    std::uint32_t m_nReserved;
    unsigned long long m_ullNamesStamp;  // its iterator's names set, as last put in (free: when freed)
    unsigned long long m_ullInodesStamp; // its iterator's inodes set, as last put in
};

class CNetSharedHooks
{
public:
    // The set of this build's program.
    CNetSharedHooks();
    const std::string& dir() const { return m_strDir; }

    // Frees the slots of members that are gone in every set, and removes
    // the sets that serve none, this build's too unless keepOwn.
    static void mend(CNetLogger& log, bool keepOwn);
    // Whether a slot of this build's set, looked at without the lock, holds
    // a member that is gone (which mend would free).
    bool anyGone() const;
    // Frees the slots of the member whose directory is key, in every set,
    // or in every set but the one at except.
    static void leave(CNetLogger& log, const std::string& key) { leaveOthers(log, key, std::string()); }
    static void leaveOthers(CNetLogger& log, const std::string& key, const std::string& except);

    // Opens this build's set, complete, or tells that there is none
    // (false, why not set). Looked at without the lock: a set is complete
    // once its release hook is pinned.
    bool open(std::string& why);
    // The slot of member key in the set opened, with what it keeps; false
    // when it holds none.
    bool memberOf(const std::string& key, unsigned int hint, unsigned int& slot,
                  CNetEventMember& member) const;

    // Whether the slot holds the ring of id ring, and counters: false
    // where it could not be looked at too.
    bool holds(unsigned int slot, unsigned int ring) const;
    // The maps of a set being made, handed to its pins.
    struct CMaps
    {
        int m_nNames;
        int m_nInodes;
        int m_nControl;
        int m_nRings;
        int m_nCounters;
    };
    // Pins the maps of a set just loaded, and a members map of its own;
    // then open() opens it. The hooks' links are pinned after, by their
    // loader.
    bool pinMaps(const CMaps& maps, std::string& why);

    // Puts ring and counters into the slot of member key (its slot kept
    // where it has one, else the first free one): false with why set when
    // every slot is taken or the set could not be changed.
    bool join(const std::string& key, int ring, int counters, unsigned int& slot, std::string& why);
    // Puts the member's names and signed files (the maps of its iterator,
    // and whether its inodes are in force) into the set's, as of stamps.
    bool sync(unsigned int slot, int names, int inodes, bool inodesInForce, unsigned long long namesStamp,
              unsigned long long inodesStamp, std::string& why);

    // The maps of one set as pinned in dir, each invalid where it is not.
    struct CSetMaps
    {
        FileDescriptor m_oMembers;
        FileDescriptor m_oNames;
        FileDescriptor m_oInodes;
        FileDescriptor m_oControl;
        FileDescriptor m_oRings;
        FileDescriptor m_oCounters;
        int m_nError = 0; // the errno of the first that could not be opened
        CSetMaps() = default;
        explicit CSetMaps(const std::string& dir);
        bool complete() const;
    };

private:
    std::string m_strDir;
    CSetMaps m_oMaps;
};

#endif

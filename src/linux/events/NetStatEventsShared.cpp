#include "linux/events/NetStatEventsShared.h"

#include "control/NetLogger.h"
#include "linux/bpf/NetHostShared.h"
#include "linux/bpf/NetStatBpf.h"
#include "linux/events/NetSockEvent.h"
#include "linux/events/NetStatEvents.h"

#include <array>
#include <bpf/bpf.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <set>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>
#include <vector>

namespace
{

std::string setPath(const std::string& name)
{
    return std::string(BRENQUIL_PIN_BASE) + "/" + name;
}

// The names of every set's directory under the base.
std::vector<std::string> setNames()
{
    std::vector<std::string> names;
    DIR* dir = ::opendir(BRENQUIL_PIN_BASE);
    if (dir == nullptr)
        return names;
    const std::size_t prefix = std::strlen(BRENQUIL_PIN_HOST_EVENTS);
    while (const dirent* entry = ::readdir(dir))
        if (std::strncmp(entry->d_name, BRENQUIL_PIN_HOST_EVENTS, prefix) == 0)
            names.emplace_back(entry->d_name);
    ::closedir(dir);
    return names;
}

using CSetMaps = CNetSharedHooks::CSetMaps;

// The key and value sizes of a map; false when the kernel does not say.
bool mapSizes(int map, unsigned int& keySize, unsigned int& valueSize)
{
    bpf_map_info info;
    std::memset(&info, 0, sizeof info);
    __u32 length = sizeof info;
    if (bpf_obj_get_info_by_fd(map, &info, &length) != 0)
        return false;
    keySize = info.key_size;
    valueSize = info.value_size;
    return true;
}

// Takes bit out of every entry of a map of members' bits (a key of any
// size, a 64-bit value), removing an entry that keeps none.
bool clearBit(int map, unsigned long long bit)
{
    unsigned int keySize = 0;
    unsigned int valueSize = 0;
    if (map < 0 || !mapSizes(map, keySize, valueSize) || valueSize != sizeof(unsigned long long))
        return false;
    std::vector<unsigned char> key(keySize);
    std::vector<unsigned char> next(keySize);
    bool first = true;
    bool cleared = true;
    while (bpf_map_get_next_key(map, first ? nullptr : key.data(), next.data()) == 0)
    {
        first = false;
        key = next;
        unsigned long long members = 0;
        if (bpf_map_lookup_elem(map, key.data(), &members) != 0)
        {
            cleared = cleared && errno == ENOENT;
            continue;
        }
        if ((members & bit) == 0)
            continue;
        members &= ~bit;
        // A removed key is where the walk stands: the next one is asked
        // from the start again, which finds no bit of this member before.
        if (members == 0)
        {
            cleared = bpf_map_delete_elem(map, key.data()) == 0 && cleared;
            first = true;
        }
        else
            cleared = bpf_map_update_elem(map, key.data(), &members, BPF_EXIST) == 0 && cleared;
    }
    return cleared && errno == ENOENT;
}

// Frees slot of a set: its ring and counters out, its bits cleared, then
// the slot itself, so that a kill between leaves a slot that mend frees.
void freeSlot(const CSetMaps& maps, unsigned int slot)
{
    const unsigned long long bit = 1ULL << slot;
    (void)bpf_map_delete_elem(maps.m_oRings.get(), &slot);
    (void)bpf_map_delete_elem(maps.m_oCounters.get(), &slot);
    (void)clearBit(maps.m_oNames.get(), bit);
    (void)clearBit(maps.m_oInodes.get(), bit);
    unsigned long long inForce = 0;
    if (mapWord(maps.m_oControl.get(), BRENQUIL_SHARED_IN_FORCE, inForce) && (inForce & bit) != 0)
        (void)setMapWord(maps.m_oControl.get(), BRENQUIL_SHARED_IN_FORCE, inForce & ~bit);
    // A free slot keeps when it was freed: the one free the longest is
    // taken first, so that sockets noted for its member before seldom
    // outlive it into another's.
    CNetEventMember none{};
    struct timespec now;
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    none.m_ullNamesStamp = static_cast<unsigned long long>(now.tv_sec) * 1000000000ULL +
                           static_cast<unsigned long long>(now.tv_nsec);
    (void)bpf_map_update_elem(maps.m_oMembers.get(), &slot, &none, BPF_ANY);
}

bool readMember(int members, unsigned int slot, CNetEventMember& member)
{
    if (bpf_map_lookup_elem(members, &slot, &member) != 0)
        return false;
    member.m_szKey[sizeof member.m_szKey - 1] = '\0';
    return true;
}

// Every slot of a members map, read in one call where the kernel can (a
// slot's read failed: ok false for it).
struct CSlots
{
    CNetEventMember m_aMember[BRENQUIL_EVENTS_MEMBERS];
    bool m_aOk[BRENQUIL_EVENTS_MEMBERS];
};

void readMembers(int members, CSlots& slots)
{
    __u32 keys[BRENQUIL_EVENTS_MEMBERS];
    __u32 count = BRENQUIL_EVENTS_MEMBERS;
    __u32 next = 0;
    std::memset(&slots, 0, sizeof slots);
    const int read = bpf_map_lookup_batch(members, nullptr, &next, keys, slots.m_aMember, &count, nullptr);
    if ((read == 0 || errno == ENOENT) && count == BRENQUIL_EVENTS_MEMBERS)
    {
        for (unsigned int i = 0; i < BRENQUIL_EVENTS_MEMBERS; ++i)
        {
            CNetEventMember& member = slots.m_aMember[i];
            member.m_szKey[sizeof member.m_szKey - 1] = '\0';
            slots.m_aOk[i] = keys[i] == i;
        }
        return;
    }
    for (unsigned int slot = 0; slot < BRENQUIL_EVENTS_MEMBERS; ++slot)
        slots.m_aOk[slot] = readMember(members, slot, slots.m_aMember[slot]);
}

// Whether the member is still there: its directory pins the ring that its
// slot names (as its ring, or as the one before while it arms anew). A key
// that is no directory's name under the base is none.
bool memberAlive(const CNetEventMember& member)
{
    const std::string key = member.m_szKey;
    if (key.empty() || key[0] == '.' || key[0] == '@' || key.find('/') != std::string::npos)
        return false;
    // One that could not be looked at is taken as there: only a ring that
    // is not there, or another one, frees a slot.
    for (const char* name : {CNetEventPins::kRing, CNetEventPins::kRingBefore})
    {
        FileDescriptor ring(bpf_obj_get((std::string(BRENQUIL_PIN_BASE) + "/" + key + "/" + name).c_str()));
        if (!ring.valid() && errno != ENOENT && errno != ENOTDIR)
            return true;
        const unsigned int id = ring.valid() ? mapId(ring.get()) : 0;
        if (ring.valid() && (id == 0 || id == member.m_nRing))
            return true;
    }
    return false;
}

// Walks the slots of the set in dir, freeing those free marks; the count
// of members left.
template <typename Free> unsigned int walkSlots(const CSetMaps& maps, Free free)
{
    unsigned int left = 0;
    CSlots slots;
    readMembers(maps.m_oMembers.get(), slots);
    for (unsigned int slot = 0; slot < BRENQUIL_EVENTS_MEMBERS; ++slot)
    {
        const CNetEventMember& member = slots.m_aMember[slot];
        // A slot that cannot be read may hold a member: it counts as one.
        if (!slots.m_aOk[slot])
        {
            ++left;
            continue;
        }
        if (member.m_szKey[0] == '\0')
            continue;
        if (free(member))
            freeSlot(maps, slot);
        else
            ++left;
    }
    return left;
}

} // namespace

CNetSharedHooks::CSetMaps::CSetMaps(const std::string& dir)
{
    const struct
    {
        FileDescriptor& map;
        const char* name;
    } pins[] = {
        {m_oMembers, BRENQUIL_PIN_SHARED_MEMBERS}, {m_oNames, BRENQUIL_PIN_SHARED_NAMES},
        {m_oInodes, BRENQUIL_PIN_SHARED_INODES},   {m_oControl, BRENQUIL_PIN_SHARED_CONTROL},
        {m_oRings, BRENQUIL_PIN_SHARED_RINGS},     {m_oCounters, BRENQUIL_PIN_SHARED_COUNTERS},
    };
    for (const auto& pin : pins)
    {
        pin.map.reset(bpf_obj_get((dir + "/" + pin.name).c_str()));
        if (!pin.map.valid() && m_nError == 0)
            m_nError = errno;
    }
}

bool CNetSharedHooks::CSetMaps::complete() const
{
    return m_oMembers.valid() && m_oNames.valid() && m_oInodes.valid() && m_oControl.valid() &&
           m_oRings.valid() && m_oCounters.valid();
}

CNetSharedHooks::CNetSharedHooks()
{
    char stamp[17];
    (void)std::snprintf(stamp, sizeof stamp, "%016llx", CNetEventPins::programVersion());
    m_strDir = setPath(std::string(BRENQUIL_PIN_HOST_EVENTS) + stamp);
}

void CNetSharedHooks::mend(CNetLogger& log, bool keepOwn)
{
    const std::string own = CNetSharedHooks().dir();
    for (const std::string& name : setNames())
    {
        const std::string dir = setPath(name);
        // Not a directory of pins (a link in its place): left alone.
        std::string unsafe;
        if (!safePinTree(BRENQUIL_PIN_BASE, dir, unsafe))
        {
            log.traceMIN(__LINE__, "The connection-event hooks there are left as they are: %s",
                         unsafe.c_str());
            continue;
        }
        // A set is complete once every pin is there, its release hook last;
        // one a run was killed making is removed, and one that cannot be
        // looked at is left as it is.
        bool missing = false;
        bool unknown = false;
        for (const char* pin :
             {BRENQUIL_PIN_SHARED_MEMBERS, BRENQUIL_PIN_SHARED_NAMES, BRENQUIL_PIN_SHARED_INODES,
              BRENQUIL_PIN_SHARED_CONTROL, BRENQUIL_PIN_SHARED_RINGS, BRENQUIL_PIN_SHARED_COUNTERS,
              BRENQUIL_PIN_SHARED_END})
            if (!missing && !unknown && ::access((dir + "/" + pin).c_str(), F_OK) != 0)
                (errno == ENOENT ? missing : unknown) = true;
        if (unknown)
            continue;
        if (!missing)
        {
            const CSetMaps maps(dir);
            if (!maps.complete())
                continue;
            const unsigned int left =
                walkSlots(maps, [](const CNetEventMember& member) { return !memberAlive(member); });
            if (left != 0 || (keepOwn && dir == own))
                continue;
        }
        log.traceMID(__LINE__, "The connection-event hooks under %s serve no exploiter: removed",
                     dir.c_str());
        (void)removePinDirectory(log, dir);
    }
}

bool CNetSharedHooks::anyGone() const
{
    FileDescriptor members(bpf_obj_get((m_strDir + "/" + BRENQUIL_PIN_SHARED_MEMBERS).c_str()));
    if (!members.valid())
        return false;
    CSlots slots;
    readMembers(members.get(), slots);
    for (unsigned int slot = 0; slot < BRENQUIL_EVENTS_MEMBERS; ++slot)
        if (slots.m_aOk[slot] && slots.m_aMember[slot].m_szKey[0] != '\0' &&
            !memberAlive(slots.m_aMember[slot]))
            return true;
    return false;
}

void CNetSharedHooks::leaveOthers(CNetLogger& log, const std::string& key, const std::string& except)
{
    for (const std::string& name : setNames())
    {
        if (setPath(name) == except)
            continue;
        const CSetMaps maps(setPath(name));
        if (!maps.m_oMembers.valid())
            continue;
        const unsigned int left =
            walkSlots(maps, [&key](const CNetEventMember& member) { return key == member.m_szKey; });
        log.traceMAX(__LINE__,
                     "Exploiter directory %s is out of the connection-event hooks under %s (%u left)",
                     key.c_str(), setPath(name).c_str(), left);
    }
}

bool CNetSharedHooks::open(std::string& why)
{
    // A BPF call follows a link: the set's directory must be one, not a
    // link to another (the loader checks its pins in full).
    struct stat st;
    if (::lstat(m_strDir.c_str(), &st) != 0)
    {
        if (errno != ENOENT)
            why = errnoText("unable to look at " + m_strDir, errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode))
    {
        why = m_strDir + " is no directory of pins: the hooks there are not used";
        return false;
    }
    CSetMaps maps(m_strDir);
    if (!maps.complete())
    {
        // Not there is no set; any other failure is no answer.
        if (maps.m_nError != ENOENT)
            why = errnoText("unable to open the connection-event hooks under " + m_strDir, maps.m_nError);
        return false;
    }
    if (::access((m_strDir + "/" + BRENQUIL_PIN_SHARED_END).c_str(), F_OK) != 0)
    {
        if (errno != ENOENT)
            why = errnoText("unable to look at the connection-event hooks under " + m_strDir, errno);
        return false;
    }
    m_oMaps = std::move(maps);
    return true;
}

bool CNetSharedHooks::memberOf(const std::string& key, unsigned int hint, unsigned int& slot,
                               CNetEventMember& member) const
{
    if (hint < BRENQUIL_EVENTS_MEMBERS && readMember(m_oMaps.m_oMembers.get(), hint, member) &&
        key == member.m_szKey)
    {
        slot = hint;
        return true;
    }
    CSlots slots;
    readMembers(m_oMaps.m_oMembers.get(), slots);
    for (slot = 0; slot < BRENQUIL_EVENTS_MEMBERS; ++slot)
        if (slots.m_aOk[slot] && key == slots.m_aMember[slot].m_szKey)
        {
            member = slots.m_aMember[slot];
            return true;
        }
    return false;
}

bool CNetSharedHooks::holds(unsigned int slot, unsigned int ring) const
{
    __u32 id = 0;
    return bpf_map_lookup_elem(m_oMaps.m_oRings.get(), &slot, &id) == 0 && id == ring &&
           bpf_map_lookup_elem(m_oMaps.m_oCounters.get(), &slot, &id) == 0;
}

bool CNetSharedHooks::pinMaps(const CMaps& maps, std::string& why)
{
    if (!makePinDirectory(m_strDir, why))
        return false;
    FileDescriptor members(bpf_map_create(BPF_MAP_TYPE_ARRAY, "brenquil_member", sizeof(__u32),
                                          sizeof(CNetEventMember), BRENQUIL_EVENTS_MEMBERS, nullptr));
    if (!members.valid())
    {
        why = errnoText("unable to make the connection-event hooks' members", errno);
        return false;
    }
    const struct
    {
        const char* name;
        int fd;
    } pins[] = {
        {BRENQUIL_PIN_SHARED_MEMBERS, members.get()}, {BRENQUIL_PIN_SHARED_NAMES, maps.m_nNames},
        {BRENQUIL_PIN_SHARED_INODES, maps.m_nInodes}, {BRENQUIL_PIN_SHARED_CONTROL, maps.m_nControl},
        {BRENQUIL_PIN_SHARED_RINGS, maps.m_nRings},   {BRENQUIL_PIN_SHARED_COUNTERS, maps.m_nCounters},
    };
    for (const auto& pin : pins)
    {
        const std::string path = m_strDir + "/" + pin.name;
        if (!unlinkPin(path) || bpf_obj_pin(pin.fd, path.c_str()) != 0)
        {
            why = errnoText("unable to pin " + path, errno);
            return false;
        }
    }
    return true;
}

bool CNetSharedHooks::join(const std::string& key, int ring, int counters, unsigned int& slot,
                           std::string& why)
{
    if (key.size() >= sizeof(CNetEventMember::m_szKey))
    {
        why = "the exploiter's directory name is too long for the connection-event hooks: " + key;
        return false;
    }
    CNetEventMember member{};
    if (!memberOf(key, BRENQUIL_EVENTS_MEMBERS, slot, member))
    {
        // The slot free the longest (never used: freed at 0).
        unsigned int oldest = BRENQUIL_EVENTS_MEMBERS;
        unsigned long long freedAt = ~0ULL;
        CSlots slots;
        readMembers(m_oMaps.m_oMembers.get(), slots);
        for (unsigned int free = 0; free < BRENQUIL_EVENTS_MEMBERS; ++free)
            if (slots.m_aOk[free] && slots.m_aMember[free].m_szKey[0] == '\0' &&
                slots.m_aMember[free].m_ullNamesStamp < freedAt)
            {
                oldest = free;
                freedAt = slots.m_aMember[free].m_ullNamesStamp;
            }
        slot = oldest;
        if (slot == BRENQUIL_EVENTS_MEMBERS)
        {
            why = "the host's connection-event hooks serve " + std::to_string(BRENQUIL_EVENTS_MEMBERS) +
                  " exploiters already";
            return false;
        }
        member = CNetEventMember{};
    }
    std::memcpy(member.m_szKey, key.c_str(), key.size() + 1);
    member.m_nRing = mapId(ring);
    // Stamps that no set is made of: the next sync puts the names in.
    member.m_ullNamesStamp = 0;
    member.m_ullInodesStamp = ~0ULL;
    // The member first: a run killed before its ring is in leaves a slot
    // whose member pins no such ring, which the next mend frees.
    if (member.m_nRing == 0 || bpf_map_update_elem(m_oMaps.m_oMembers.get(), &slot, &member, BPF_ANY) != 0 ||
        bpf_map_update_elem(m_oMaps.m_oRings.get(), &slot, &ring, BPF_ANY) != 0 ||
        bpf_map_update_elem(m_oMaps.m_oCounters.get(), &slot, &counters, BPF_ANY) != 0)
    {
        why = errnoText("unable to put the exploiter's ring into the connection-event hooks", errno);
        return false;
    }
    return true;
}

bool CNetSharedHooks::sync(unsigned int slot, int names, int inodes, bool inodesInForce,
                           unsigned long long namesStamp, unsigned long long inodesStamp, std::string& why)
{
    const unsigned long long bit = 1ULL << slot;
    // The member's sets as its iterator holds them, and each put in.
    const auto put = [bit](int theirs, int ours, auto& keys)
    {
        using Key = typename std::decay_t<decltype(keys)>::value_type;
        Key key{};
        Key next{};
        bool first = true;
        while (bpf_map_get_next_key(theirs, first ? nullptr : &key, &next) == 0)
        {
            first = false;
            key = next;
            keys.insert(key);
            unsigned long long members = 0;
            if (bpf_map_lookup_elem(ours, &key, &members) != 0 && errno != ENOENT)
                return false;
            if ((members & bit) != 0)
                continue;
            members |= bit;
            if (bpf_map_update_elem(ours, &key, &members, BPF_ANY) != 0)
                return false;
        }
        // A walk ends where no key is left; any other failure is no end.
        if (errno != ENOENT)
            return false;
        // And those it holds no more taken out.
        first = true;
        while (bpf_map_get_next_key(ours, first ? nullptr : &key, &next) == 0)
        {
            first = false;
            key = next;
            unsigned long long members = 0;
            if (keys.count(key) != 0)
                continue;
            if (bpf_map_lookup_elem(ours, &key, &members) != 0)
            {
                if (errno != ENOENT)
                    return false;
                continue;
            }
            if ((members & bit) == 0)
                continue;
            members &= ~bit;
            const bool done = members == 0 ? bpf_map_delete_elem(ours, &key) == 0
                                           : bpf_map_update_elem(ours, &key, &members, BPF_EXIST) == 0;
            if (!done)
                return false;
            first = members == 0;
        }
        return errno == ENOENT;
    };
    std::set<std::array<char, BRENQUIL_EXE_NAME_BYTES>> nameKeys;
    std::set<unsigned long long> inodeKeys;
    unsigned long long inForce = 0;
    CNetEventMember member{};
    const bool put_in = put(names, m_oMaps.m_oNames.get(), nameKeys) &&
                        put(inodes, m_oMaps.m_oInodes.get(), inodeKeys) &&
                        mapWord(m_oMaps.m_oControl.get(), BRENQUIL_SHARED_IN_FORCE, inForce) &&
                        setMapWord(m_oMaps.m_oControl.get(), BRENQUIL_SHARED_IN_FORCE,
                                   inodesInForce ? inForce | bit : inForce & ~bit) &&
                        readMember(m_oMaps.m_oMembers.get(), slot, member);
    if (put_in)
    {
        member.m_ullNamesStamp = namesStamp;
        member.m_ullInodesStamp = inodesStamp;
    }
    if (!put_in || bpf_map_update_elem(m_oMaps.m_oMembers.get(), &slot, &member, BPF_EXIST) != 0)
    {
        why = errnoText("unable to put the signed files into the connection-event hooks", errno);
        return false;
    }
    return true;
}

#include "linux/events/NetStatEvents.h"

#include "control/NetLogger.h"
#include "linux/bpf/NetHostShared.h"
#include "linux/bpf/NetKernelOffer.h"
#include "linux/bpf/NetStatBpf.h"
#include "linux/proc/NetStatHost.h"

// Written into the build tree from the compiled kernel program.
#include "NetStatEvents.skel.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

// The loading of the connection events: the host's hooks made where this
// build has none (loaded, attached, pinned), and an exploiter's ring and
// counters made and put into its slot there.

namespace
{

// Why the kernel refused to load or attach, as the operator reads it.
std::string refusal(const char* what, int error)
{
    if (error == EPERM || error == EACCES)
        return errnoText(std::string(what) + " (root is needed: CAP_BPF, CAP_PERFMON, CAP_NET_ADMIN)", error);
    return errnoText(what, error);
}

// The programs loaded, and their hooks while they are not pinned.
struct CEventsLoaded
{
    net_stat_events* m_pSkeleton = nullptr;
    bpf_link* m_aLinks[3] = {nullptr, nullptr, nullptr};
    CEventsLoaded() = default;
    CEventsLoaded(const CEventsLoaded&) = delete;
    CEventsLoaded& operator=(const CEventsLoaded&) = delete;
    ~CEventsLoaded()
    {
        for (bpf_link* link : m_aLinks)
            bpf_link__destroy(link);
        net_stat_events__destroy(m_pSkeleton);
    }
};

// Loads the programs on the host's signed listeners, their control words
// set up; refused set to the errno where the kernel refused them.
bool loadPrograms(CNetLogger& log, const CBpfLoaderLog& loaderLog, int listeners, CEventsLoaded& loaded,
                  int& refused, std::string& why)
{
    loaded.m_pSkeleton = net_stat_events__open();
    if (loaded.m_pSkeleton == nullptr)
    {
        why = errnoText("unable to open the connection events program", errno);
        return false;
    }
    net_stat_events* skeleton = loaded.m_pSkeleton;
    if (bpf_map__reuse_fd(skeleton->maps.held_listeners, listeners) != 0)
    {
        why = errnoText("unable to prepare the connection events program", errno);
        return false;
    }
    if (net_stat_events__load(skeleton) != 0)
    {
        refused = errno;
        why = refusal("the kernel refused the connection events program", refused);
        if (!loaderLog.text().empty())
            log.traceMAX(__LINE__, "The loader said: %s", loaderLog.text().c_str());
        return false;
    }
    if (!setMapWord(bpf_map__fd(skeleton->maps.member_control), BRENQUIL_SHARED_VERSION,
                    CNetEventPins::programVersion()))
    {
        why = errnoText("unable to set up the connection events' control words", errno);
        return false;
    }
    return true;
}

// Listeners noted while no hooks watched them may have closed since, their
// ports taken by other programs: the next readings note those that are
// there.
bool clearListeners(int listeners, std::string& why)
{
    brenquil_listener_key listener{};
    while (bpf_map_get_next_key(listeners, nullptr, &listener) == 0)
        if (bpf_map_delete_elem(listeners, &listener) != 0)
            break;
    if (errno == ENOENT)
        return true;
    why = errnoText("unable to clear the host's signed listeners", errno);
    return false;
}

// The hooks attached to the cgroup v2 root (cgroup, at cgroupRoot) and the
// tracepoint, beside whatever else is attached there: links never replace.
bool attachHooks(CNetLogger& log, CEventsLoaded& loaded, int cgroup, const std::string& cgroupRoot,
                 int& refused, std::string& why)
{
    net_stat_events* skeleton = loaded.m_pSkeleton;
    loaded.m_aLinks[0] = bpf_program__attach_cgroup(skeleton->progs.note_start, cgroup);
    if (loaded.m_aLinks[0] != nullptr)
        loaded.m_aLinks[1] = bpf_program__attach_trace(skeleton->progs.note_state);
    if (loaded.m_aLinks[1] != nullptr)
        loaded.m_aLinks[2] = bpf_program__attach_cgroup(skeleton->progs.note_end, cgroup);
    if (loaded.m_aLinks[2] != nullptr)
        return true;
    refused = errno;
    why = refusal(("unable to attach the connection events' hooks to " + cgroupRoot).c_str(), refused);
    log.traceMAX(__LINE__, "Attaching the connection events failed: %s", why.c_str());
    return false;
}

// The programs that run at the release of every socket on the cgroup
// root, by id (at most 1024: more is no host of ours).
std::vector<__u32> releaseHooks(int cgroup)
{
    std::vector<__u32> ids(1024);
    __u32 count = static_cast<__u32>(ids.size());
    __u32 flags = 0;
    if (bpf_prog_query(cgroup, BPF_CGROUP_INET_SOCK_RELEASE, 0, &flags, ids.data(), &count) != 0)
        return {};
    ids.resize(count < ids.size() ? count : ids.size());
    return ids;
}

bool programInfo(int fd, bpf_prog_info& info)
{
    std::memset(&info, 0, sizeof info);
    __u32 length = sizeof info;
    return bpf_obj_get_info_by_fd(fd, &info, &length) == 0;
}

// The programs of every pinned release hook under base: the host's sets',
// and those of exploiters armed by earlier builds.
std::vector<__u32> pinnedReleaseHooks(const std::string& base)
{
    std::vector<__u32> ids;
    DIR* dir = ::opendir(base.c_str());
    if (dir == nullptr)
        return ids;
    while (const dirent* entry = ::readdir(dir))
    {
        const char* end = entry->d_name[0] == '@' ? BRENQUIL_PIN_SHARED_END : CNetEventPins::kEndLink;
        FileDescriptor link(bpf_obj_get((base + "/" + entry->d_name + "/" + end).c_str()));
        bpf_link_info info;
        std::memset(&info, 0, sizeof info);
        __u32 length = sizeof info;
        if (link.valid() && bpf_obj_get_info_by_fd(link.get(), &info, &length) == 0)
            ids.push_back(info.prog_id);
    }
    ::closedir(dir);
    return ids;
}

} // namespace

// Hooks of this build on the cgroup root that no pin of this BPF file
// system holds: a set armed through a BPF file system that has since been
// moved or mounted over. Another set is not armed beside them, which would
// have every socket of the host pass both. A hook loaded moments ago may be
// another run's, not pinned yet: only one loaded a while ago counts.
unsigned int CNetEventPins::foreignHooks(int cgroup, const bpf_prog_info* mine)
{
    const std::vector<__u32> pinned = pinnedReleaseHooks(CNetIterPins::baseDir());
    struct timespec now;
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    const unsigned long long nowNs = static_cast<unsigned long long>(now.tv_sec) * 1000000000ULL +
                                     static_cast<unsigned long long>(now.tv_nsec);
    unsigned int foreign = 0;
    for (__u32 id : releaseHooks(cgroup))
    {
        FileDescriptor program(bpf_prog_get_fd_by_id(id));
        bpf_prog_info info;
        if (!program.valid() || !programInfo(program.get(), info) || nowNs < info.load_time + 2000000000ULL)
            continue;
        const bool ours = mine != nullptr ? id != mine->id && std::strcmp(info.name, mine->name) == 0 &&
                                                std::memcmp(info.tag, mine->tag, sizeof info.tag) == 0
                                          : std::strcmp(info.name, "note_end") == 0;
        bool held = false;
        for (__u32 pinnedId : pinned)
            held = held || pinnedId == id;
        foreign += ours && !held ? 1 : 0;
    }
    return foreign;
}

bool CNetEventPins::foreignHooks(CNetLogger& log, int cgroup, const bpf_program* ours, std::string& why) const
{
    bpf_prog_info mine;
    if (!programInfo(bpf_program__fd(ours), mine))
        return false;
    const unsigned int foreign = foreignHooks(cgroup, &mine);
    if (foreign == 0)
        return false;
    why = std::to_string(foreign) +
          " set(s) of this program's connection-event hooks are attached to the cgroup root that no pin "
          "under " +
          std::string(CNetIterPins::baseDir()) +
          " holds (a BPF file system moved or mounted over?): no other set is armed beside them";
    log.traceMIN(__LINE__, "%s", why.c_str());
    return true;
}

void CNetEventPins::tellForeignHooks(CNetLogger& log)
{
    std::string root;
    std::string why;
    if (!cgroup2Root(root, why))
        return;
    FileDescriptor cgroup(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const unsigned int foreign = cgroup.valid() ? foreignHooks(cgroup.get(), nullptr) : 0;
    if (foreign != 0)
        log.traceMIN(
            __LINE__,
            "%u connection-event hook(s) of ours stay attached to the cgroup root %s that no pin under "
            "%s holds (a BPF file system moved or mounted over?): they go with the pins that hold them",
            foreign, root.c_str(), CNetIterPins::baseDir());
}

// The host's hooks of this build, made: loaded on the host's listeners,
// attached beside whatever is there, their maps pinned, then their links,
// the release hook last (a set is trusted once it is there).
bool CNetEventPins::makeShared(CNetLogger& log, CNetSharedHooks& hooks, int cgroup,
                               const std::string& cgroupRoot, CRefusal& refusal, std::string& why)
{
    // What a run killed while making it left.
    (void)removePinDirectory(log, hooks.dir());
    FileDescriptor listeners = hostListeners(why);
    if (!listeners.valid())
        return false;
    // What libbpf says goes to the trace, never to standard error.
    const CBpfLoaderLog loaderLog;
    CEventsLoaded loaded;
    int loadRefused = 0;
    if (!loadPrograms(log, loaderLog, listeners.get(), loaded, loadRefused, why))
    {
        refusal = CRefusal{loadRefused != 0 ? eRefusedLoad : eRefusedNot, loadRefused};
        return false;
    }
    if (foreignHooks(log, cgroup, loaded.m_pSkeleton->progs.note_end, why))
        return false;
    if (!clearListeners(listeners.get(), why))
        return false;
    int attachRefused = 0;
    if (!attachHooks(log, loaded, cgroup, cgroupRoot, attachRefused, why))
    {
        if (!loaderLog.text().empty())
            log.traceMAX(__LINE__, "The loader said: %s", loaderLog.text().c_str());
        refusal = CRefusal{eRefusedAttach, attachRefused};
        return false;
    }
    net_stat_events* skeleton = loaded.m_pSkeleton;
    const CNetSharedHooks::CMaps maps{
        bpf_map__fd(skeleton->maps.member_names),    bpf_map__fd(skeleton->maps.member_inodes),
        bpf_map__fd(skeleton->maps.member_control),  bpf_map__fd(skeleton->maps.member_rings),
        bpf_map__fd(skeleton->maps.member_counters),
    };
    if (!hooks.pinMaps(maps, why))
        return false;
    const std::string storage = hooks.dir() + "/" + BRENQUIL_PIN_SHARED_STORAGE;
    if (bpf_map__pin(skeleton->maps.starts, storage.c_str()) != 0)
    {
        why = errnoText("unable to pin " + storage, errno);
        return false;
    }
    const char* const names[] = {BRENQUIL_PIN_SHARED_START, BRENQUIL_PIN_SHARED_STATE,
                                 BRENQUIL_PIN_SHARED_END};
    for (int i = 0; i < 3; ++i)
    {
        const std::string path = hooks.dir() + "/" + names[i];
        if (bpf_link__pin(loaded.m_aLinks[i], path.c_str()) != 0)
        {
            why = errnoText("unable to pin " + path, errno);
            return false;
        }
    }
    if (!hooks.open(why))
    {
        if (why.empty())
            why = "the connection-event hooks under " + hooks.dir() + " cannot be used after they were made";
        return false;
    }
    log.traceMAX(__LINE__, "Made the host's connection-event hooks under %s (on %s)", hooks.dir().c_str(),
                 cgroupRoot.c_str());
    return true;
}

// A ring of ringBytes and its counters, for this exploiter alone.
bool CNetEventPins::newRing(std::size_t ringBytes, FileDescriptor& ring, FileDescriptor& counters,
                            std::string& why)
{
    ring.reset(
        bpf_map_create(BPF_MAP_TYPE_RINGBUF, "brenquil_ring", 0, 0, static_cast<__u32>(ringBytes), nullptr));
    counters.reset(bpf_map_create(BPF_MAP_TYPE_ARRAY, "brenquil_count", sizeof(__u32), sizeof(__u64),
                                  BRENQUIL_EVENT_SLOTS, nullptr));
    if (!ring.valid() || !counters.valid() ||
        !setMapWord(counters.get(), BRENQUIL_EVENT_VERSION, CNetEventPins::programVersion()))
    {
        why = errnoText("unable to make the exploiter's events ring", errno);
        return false;
    }
    return true;
}

// The ring and counters the exploiter has, when they are of this build
// and size; else new ones, the old kept under the names of those before,
// where a snapshot drains them. Where the ring before was not drained
// yet, what the old one holds is counted as lost in the new counters
// instead, once no hook writes into it any more (after join).
bool CNetEventPins::ringFor(CNetLogger& log, std::size_t smallest, std::size_t largest, CRing& out,
                            std::string& why)
{
    const std::string ring = m_strDir + "/" + kRing;
    const std::string counters = m_strDir + "/" + kCounters;
    out.m_oRing.reset(bpf_obj_get(ring.c_str()));
    out.m_oCounters.reset(bpf_obj_get(counters.c_str()));
    if ((!out.m_oRing.valid() && errno != ENOENT) || (!out.m_oCounters.valid() && errno != ENOENT))
    {
        why = errnoText("unable to look at the connection events pinned under " + m_strDir, errno);
        return false;
    }
    unsigned long long version = 0;
    unsigned int size = 0;
    if (out.m_oRing.valid() && out.m_oCounters.valid() &&
        mapWord(out.m_oCounters.get(), BRENQUIL_EVENT_VERSION, version) && version == programVersion() &&
        mapId(out.m_oRing.get(), &size) != 0 && size >= smallest && size <= largest)
        return true;
    // Another ring's size kept where it is within the bounds.
    const std::size_t ringBytes = size < smallest ? smallest : size > largest ? largest : size;
    FileDescriptor oldRing = std::move(out.m_oRing);
    FileDescriptor oldCounters = std::move(out.m_oCounters);
    if (!newRing(ringBytes, out.m_oRing, out.m_oCounters, why))
        return false;
    if (!oldRing.valid() || !oldCounters.valid())
        return removePins(log, {kRing, kCounters});
    const std::string before = m_strDir + "/" + kRingBefore;
    const std::string countersBefore = m_strDir + "/" + kCountersBefore;
    const bool undrained = ::access(before.c_str(), F_OK) == 0 || ::access(countersBefore.c_str(), F_OK) == 0;
    if (undrained)
    {
        out.m_oLeft = std::move(oldRing);
        out.m_oLeftCounters = std::move(oldCounters);
        return true;
    }
    if (::rename(ring.c_str(), before.c_str()) != 0 ||
        ::rename(counters.c_str(), countersBefore.c_str()) != 0)
    {
        why = errnoText("unable to keep the events ring under " + m_strDir + " for the next snapshot", errno);
        return false;
    }
    log.traceMAX(__LINE__, "The events ring under %s is kept for the next snapshot", m_strDir.c_str());
    return true;
}

// What an old ring held when the one before it was not drained yet: lost,
// and counted so in the new counters; then it goes.
bool CNetEventPins::countLeft(CNetLogger& log, CRing& ring, std::string& why)
{
    if (!ring.m_oLeft.valid())
        return true;
    std::vector<CNetSockEvent> left;
    unsigned long long lost = 0;
    std::string failed;
    CNetEventsHeld held;
    if (!held.read(ring.m_oLeft.get(), ring.m_oLeftCounters.get(), left, lost, failed))
        log.traceMID(__LINE__, "The events left under %s cannot be counted: %s", m_strDir.c_str(),
                     failed.c_str());
    if (lost + left.size() != 0 &&
        !setMapWord(ring.m_oCounters.get(), BRENQUIL_EVENT_LOST, lost + left.size()))
    {
        why = errnoText("unable to set up the connection events' counters", errno);
        return false;
    }
    if (!removePins(log, {kRing, kCounters}))
    {
        why = errnoText("unable to remove the connection events pinned under " + m_strDir, errno);
        return false;
    }
    return true;
}

// Puts this exploiter into the host's hooks of this build, made where
// there are none, with a ring of smallest to largest bytes (the one it has
// where that is of this build and within them); the hooks of earlier builds it
// was in are left, and removed when they serve no one.
bool CNetEventPins::load(CNetLogger& log, std::size_t smallest, std::size_t largest, CRefusal& refusal,
                         std::string& why)
{
    // One rung: the hooks, with checked reads where no typed pointer is
    // given, or none (the snapshots alone record).
    const CNetKernelOffer& offer = kernelOffer(log);
    if (!offer.events())
    {
        refusal.m_eKind = eRefusedOffer;
        why = offer.eventsMissing();
        return false;
    }
    std::string cgroupRoot;
    if (!cgroup2Root(cgroupRoot, why))
        return false;
    FileDescriptor cgroup(::open(cgroupRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!cgroup.valid())
    {
        why = errnoText("unable to open the cgroup v2 root " + cgroupRoot, errno);
        return false;
    }
    FileDescriptor names(bpf_obj_get((m_strDir + "/" + kNames).c_str()));
    FileDescriptor inodes(bpf_obj_get((m_strDir + "/" + BRENQUIL_PIN_INODES).c_str()));
    if (!names.valid() || !inodes.valid())
    {
        why = errnoText("unable to open the socket iterator's names and signed files", errno);
        return false;
    }
    // The ring is the exploiter's own, made before the host's lock is
    // taken: a mend meanwhile finds the ring its slot names kept as the
    // one before.
    CRing ring;
    if (!ringFor(log, smallest, largest, ring, why) || !removePins(log, legacyPinNames()))
        return false;
    CNetHostLock host;
    if (!host.take(CNetHostLock::eExclusive, why))
        return false;
    CNetSharedHooks::mend(log, true);
    CNetSharedHooks hooks;
    if (!safePinTree(CNetIterPins::baseDir(), hooks.dir(), why))
        return false;
    if (!hooks.open(why) && (!why.empty() || !makeShared(log, hooks, cgroup.get(), cgroupRoot, refusal, why)))
        return false;
    unsigned int slot = 0;
    if (!hooks.join(m_strKey, ring.m_oRing.get(), ring.m_oCounters.get(), slot, why) ||
        !countLeft(log, ring, why))
        return false;
    for (const auto& pin :
         {std::make_pair(kRing, ring.m_oRing.get()), std::make_pair(kCounters, ring.m_oCounters.get())})
    {
        const std::string path = m_strDir + "/" + pin.first;
        if (::access(path.c_str(), F_OK) != 0 && bpf_obj_pin(pin.second, path.c_str()) != 0)
        {
            why = errnoText("unable to pin " + path, errno);
            return false;
        }
    }
    if (!syncMember(hooks, slot, why))
        return false;
    // Hooks of other builds this exploiter was in write into it no more.
    CNetSharedHooks::leaveOthers(log, m_strKey, hooks.dir());
    CNetSharedHooks::mend(log, true);
    unsigned int size = 0;
    (void)mapId(ring.m_oRing.get(), &size);
    log.traceMAX(__LINE__,
                 "Armed the connection events under %s (ring of %u bytes, slot %u of the hooks under %s)",
                 m_strDir.c_str(), size, slot, hooks.dir().c_str());
    return true;
}

// The exploiter's names and signed files, as its iterator holds them, put
// into its slot; and the slot into the iterator's control words, so that
// it notes its listeners there.
bool CNetEventPins::syncMember(CNetSharedHooks& hooks, unsigned int slot, std::string& why)
{
    FileDescriptor names(bpf_obj_get((m_strDir + "/" + kNames).c_str()));
    FileDescriptor inodes(bpf_obj_get((m_strDir + "/" + BRENQUIL_PIN_INODES).c_str()));
    unsigned long long stamps[2] = {0, 0};
    if (!names.valid() || !inodes.valid() || !namesStamps(stamps))
    {
        why = errnoText("unable to read the socket iterator's names and signed files", errno);
        return false;
    }
    if (!hooks.sync(slot, names.get(), inodes.get(), stamps[1] != 0, stamps[0], stamps[1], why))
        return false;
    if (!m_oIter.setControlWord(BRENQUIL_CONTROL_EVENTS_SLOT, slot + 1ULL))
    {
        why = errnoText("unable to set the socket iterator's slot in the connection-event hooks", errno);
        return false;
    }
    return true;
}

// The version of the pinned programs: a stamp of the compiled program
// itself, so that pins made by another build of it are made again.
unsigned long long CNetEventPins::programVersion()
{
    static const unsigned long long version =
        programStamp(net_stat_events__elf_bytes, BRENQUIL_SOCK_EVENT_VERSION);
    return version;
}

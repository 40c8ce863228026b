#include "linux/events/NetStatEvents.h"

#include "control/NetLogger.h"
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
#include <vector>

// The loading of the connection events' programs: their maps handed in
// from the iterator's pins, the hooks attached beside the ones they
// replace, the pins made.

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

// The iterator's maps the programs share: its names, signed listeners,
// control words and signed files' inodes.
struct CIterMaps
{
    int m_nNames;
    unsigned int m_nNamesId;
    int m_nListeners;
    int m_nControl;
    int m_nInodes;
};

// Loads the programs on the iterator's maps with a ring of ringBytes, their
// counters set up; refused set to the errno where the kernel refused them.
bool loadPrograms(CNetLogger& log, const CBpfLoaderLog& loaderLog, const CIterMaps& iter,
                  std::size_t ringBytes, CEventsLoaded& loaded, int& refused, std::string& why)
{
    loaded.m_pSkeleton = net_stat_events__open();
    if (loaded.m_pSkeleton == nullptr)
    {
        why = errnoText("unable to open the connection events program", errno);
        return false;
    }
    net_stat_events* skeleton = loaded.m_pSkeleton;
    if (bpf_map__reuse_fd(skeleton->maps.exe_names, iter.m_nNames) != 0 ||
        bpf_map__reuse_fd(skeleton->maps.held_listeners, iter.m_nListeners) != 0 ||
        bpf_map__reuse_fd(skeleton->maps.control, iter.m_nControl) != 0 ||
        bpf_map__reuse_fd(skeleton->maps.exe_inodes, iter.m_nInodes) != 0 ||
        bpf_map__set_max_entries(skeleton->maps.events, static_cast<__u32>(ringBytes)) != 0)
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
    const int counters = bpf_map__fd(skeleton->maps.counters);
    if (!setMapWord(counters, BRENQUIL_EVENT_VERSION, CNetEventPins::programVersion()) ||
        !setMapWord(counters, BRENQUIL_EVENT_NAMES, iter.m_nNamesId))
    {
        why = errnoText("unable to set up the connection events' counters", errno);
        return false;
    }
    return true;
}

// Listeners noted while no hooks watched them may have closed since, their
// ports taken by other programs: the next reading notes those that are
// there.
bool clearListeners(int listeners, std::string& why)
{
    brenquil_listener_key listener{};
    while (bpf_map_get_next_key(listeners, nullptr, &listener) == 0)
        if (bpf_map_delete_elem(listeners, &listener) != 0)
        {
            why = errnoText("unable to clear the socket iterator's signed listeners", errno);
            return false;
        }
    return true;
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

// The programs of every exploiter's pinned release hook under base.
std::vector<__u32> pinnedReleaseHooks(const std::string& base)
{
    std::vector<__u32> ids;
    DIR* dir = ::opendir(base.c_str());
    if (dir == nullptr)
        return ids;
    while (const dirent* entry = ::readdir(dir))
    {
        FileDescriptor link(
            bpf_obj_get((base + "/" + entry->d_name + "/" + CNetEventPins::kEndLink).c_str()));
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

// The ring and counters armed so far are kept under the names of those
// before, where a snapshot drains them, and the old hooks and storage go
// (sockets they noted are in their storage, not in the new one). Where the
// ring before was not drained yet, what the one now holds is counted as
// lost in the new counters instead.
bool CNetEventPins::replace(CNetLogger& log, int counters, std::string& why)
{
    const std::string ring = m_strDir + "/" + kRing;
    const std::string ringCounters = m_strDir + "/" + kCounters;
    const std::string before = m_strDir + "/" + kRingBefore;
    const std::string countersBefore = m_strDir + "/" + kCountersBefore;
    FileDescriptor oldRing(bpf_obj_get(ring.c_str()));
    FileDescriptor oldCounters(bpf_obj_get(ringCounters.c_str()));
    if ((!oldRing.valid() && errno != ENOENT) || (!oldCounters.valid() && errno != ENOENT))
    {
        why = errnoText("unable to look at the connection events pinned under " + m_strDir, errno);
        return false;
    }
    const bool undrained = ::access(before.c_str(), F_OK) == 0 || ::access(countersBefore.c_str(), F_OK) == 0;
    if (oldRing.valid() && oldCounters.valid() && !undrained)
    {
        if (::rename(ring.c_str(), before.c_str()) != 0 ||
            ::rename(ringCounters.c_str(), countersBefore.c_str()) != 0)
        {
            why = errnoText("unable to keep the events ring under " + m_strDir + " for the next snapshot",
                            errno);
            return false;
        }
        log.traceMAX(__LINE__, "The events ring under %s is kept for the next snapshot", m_strDir.c_str());
    }
    else if (oldRing.valid() && oldCounters.valid())
    {
        std::vector<CNetSockEvent> left;
        unsigned long long lost = 0;
        std::string failed;
        CNetEventsHeld held;
        if (!held.read(oldRing.get(), oldCounters.get(), left, lost, failed))
            log.traceMID(__LINE__, "The events left under %s cannot be counted: %s", m_strDir.c_str(),
                         failed.c_str());
        if (lost + left.size() != 0 && !setMapWord(counters, BRENQUIL_EVENT_LOST, lost + left.size()))
        {
            why = errnoText("unable to set up the connection events' counters", errno);
            return false;
        }
    }
    if (!removePins(log, {kStartLink, kStateLink, kEndLink, kRing, kCounters, kStorage}))
    {
        why = errnoText("unable to remove the connection events pinned under " + m_strDir, errno);
        return false;
    }
    return true;
}

// Loads the programs on the iterator's names, attaches the hooks and pins
// everything, in place of whatever was pinned before.
bool CNetEventPins::load(CNetLogger& log, std::size_t ringBytes, CRefusal& refusal, std::string& why)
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
    const unsigned int namesId = names.valid() ? mapId(names.get()) : 0;
    if (namesId == 0)
    {
        why = errnoText("unable to open the socket iterator's executable names", errno);
        return false;
    }
    FileDescriptor listeners = m_oIter.openListeners();
    if (!listeners.valid())
    {
        why = errnoText("unable to open the socket iterator's signed listeners", errno);
        return false;
    }
    FileDescriptor control(bpf_obj_get((m_strDir + "/" + BRENQUIL_PIN_CONTROL).c_str()));
    FileDescriptor inodes(bpf_obj_get((m_strDir + "/" + BRENQUIL_PIN_INODES).c_str()));
    if (!control.valid() || !inodes.valid())
    {
        why = errnoText("unable to open the socket iterator's control words and signed files", errno);
        return false;
    }
    const CIterMaps iter{names.get(), namesId, listeners.get(), control.get(), inodes.get()};
    // What libbpf says goes to the trace, never to standard error.
    const CBpfLoaderLog loaderLog;
    CEventsLoaded loaded;
    int loadRefused = 0;
    if (!loadPrograms(log, loaderLog, iter, ringBytes, loaded, loadRefused, why))
    {
        refusal = CRefusal{loadRefused != 0 ? eRefusedLoad : eRefusedNot, loadRefused};
        return false;
    }
    if (!clearListeners(listeners.get(), why))
        return false;
    if (foreignHooks(log, cgroup.get(), loaded.m_pSkeleton->progs.note_end, why))
        return false;
    int attachRefused = 0;
    if (!attachHooks(log, loaded, cgroup.get(), cgroupRoot, attachRefused, why))
    {
        if (!loaderLog.text().empty())
            log.traceMAX(__LINE__, "The loader said: %s", loaderLog.text().c_str());
        refusal = CRefusal{eRefusedAttach, attachRefused};
        return false;
    }
    // The new hooks are attached before the old go, so that no socket
    // closes unseen in between (one both see is told twice, which merges
    // into one record).
    if (!replace(log, bpf_map__fd(loaded.m_pSkeleton->maps.counters), why))
        return false;
    if (!pin(log, loaded.m_pSkeleton, loaded.m_aLinks, why))
        return false;
    log.traceMAX(__LINE__, "Armed the connection events under %s (ring of %zu bytes, hooks on %s)",
                 m_strDir.c_str(), ringBytes, cgroupRoot.c_str());
    return true;
}

// The new hooks last: the pins are trusted once they are there.
bool CNetEventPins::pin(CNetLogger& log, net_stat_events* skeleton, bpf_link* const (&links)[3],
                        std::string& why)
{
    struct Pin
    {
        const char* name;
        bpf_map* map;
        bpf_link* link;
    };
    const Pin pins[] = {
        {kRing, skeleton->maps.events, nullptr},
        {kCounters, skeleton->maps.counters, nullptr},
        {kStorage, skeleton->maps.starts, nullptr},
        {kStartLink, nullptr, links[0]},
        {kStateLink, nullptr, links[1]},
        {kEndLink, nullptr, links[2]},
    };
    for (const Pin& p : pins)
    {
        const std::string path = m_strDir + "/" + p.name;
        const int failed =
            p.map != nullptr ? bpf_map__pin(p.map, path.c_str()) : bpf_link__pin(p.link, path.c_str());
        if (failed != 0)
        {
            const int error = errno;
            (void)disarm(log);
            why = errnoText("unable to pin " + path, error);
            return false;
        }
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

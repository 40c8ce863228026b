#include "linux/events/NetStatEvents.h"

#include "control/NetLogger.h"
#include "linux/bpf/NetKernelOffer.h"
#include "linux/proc/NetStatHost.h"

// Written into the build tree from the compiled kernel program.
#include "NetStatEvents.skel.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <cerrno>
#include <ctime>
#include <dirent.h>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace
{

const char kStartLink[] = BRENQUIL_PIN_EVENTS_START;
const char kStateLink[] = BRENQUIL_PIN_EVENTS_STATE;
const char kEndLink[] = BRENQUIL_PIN_EVENTS_END;
const char kRing[] = BRENQUIL_PIN_EVENTS_RING;
const char kCounters[] = BRENQUIL_PIN_EVENTS_COUNTERS;
const char kStorage[] = BRENQUIL_PIN_EVENTS_STORAGE;
const char kRingBefore[] = BRENQUIL_PIN_EVENTS_RING_BEFORE;
const char kCountersBefore[] = BRENQUIL_PIN_EVENTS_COUNTERS_BEFORE;
const char kNames[] = BRENQUIL_PIN_NAMES;

// Why the kernel refused to load or attach, as the operator reads it.
std::string refusal(const char* what, int error)
{
    if (error == EPERM || error == EACCES)
        return errnoText(std::string(what) + " (root is needed: CAP_BPF, CAP_PERFMON, CAP_NET_ADMIN)", error);
    return errnoText(what, error);
}

// The version of the pinned programs: a stamp of the compiled program
// itself, so that pins made by another build of it are made again.
unsigned long long programVersion()
{
    static const unsigned long long version =
        programStamp(net_stat_events__elf_bytes, BRENQUIL_SOCK_EVENT_VERSION);
    return version;
}

} // namespace

CNetEventPins::CNetEventPins(const std::string& exploiter)
    : m_strDir(std::string(CNetIterPins::baseDir()) + "/" + exploiter), m_oIter(exploiter)
{
}

const std::vector<std::string>& CNetEventPins::pinNames()
{
    static const std::vector<std::string> names{kStartLink, kStateLink, kEndLink,    kRing,
                                                kCounters,  kStorage,   kRingBefore, kCountersBefore};
    return names;
}

bool CNetEventPins::validRingBytes(std::size_t ringBytes)
{
    const long page = ::sysconf(_SC_PAGESIZE);
    return ringBytes != 0 && (ringBytes & (ringBytes - 1)) == 0 && page > 0 &&
           ringBytes % static_cast<std::size_t>(page) == 0 && ringBytes <= (std::size_t{1} << 31);
}

CNetEventPins::eArmed CNetEventPins::armedWith(std::size_t ringBytes, std::string& why) const
{
    // Not there is not armed; any other failure to look is no answer.
    const auto missing = [&why](const char* what)
    {
        if (errno == ENOENT)
            return eArmedNo;
        why = errnoText(std::string("unable to look at the connection events' ") + what, errno);
        return eArmedUnknown;
    };
    FileDescriptor counters(bpf_obj_get((m_strDir + "/" + kCounters).c_str()));
    if (!counters.valid())
        return missing("counters");
    FileDescriptor names(bpf_obj_get((m_strDir + "/" + kNames).c_str()));
    if (!names.valid())
        return missing("names");
    FileDescriptor ring(bpf_obj_get((m_strDir + "/" + kRing).c_str()));
    if (!ring.valid())
        return missing("ring");
    unsigned long long version = 0;
    unsigned long long namesId = 0;
    const unsigned int id = mapId(names.get());
    unsigned int size = 0;
    if (!mapWord(counters.get(), BRENQUIL_EVENT_VERSION, version) ||
        !mapWord(counters.get(), BRENQUIL_EVENT_NAMES, namesId) || id == 0 || mapId(ring.get(), &size) == 0)
    {
        why = errnoText("unable to read the connection events' pins", errno);
        return eArmedUnknown;
    }
    if (version != programVersion() || namesId != id || (ringBytes != 0 && size != ringBytes))
        return eArmedNo;
    for (const char* link : {kStartLink, kStateLink, kEndLink})
        if (::access((m_strDir + "/" + link).c_str(), F_OK) != 0)
            return missing("hooks");
    return eArmedYes;
}

bool CNetEventPins::armed() const
{
    std::string why;
    return armedWith(0, why) == eArmedYes;
}

bool CNetEventPins::arm(CNetLogger& log, std::size_t ringBytes, std::string& why, bool retry)
{
    if (!validRingBytes(ringBytes))
    {
        why = "the size of the events ring is not a power of two and a multiple of the page size: " +
              std::to_string(ringBytes);
        return false;
    }
    m_bCouldNotLook = false;
    m_bRemembered = false;
    if (!m_oIter.arm(log, why))
    {
        m_bCouldNotLook = m_oIter.couldNotLook();
        return false;
    }
    switch (armedWith(ringBytes, why))
    {
    case eArmedYes:
        return true;
    case eArmedUnknown:
        m_bCouldNotLook = true;
        return false;
    case eArmedNo:
        break;
    }
    if (!retry && refused(why))
        return false;
    log.traceMAX(__LINE__, "The connection events under %s are missing, of another version or size",
                 m_strDir.c_str());
    CRefusal refusal;
    const bool loaded = load(log, ringBytes, refusal, why);
    m_bRemembered = !loaded && refusal.m_eKind != eRefusedNot;
    if (loaded || m_bRemembered)
        remember(log, refusal);
    // A snapshot that arms the events, or meets a kernel that refuses
    // them, changes what the installation records: told at MIN, once, as
    // the refusal is not met again before the next boot or upgrade.
    if (!retry && loaded)
        log.traceMIN(__LINE__, "Connection events armed under %s", m_strDir.c_str());
    else if (!retry && m_bRemembered)
        log.traceMIN(__LINE__,
                     "Connection events are off under %s: %s (snapshots try again after the next boot or "
                     "upgrade, a setup at once)",
                     m_strDir.c_str(), why.c_str());
    return loaded;
}

// A refusal is kept in two of the iterator's control words: the stamp of
// the events program refused, and how (the kind in the high half, the
// errno in the low). Pins live until the next boot, and an iterator of
// another build makes new ones: a refusal is so remembered per boot and
// build of both programs.
bool CNetEventPins::refused(std::string& why) const
{
    unsigned long long stamp = 0;
    unsigned long long how = 0;
    if (!m_oIter.controlWord(BRENQUIL_CONTROL_EVENTS_REFUSED, stamp) || stamp != programVersion() ||
        !m_oIter.controlWord(BRENQUIL_CONTROL_EVENTS_WHY, how))
        return false;
    const int error = static_cast<int>(how & 0xffffffffULL);
    switch (static_cast<eRefusal>(how >> 32))
    {
    case eRefusedOffer:
        why = "the kernel lacks what the connection events need";
        break;
    case eRefusedLoad:
        why = errnoText("the kernel refused the connection events program", error);
        break;
    case eRefusedAttach:
        why = errnoText("the kernel refused the connection events' hooks", error);
        break;
    default:
        return false;
    }
    why += " (since this boot; a setup tries again)";
    return true;
}

void CNetEventPins::remember(CNetLogger& log, const CRefusal& refusal) const
{
    const unsigned long long how = (static_cast<unsigned long long>(refusal.m_eKind) << 32) |
                                   static_cast<unsigned int>(refusal.m_nError);
    const bool kept = refusal.m_eKind == eRefusedNot
                          ? m_oIter.setControlWord(BRENQUIL_CONTROL_EVENTS_REFUSED, 0)
                          : m_oIter.setControlWord(BRENQUIL_CONTROL_EVENTS_WHY, how) &&
                                m_oIter.setControlWord(BRENQUIL_CONTROL_EVENTS_REFUSED, programVersion());
    if (!kept)
        log.traceMAX(__LINE__, "The refusal of the connection events is not remembered (errno=%d)", errno);
}

namespace
{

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

// Loads the programs on the iterator's maps (names, of id namesId, and
// listeners) with a ring of ringBytes, their counters set up.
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
    if (!setMapWord(counters, BRENQUIL_EVENT_VERSION, programVersion()) ||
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
        FileDescriptor link(bpf_obj_get((base + "/" + entry->d_name + "/" + kEndLink).c_str()));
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
bool CNetEventPins::foreignHooks(CNetLogger& log, int cgroup, const bpf_program* ours, std::string& why) const
{
    bpf_prog_info mine;
    if (!programInfo(bpf_program__fd(ours), mine))
        return false;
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
        if (!program.valid() || !programInfo(program.get(), info) || id == mine.id ||
            std::strcmp(info.name, mine.name) != 0 || std::memcmp(info.tag, mine.tag, sizeof info.tag) != 0 ||
            nowNs < info.load_time + 2000000000ULL)
            continue;
        bool held = false;
        for (__u32 pinnedId : pinned)
            held = held || pinnedId == id;
        foreign += held ? 0 : 1;
    }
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

bool CNetEventPins::disarm(CNetLogger& log)
{
    return removePins(log, pinNames());
}

bool CNetEventPins::removePins(CNetLogger& log, const std::vector<std::string>& names)
{
    bool removed = true;
    int error = 0;
    for (const std::string& name : names)
    {
        const std::string path = m_strDir + "/" + name;
        // A link whose last pin goes is released some time later: detached
        // here, its hook is gone when this returns.
        FileDescriptor link;
        if (name == kStartLink || name == kStateLink || name == kEndLink)
            link.reset(bpf_obj_get(path.c_str()));
        if (!unlinkPin(path))
        {
            removed = false;
            error = errno;
            continue;
        }
        if (link.valid() && bpf_link_detach(link.get()) != 0 && errno != EOPNOTSUPP && errno != EINVAL)
            log.traceMID(__LINE__, "unable to detach %s (errno=%d)", path.c_str(), errno);
    }
    if (!removed)
    {
        log.traceMID(__LINE__, "unable to remove the connection events under %s (errno=%d)", m_strDir.c_str(),
                     error);
        errno = error;
    }
    return removed;
}

bool CNetEventPins::read(CNetLogger& log, std::vector<CNetSockEvent>& events, unsigned long long& lost,
                         CNetEventsHeld& held, std::string& why)
{
    lost = 0;
    if (!readBefore(log, events, lost, held, why))
        return false;
    FileDescriptor ring(bpf_obj_get((m_strDir + "/" + kRing).c_str()));
    if (!ring.valid())
    {
        why = errnoText("unable to open the pinned events ring", errno);
        return false;
    }
    FileDescriptor counters(bpf_obj_get((m_strDir + "/" + kCounters).c_str()));
    if (!counters.valid())
    {
        why = errnoText("unable to open the pinned events counters", errno);
        return false;
    }
    const std::size_t before = events.size();
    unsigned long long lostBefore = lost;
    if (!held.read(ring.get(), counters.get(), events, lost, why))
        return false;
    lost += lostBefore;
    log.traceMAX(__LINE__, "Read %zu connection events under %s, %llu lost", events.size() - before,
                 m_strDir.c_str(), lost);
    return true;
}

// The ring the hooks armed before these left, read to its end; nothing
// when there is none.
bool CNetEventPins::readBefore(CNetLogger& log, std::vector<CNetSockEvent>& events, unsigned long long& lost,
                               CNetEventsHeld& held, std::string& why)
{
    const std::string ringPath = m_strDir + "/" + kRingBefore;
    const std::string countersPath = m_strDir + "/" + kCountersBefore;
    FileDescriptor ring(bpf_obj_get(ringPath.c_str()));
    if (!ring.valid() && errno == ENOENT)
        return true;
    FileDescriptor counters(bpf_obj_get(countersPath.c_str()));
    if (!ring.valid() || !counters.valid())
    {
        why = errnoText("unable to open the events ring of the hooks armed before", errno);
        return false;
    }
    auto before = std::make_unique<CNetEventsHeld>();
    const std::size_t read = events.size();
    if (!before->read(ring.get(), counters.get(), events, lost, why))
        return false;
    log.traceMAX(__LINE__, "Read %zu connection events the hooks armed before left under %s",
                 events.size() - read, m_strDir.c_str());
    held.holdBefore(std::move(before), {ringPath, countersPath});
    return true;
}

bool CNetEventPins::drain(CNetLogger& log, std::vector<CNetSockEvent>& events, unsigned long long& lost,
                          std::string& why)
{
    CNetEventsHeld held;
    return read(log, events, lost, held, why) && held.release(why);
}

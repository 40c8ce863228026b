#include "linux/events/NetStatEvents.h"

#include "control/NetLogger.h"
#include "linux/bpf/NetKernelOffer.h"
#include "linux/proc/NetStatHost.h"

// Written into the build tree from the compiled kernel program.
#include "NetStatEvents.skel.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <cerrno>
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
    static const unsigned long long version = []
    {
        std::size_t size = 0;
        const void* object = net_stat_events__elf_bytes(&size);
        return programStamp(object, size, BRENQUIL_SOCK_EVENT_VERSION);
    }();
    return version;
}

// The id of the map behind fd, 0 when the kernel does not say.
unsigned int mapId(int fd, unsigned int* maxEntries = nullptr)
{
    bpf_map_info info;
    std::memset(&info, 0, sizeof info);
    __u32 length = sizeof info;
    if (bpf_obj_get_info_by_fd(fd, &info, &length) != 0)
        return 0;
    if (maxEntries != nullptr)
        *maxEntries = info.max_entries;
    return info.id;
}

bool unlinkPin(const std::string& path)
{
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

// A record's header in the ring, as the kernel writes it: its length with
// two flags in its top bits, then four bytes the reader has no use for;
// records start on 8 bytes.
constexpr std::uint32_t kRecordBusy = 1U << 31;      // reserved, not yet written
constexpr std::uint32_t kRecordDiscarded = 1U << 30; // given up by its writer
constexpr unsigned long long kRecordHeader = 8;

// One shared mapping of a file, unmapped with its owner unless given up;
// get() is null when the kernel refused it (errno tells why).
class CMapping
{
public:
    CMapping(int fd, std::size_t length, int protection, off_t offset)
        : m_pAt(::mmap(nullptr, length, protection, MAP_SHARED, fd, offset)), m_nLength(length)
    {
        if (m_pAt == MAP_FAILED)
            m_pAt = nullptr;
    }
    ~CMapping()
    {
        if (m_pAt != nullptr)
            ::munmap(m_pAt, m_nLength);
    }
    CMapping(const CMapping&) = delete;
    CMapping& operator=(const CMapping&) = delete;
    void* get() const { return m_pAt; }
    void* release()
    {
        void* at = m_pAt;
        m_pAt = nullptr;
        return at;
    }

private:
    void* m_pAt;
    std::size_t m_nLength;
};

} // namespace

CNetEventsHeld::~CNetEventsHeld()
{
    unmap();
}

void CNetEventsHeld::unmap()
{
    if (m_pReader != nullptr)
        ::munmap(m_pReader, m_nPage);
    m_pReader = nullptr;
}

// The ring maps as the kernel lays it out: the reader's position on a page
// of its own (the only writable one), then the writer's position and the
// data, mapped twice in a row so that a record across the end reads in one
// piece.
bool CNetEventsHeld::read(int ring, int counters, std::vector<CNetSockEvent>& events,
                          unsigned long long& lost, std::string& why)
{
    unmap();
    m_oCounters.reset();
    unsigned int size = 0;
    if (mapId(ring, &size) == 0 || size == 0 || (size & (size - 1)) != 0)
    {
        why = errnoText("unable to look at the events ring", errno);
        return false;
    }
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    CMapping reader(ring, page, PROT_READ | PROT_WRITE, 0);
    if (reader.get() == nullptr)
    {
        why = errnoText("unable to map the events ring", errno);
        return false;
    }
    const std::size_t span = page + 2 * static_cast<std::size_t>(size);
    const CMapping writer(ring, span, PROT_READ, static_cast<off_t>(page));
    if (writer.get() == nullptr)
    {
        why = errnoText("unable to map the events ring", errno);
        return false;
    }

    unsigned long long position =
        __atomic_load_n(static_cast<unsigned long*>(reader.get()), __ATOMIC_ACQUIRE);
    const unsigned long long written =
        __atomic_load_n(static_cast<unsigned long*>(writer.get()), __ATOMIC_ACQUIRE);
    const unsigned char* data = static_cast<const unsigned char*>(writer.get()) + page;
    const unsigned long long mask = size - 1;
    unsigned long long skipped = 0; // records too short to be events: not recorded, so counted
    try
    {
        while (position < written)
        {
            const unsigned char* record = data + (position & mask);
            const std::uint32_t word =
                __atomic_load_n(reinterpret_cast<const std::uint32_t*>(record), __ATOMIC_ACQUIRE);
            // Reserved and not yet written: it and what follows wait for the
            // next reading.
            if ((word & kRecordBusy) != 0)
                break;
            const std::uint32_t length = word & ~(kRecordBusy | kRecordDiscarded);
            const unsigned long long step = (length + kRecordHeader + 7) / 8 * 8;
            if (step > size)
            {
                why = "a record longer than the events ring";
                return false;
            }
            if ((word & kRecordDiscarded) == 0)
            {
                if (length < sizeof(CNetSockEvent))
                {
                    ++skipped;
                }
                else
                {
                    CNetSockEvent event;
                    std::memcpy(&event, record + kRecordHeader, sizeof event);
                    events.push_back(event);
                }
            }
            position += step;
        }
    }
    catch (const std::bad_alloc&)
    {
        why = "out of memory while reading the events ring";
        return false;
    }
    // The count is read after the events: what failed meanwhile is this
    // reading's or the next one's, never both.
    unsigned long long total = 0;
    unsigned long long taken = 0;
    if (!mapWord(counters, BRENQUIL_EVENT_LOST, total) || !mapWord(counters, BRENQUIL_EVENT_LOST_READ, taken))
    {
        why = errnoText("unable to read the events counters", errno);
        return false;
    }
    FileDescriptor kept(::fcntl(counters, F_DUPFD_CLOEXEC, 0));
    if (!kept.valid())
    {
        why = errnoText("unable to keep the events counters open", errno);
        return false;
    }
    lost = total - taken + skipped;
    m_oCounters = std::move(kept);
    m_ullTotal = total;
    m_ullEnd = position;
    m_nPage = page;
    m_pReader = reader.release();
    return true;
}

bool CNetEventsHeld::release(std::string& why)
{
    if (m_pReader == nullptr)
        return true;
    // The room first: a count that could not be noted as read is told
    // again, which is better than events read twice.
    __atomic_store_n(static_cast<unsigned long*>(m_pReader), static_cast<unsigned long>(m_ullEnd),
                     __ATOMIC_RELEASE);
    unmap();
    const bool noted = setMapWord(m_oCounters.get(), BRENQUIL_EVENT_LOST_READ, m_ullTotal);
    if (!noted)
        why = errnoText("unable to note the connection events' lost count as read", errno);
    m_oCounters.reset();
    return noted;
}

CNetEventPins::CNetEventPins(const std::string& exploiter)
    : m_strDir(std::string(CNetIterPins::baseDir()) + "/" + exploiter), m_oIter(exploiter)
{
}

const std::vector<std::string>& CNetEventPins::pinNames()
{
    static const std::vector<std::string> names{kStartLink, kStateLink, kEndLink, kRing, kCounters, kStorage};
    return names;
}

bool CNetEventPins::validRingBytes(std::size_t ringBytes)
{
    const long page = ::sysconf(_SC_PAGESIZE);
    return ringBytes != 0 && (ringBytes & (ringBytes - 1)) == 0 && page > 0 &&
           ringBytes % static_cast<std::size_t>(page) == 0 && ringBytes <= (std::size_t{1} << 31);
}

bool CNetEventPins::armedWith(std::size_t ringBytes) const
{
    FileDescriptor counters(bpf_obj_get((m_strDir + "/" + kCounters).c_str()));
    FileDescriptor names(bpf_obj_get((m_strDir + "/" + kNames).c_str()));
    FileDescriptor ring(bpf_obj_get((m_strDir + "/" + kRing).c_str()));
    unsigned long long version = 0;
    unsigned long long namesId = 0;
    if (!counters.valid() || !names.valid() || !ring.valid() ||
        !mapWord(counters.get(), BRENQUIL_EVENT_VERSION, version) || version != programVersion() ||
        !mapWord(counters.get(), BRENQUIL_EVENT_NAMES, namesId) || namesId != mapId(names.get()) ||
        namesId == 0)
        return false;
    unsigned int size = 0;
    if (ringBytes != 0 && (mapId(ring.get(), &size) == 0 || size != ringBytes))
        return false;
    for (const char* link : {kStartLink, kStateLink, kEndLink})
        if (::access((m_strDir + "/" + link).c_str(), F_OK) != 0)
            return false;
    return true;
}

bool CNetEventPins::armed() const
{
    return armedWith(0);
}

bool CNetEventPins::arm(CNetLogger& log, std::size_t ringBytes, std::string& why)
{
    if (!validRingBytes(ringBytes))
    {
        why = "the size of the events ring is not a power of two and a multiple of the page size: " +
              std::to_string(ringBytes);
        return false;
    }
    if (!m_oIter.arm(log, why))
        return false;
    if (armedWith(ringBytes))
        return true;
    log.traceMAX(__LINE__, "The connection events under %s are missing, of another version or size",
                 m_strDir.c_str());
    return load(log, ringBytes, why);
}

// Loads the programs on the iterator's names, attaches the hooks and pins
// everything, in place of whatever was pinned before.
bool CNetEventPins::load(CNetLogger& log, std::size_t ringBytes, std::string& why)
{
    // One rung: the hooks, with checked reads where no typed pointer is
    // given, or none (the snapshots alone record).
    const CNetKernelOffer& offer = kernelOffer(log);
    if (!offer.events())
    {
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

    CBpfLoaderLog loaderLog;
    struct Loaded
    {
        net_stat_events* skeleton = nullptr;
        bpf_link* links[3] = {nullptr, nullptr, nullptr};
        ~Loaded()
        {
            for (bpf_link* link : links)
                bpf_link__destroy(link);
            net_stat_events__destroy(skeleton);
        }
    } loaded;
    loaded.skeleton = net_stat_events__open();
    if (loaded.skeleton == nullptr)
    {
        why = errnoText("unable to open the connection events program", errno);
        return false;
    }
    FileDescriptor listeners = m_oIter.openListeners();
    if (!listeners.valid())
    {
        why = errnoText("unable to open the socket iterator's signed listeners", errno);
        return false;
    }
    if (bpf_map__reuse_fd(loaded.skeleton->maps.exe_names, names.get()) != 0 ||
        bpf_map__reuse_fd(loaded.skeleton->maps.held_listeners, listeners.get()) != 0 ||
        bpf_map__set_max_entries(loaded.skeleton->maps.events, static_cast<__u32>(ringBytes)) != 0)
    {
        why = errnoText("unable to prepare the connection events program", errno);
        return false;
    }
    if (net_stat_events__load(loaded.skeleton) != 0)
    {
        why = refusal("the kernel refused the connection events program", errno);
        if (!loaderLog.text().empty())
            log.traceMAX(__LINE__, "The loader said: %s", loaderLog.text().c_str());
        return false;
    }
    const int counters = bpf_map__fd(loaded.skeleton->maps.counters);
    if (!setMapWord(counters, BRENQUIL_EVENT_VERSION, programVersion()) ||
        !setMapWord(counters, BRENQUIL_EVENT_NAMES, namesId))
    {
        why = errnoText("unable to set up the connection events' counters", errno);
        return false;
    }
    // The old pins go first, their hooks with them (sockets they noted are
    // in their storage, not in the new one); the events their ring still
    // held are counted as lost in the new one.
    FileDescriptor oldRing(bpf_obj_get((m_strDir + "/" + kRing).c_str()));
    FileDescriptor oldCounters(bpf_obj_get((m_strDir + "/" + kCounters).c_str()));
    if (!disarm(log))
    {
        why = errnoText("unable to remove the connection events pinned under " + m_strDir, errno);
        return false;
    }
    if (oldRing.valid() && oldCounters.valid())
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
    // Listeners noted while no hooks watched them may have closed since,
    // their ports taken by other programs: the next reading notes those
    // that are there.
    brenquil_listener_key listener{};
    while (bpf_map_get_next_key(listeners.get(), nullptr, &listener) == 0)
        if (bpf_map_delete_elem(listeners.get(), &listener) != 0)
        {
            why = errnoText("unable to clear the socket iterator's signed listeners", errno);
            return false;
        }
    // Beside whatever else is attached there: links never replace.
    loaded.links[0] = bpf_program__attach_cgroup(loaded.skeleton->progs.note_start, cgroup.get());
    if (loaded.links[0] != nullptr)
        loaded.links[1] = bpf_program__attach_trace(loaded.skeleton->progs.note_state);
    if (loaded.links[1] != nullptr)
        loaded.links[2] = bpf_program__attach_cgroup(loaded.skeleton->progs.note_end, cgroup.get());
    if (loaded.links[2] == nullptr)
    {
        why = refusal(("unable to attach the connection events' hooks to " + cgroupRoot).c_str(), errno);
        if (!loaderLog.text().empty())
            log.traceMAX(__LINE__, "The loader said: %s", loaderLog.text().c_str());
        return false;
    }

    // The new hooks last: the pins are trusted once they are there.
    struct Pin
    {
        const char* name;
        bpf_map* map;
        bpf_link* link;
    };
    const Pin pins[] = {
        {kRing, loaded.skeleton->maps.events, nullptr},
        {kCounters, loaded.skeleton->maps.counters, nullptr},
        {kStorage, loaded.skeleton->maps.starts, nullptr},
        {kStartLink, nullptr, loaded.links[0]},
        {kStateLink, nullptr, loaded.links[1]},
        {kEndLink, nullptr, loaded.links[2]},
    };
    for (const Pin& pin : pins)
    {
        const std::string path = m_strDir + "/" + pin.name;
        const int failed =
            pin.map != nullptr ? bpf_map__pin(pin.map, path.c_str()) : bpf_link__pin(pin.link, path.c_str());
        if (failed != 0)
        {
            const int error = errno;
            (void)disarm(log);
            why = errnoText("unable to pin " + path, error);
            return false;
        }
    }
    log.traceMAX(__LINE__, "Armed the connection events under %s (ring of %zu bytes, hooks on %s)",
                 m_strDir.c_str(), ringBytes, cgroupRoot.c_str());
    return true;
}

bool CNetEventPins::disarm(CNetLogger& log)
{
    bool removed = true;
    int error = 0;
    for (const std::string& name : pinNames())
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
    if (!held.read(ring.get(), counters.get(), events, lost, why))
        return false;
    log.traceMAX(__LINE__, "Read %zu connection events under %s, %llu lost", events.size() - before,
                 m_strDir.c_str(), lost);
    return true;
}

bool CNetEventPins::drain(CNetLogger& log, std::vector<CNetSockEvent>& events, unsigned long long& lost,
                          std::string& why)
{
    CNetEventsHeld held;
    return read(log, events, lost, held, why) && held.release(why);
}

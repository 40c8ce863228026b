#include "linux/events/NetStatEvents.h"

#include "control/NetLogger.h"
#include "linux/bpf/NetHostShared.h"
#include "linux/bpf/NetStatBpf.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

CNetEventPins::CNetEventPins(const std::string& key)
    : m_strKey(key), m_strDir(std::string(CNetIterPins::baseDir()) + "/" + key), m_oIter(key)
{
}

const std::vector<std::string>& CNetEventPins::pinNames()
{
    static const std::vector<std::string> names{kStartLink,  kStateLink,      kEndLink,
                                                kStorage,    kRing,           kCounters,
                                                kRingBefore, kCountersBefore, BRENQUIL_PIN_LISTENERS};
    return names;
}

const std::vector<std::string>& CNetEventPins::legacyPinNames()
{
    static const std::vector<std::string> names{kStartLink, kStateLink, kEndLink, kStorage,
                                                BRENQUIL_PIN_LISTENERS};
    return names;
}

std::size_t CNetEventPins::ringFloor(std::size_t ringBytes)
{
    return ringBytes < kRingFloor ? ringBytes : kRingFloor;
}

std::size_t CNetEventPins::ringNeeded(unsigned long long told)
{
    std::size_t bytes = 4096;
    const unsigned long long need = 4 * told * kEventRoom;
    while (bytes < need && bytes < (std::size_t{1} << 31))
        bytes *= 2;
    return bytes;
}

bool CNetEventPins::namesStamps(unsigned long long (&stamps)[2]) const
{
    return m_oIter.controlWords(kArmedWords + 1, stamps, 2);
}

bool CNetEventPins::syncIfMoved(CNetLogger& log, const unsigned long long (&armedWith)[2], std::string& why)
{
    // The iterator's stamps as when the exploiter was found armed: the
    // hooks have its names.
    unsigned long long now[2] = {0, 0};
    if (!namesStamps(now) || (now[0] == armedWith[0] && now[1] == armedWith[1]))
        return true;
    unsigned int slot = 0;
    if (this->armedWith(0, ~std::size_t{0}, slot, why) != eArmedStale)
        return true;
    if (!resync(slot, why))
        return false;
    log.traceMAX(__LINE__, "The signed names under %s are put into the connection-event hooks anew",
                 m_strDir.c_str());
    return true;
}

bool CNetEventPins::resync(unsigned int slot, std::string& why)
{
    CNetHostLock host;
    CNetSharedHooks hooks;
    return host.take(CNetHostLock::eExclusive, why) && hooks.open(why) && syncMember(hooks, slot, why);
}

bool CNetEventPins::resize(CNetLogger& log, std::size_t ringBytes, unsigned long long told, std::string& why)
{
    FileDescriptor ring(bpf_obj_get((m_strDir + "/" + kRing).c_str()));
    FileDescriptor counters(bpf_obj_get((m_strDir + "/" + kCounters).c_str()));
    unsigned int size = 0;
    unsigned long long quiet = 0;
    if (!ring.valid() || !counters.valid() || mapId(ring.get(), &size) == 0 || !validRingBytes(ringBytes) ||
        !mapWord(counters.get(), BRENQUIL_EVENT_QUIET, quiet))
        return true;
    const std::size_t floor = ringFloor(ringBytes);
    const std::size_t want = ringNeeded(told);
    std::size_t next = size;
    const bool quieter = 16 * told * kEventRoom < size && size / 2 >= floor;
    if (want > size)
        next = want < ringBytes ? want : ringBytes;
    // Quiet: the ring is halved only once it has been for a while.
    else if (quieter && quiet + 1 >= kQuietDrains)
        next = size / 2;
    if (quieter && next == size)
        (void)setMapWord(counters.get(), BRENQUIL_EVENT_QUIET, quiet + 1);
    else if (!quieter && quiet != 0)
        (void)setMapWord(counters.get(), BRENQUIL_EVENT_QUIET, 0);
    if (next == size || next < floor)
        return true;
    CRefusal refusal;
    if (!load(log, next, next, refusal, why))
        return false;
    log.traceMID(__LINE__,
                 "The events ring under %s is now %zu KiB (was %u KiB): the last interval told %llu "
                 "connections",
                 m_strDir.c_str(), next / 1024, size / 1024, told);
    return true;
}

bool CNetEventPins::validRingBytes(std::size_t ringBytes)
{
    const long page = ::sysconf(_SC_PAGESIZE);
    return ringBytes != 0 && (ringBytes & (ringBytes - 1)) == 0 && page > 0 &&
           ringBytes % static_cast<std::size_t>(page) == 0 && ringBytes <= (std::size_t{1} << 31);
}

CNetEventPins::eArmed CNetEventPins::armedWith(std::size_t smallest, std::size_t largest, unsigned int& slot,
                                               std::string& why) const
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
    FileDescriptor ring(bpf_obj_get((m_strDir + "/" + kRing).c_str()));
    if (!ring.valid())
        return missing("ring");
    unsigned long long version = 0;
    unsigned long long words[3] = {0, 0, 0};
    unsigned int size = 0;
    const unsigned int id = mapId(ring.get(), &size);
    if (!mapWord(counters.get(), BRENQUIL_EVENT_VERSION, version) || id == 0 ||
        !m_oIter.controlWords(kArmedWords, words, 3))
        return missing("pins");
    const unsigned long long hint = words[0];
    const unsigned long long namesStamp = words[1];
    const unsigned long long inodesStamp = words[2];
    if (version != CNetEventPins::programVersion() || size < smallest || size > largest)
        return eArmedNo;
    CNetSharedHooks hooks;
    if (!hooks.open(why))
        return why.empty() ? eArmedNo : eArmedUnknown;
    CNetEventMember member{};
    // Named in its slot, and its ring in there (a run that failed as it
    // freed the slot may have taken the ring out and not the name).
    if (!hooks.memberOf(m_strKey, static_cast<unsigned int>(hint - 1), slot, member) ||
        member.m_nRing != id || !hooks.holds(slot, id))
        return eArmedNo;
    return member.m_ullNamesStamp == namesStamp && member.m_ullInodesStamp == inodesStamp &&
                   hint == slot + 1ULL
               ? eArmedYes
               : eArmedStale;
}

bool CNetEventPins::armed() const
{
    std::string why;
    unsigned int slot = 0;
    return armedWith(0, ~std::size_t{0}, slot, why) == eArmedYes;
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
    unsigned int slot = 0;
    switch (armedWith(ringFloor(ringBytes), ringBytes, slot, why))
    {
    case eArmedYes:
        // A snapshot also looks for slots whose exploiter went without a
        // word (its pins removed by hand or with its package): their
        // hooks' work, and their rings, are freed by the next mend.
        if (!retry && CNetSharedHooks().anyGone())
            mendHost(log);
        return true;
    case eArmedStale:
        // In the hooks: only the names and signed files to put in anew.
        if (resync(slot, why))
            return true;
        m_bCouldNotLook = true;
        return false;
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
    const bool loaded = load(log, ringFloor(ringBytes), ringBytes, refusal, why);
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
    if (!m_oIter.controlWord(BRENQUIL_CONTROL_EVENTS_REFUSED, stamp) ||
        stamp != CNetEventPins::programVersion() || !m_oIter.controlWord(BRENQUIL_CONTROL_EVENTS_WHY, how))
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
    const bool kept =
        refusal.m_eKind == eRefusedNot
            ? m_oIter.setControlWord(BRENQUIL_CONTROL_EVENTS_REFUSED, 0)
            : m_oIter.setControlWord(BRENQUIL_CONTROL_EVENTS_WHY, how) &&
                  m_oIter.setControlWord(BRENQUIL_CONTROL_EVENTS_REFUSED, CNetEventPins::programVersion());
    if (!kept)
        log.traceMAX(__LINE__, "The refusal of the connection events is not remembered (errno=%d)", errno);
}

void CNetEventPins::mendHost(CNetLogger& log)
{
    CNetHostLock host;
    std::string why;
    if (host.take(CNetHostLock::eExclusive, why))
        CNetSharedHooks::mend(log, false);
    else
        log.traceMID(__LINE__, "The host's connection-event hooks are not looked after: %s", why.c_str());
}

bool CNetEventPins::disarm(CNetLogger& log)
{
    // Nothing of the events pinned, no slot noted: nothing to take out.
    // (A slot taken by a run killed before it pinned the ring is freed by
    // the next mend: its member's directory pins no such ring.)
    unsigned long long noted = 0;
    bool pinned = m_oIter.controlWord(BRENQUIL_CONTROL_EVENTS_SLOT, noted) && noted != 0;
    for (const std::string& name : pinNames())
        pinned = pinned || ::access((m_strDir + "/" + name).c_str(), F_OK) == 0 || errno != ENOENT;
    if (!pinned)
        return true;
    // Out of the hooks first: they write into its ring no more, and go
    // when they serve no one else.
    CNetHostLock host;
    std::string why;
    if (!host.take(CNetHostLock::eExclusive, why))
    {
        log.traceMID(__LINE__, "The connection events under %s are not disarmed: %s", m_strDir.c_str(),
                     why.c_str());
        return false;
    }
    CNetSharedHooks::leave(log, m_strKey);
    unsigned long long slot = 0;
    if (m_oIter.controlWord(BRENQUIL_CONTROL_EVENTS_SLOT, slot) && slot != 0)
        (void)m_oIter.setControlWord(BRENQUIL_CONTROL_EVENTS_SLOT, 0);
    const bool removed = removePins(log, pinNames());
    const int error = errno;
    CNetSharedHooks::mend(log, false);
    errno = error;
    return removed;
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

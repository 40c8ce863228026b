// The forms of a socket scan, each one owner scan (linux/NetStatOwners.h)
// read and matched in the form's order.

#include "linux/NetStatScaner.h"

#include "control/NetLogger.h"
#include "linux/bpf/NetStatBpf.h"
#include "linux/events/NetStatClosed.h"
#include "linux/events/NetStatEvents.h"
#include "linux/iter/NetStatIter.h"
#include "linux/iter/NetStatPins.h"
#include "linux/proc/NetStatOwners.h"
#include "platform/FileDescriptor.h"

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <utility>
#include <vector>

namespace
{

// The rows-first frame shared by the list and sink forms: match runs only after readOwnTables gave
// eNetOk, and either failure goes back to the caller unchanged. The form's lambda decides where
// the infos go.
template <typename Match> eNetResult scan(CNetOwnerScan& scan, Match match)
{
    CNetLogger log(__LINE__, __FILE__, "CNetStatScaner::GetNetStats");
    eNetResult result = scan.readOwnTables(log);
    if (result != eNetOk)
        return result;
    result = match();
    if (result != eNetOk)
        log.traceMID(__LINE__, "matchINode failed code=%s", GetResultTextCode(result));
    return result;
}

} // namespace

eNetResult CNetStatScaner::GetNetStats(CNetConfig& config, std::list<CNetStatInfo>& out)
{
    // The null pointer stands for no path set; the overloads with a set pass its address, and the
    // caller's set outlives the local scan.
    CNetOwnerScan state(config, nullptr);
    return scan(state, [&state, &out] { return state.matchINode(out); });
}

eNetResult CNetStatScaner::GetNetStats(CNetConfig& config, std::list<CNetStatInfo>& out,
                                       const std::set<std::string>& executablePaths)
{
    CNetOwnerScan state(config, &executablePaths);
    return scan(state, [&state, &out] { return state.matchINode(out); });
}

eNetResult CNetStatScaner::GetNetStats(CNetConfig& config, CNetStatSink& sink,
                                       const std::set<std::string>& executablePaths, eNetScanOrder order)
{
    // The iterator is tried only when an exploiter was named and procRoot gives the live /proc.
    // With a tree named in its place, the tables of that tree are read.
    if (!m_strIterOwner.empty() && procRoot() == "/proc")
    {
        CNetLogger log(__LINE__, __FILE__, "CNetStatScaner::GetNetStats");
        CNetIterPins pins(m_strIterOwner);
        CNetIterScan iterator(config, executablePaths, pins);
        const CNetIterOutcome outcome = iterator.scan(log, sink);
        // m_bUsed decides, not the result: a failure of an iterator that was used is returned as
        // it is, and only an unused one leads on to the tables.
        if (outcome.m_bUsed)
            return outcome.m_eResult;
        log.traceMID(__LINE__, "Reading the socket tables, not the kernel socket iterator: %s",
                     outcome.m_strWhy.c_str());
    }
    CNetOwnerScan state(config, &executablePaths);
    // Holders first bypasses the scan helper, which would read the tables before any matching.
    if (order == eNetScanHoldersFirst)
    {
        CNetLogger log(__LINE__, __FILE__, "CNetStatScaner::GetNetStats");
        return state.scanHoldersFirst(log, sink);
    }
    return scan(state, [&state, &sink] { return state.matchINode(sink); });
}

bool armKernelIterator(const std::string& exploiter, const std::set<std::string>& executablePaths,
                       std::string& why)
{
    // A tree named in place of /proc is read through its text tables only.
    if (procRoot() != "/proc")
        return true;
    CNetLogger log(__LINE__, __FILE__, "armKernelIterator");
    CNetIterPins pins(exploiter);
    return pins.arm(log, executablePaths, why);
}

bool removeKernelObjects(const std::string& exploiter)
{
    CNetLogger log(__LINE__, __FILE__, "removeKernelObjects");
    CNetIterPins pins(exploiter);
    if (!pins.there())
        return true;
    std::string why;
    if (!safePinTree(CNetIterPins::baseDir(), pins.dir(), why))
    {
        log.traceMIN(__LINE__, "The kernel objects of this exploiter are not removed: %s", why.c_str());
        errno = ELOOP;
        return false;
    }
    // The connection events first: their hooks use the iterator's names,
    // and their pins share its directory.
    const bool disarmed = CNetEventPins(exploiter).disarm(log);
    const int error = errno;
    const bool removed = pins.remove(log);
    // The first failure is the one to tell: the directory stays behind it.
    if (!disarmed)
        errno = error;
    return disarmed && removed;
}

namespace
{

// The escaped id is cut at this many bytes: with '@' and two 20-digit
// numbers the name stays well under the 255 bytes a name may have, and
// the identity keeps it apart from any other cache directory's.
constexpr std::size_t kKeyIdBytes = 160;

} // namespace

std::string kernelObjectsKey(const std::string& exploiter, const struct stat& cacheDir)
{
    // The BPF file system refuses a name with a '.', and an id may hold any
    // byte: all but a plain few are escaped, '@' and '%' among them, so the
    // first '@' ends the id.
    static const char kHex[] = "0123456789ABCDEF";
    std::string key;
    for (const char c : exploiter)
    {
        const unsigned char byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                           (byte >= '0' && byte <= '9') || byte == '_' || byte == '-';
        const std::size_t length = plain ? 1 : 3;
        if (key.size() + length > kKeyIdBytes)
            break;
        if (plain)
            key += c;
        else
        {
            key += '%';
            key += kHex[byte >> 4];
            key += kHex[byte & 0xf];
        }
    }
    key += '@';
    key += std::to_string(static_cast<unsigned long long>(cacheDir.st_dev));
    key += '-';
    key += std::to_string(static_cast<unsigned long long>(cacheDir.st_ino));
    return key;
}

void adoptKernelObjects(const std::string& exploiter, const struct stat& cacheDir)
{
    // Only a name that an earlier build could have made is looked for.
    if (procRoot() != "/proc" || exploiter.empty() || exploiter == "." || exploiter == ".." ||
        exploiter.find('/') != std::string::npos || !bpfFileSystemThere())
        return;
    CNetLogger log(__LINE__, __FILE__, "adoptKernelObjects");
    const std::string key = kernelObjectsKey(exploiter, cacheDir);
    const CNetIterPins plain(exploiter);
    struct stat st;
    if (::lstat(plain.dir().c_str(), &st) != 0)
        return;
    std::string why;
    if (!safePinTree(CNetIterPins::baseDir(), plain.dir(), why))
    {
        log.traceMID(__LINE__, "The pins under %s are left as they are: %s", plain.dir().c_str(),
                     why.c_str());
        return;
    }
    unsigned long long dev = 0;
    unsigned long long ino = 0;
    if (!plain.ownerIdentity(dev, ino) || dev != static_cast<unsigned long long>(cacheDir.st_dev) ||
        ino != static_cast<unsigned long long>(cacheDir.st_ino))
    {
        log.traceMAX(__LINE__, "The pins under %s are not this cache directory's: left as they are",
                     plain.dir().c_str());
        return;
    }
    // Renamed within the base opened without following a link; keyed pins
    // already there stay, and the plain ones are swept with their owner.
    FileDescriptor base(::open(CNetIterPins::baseDir(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!base.valid() ||
        ::renameat2(base.get(), exploiter.c_str(), base.get(), key.c_str(), RENAME_NOREPLACE) != 0)
    {
        log.traceMID(__LINE__, "The pins under %s are not adopted as %s (errno=%d)", plain.dir().c_str(),
                     key.c_str(), errno);
        return;
    }
    log.traceMID(__LINE__, "The pins of an earlier build under %s are adopted as %s/%s", plain.dir().c_str(),
                 CNetIterPins::baseDir(), key.c_str());
}

void ownKernelObjects(const std::string& cacheDir)
{
    CNetIterPins::setOwner(cacheDir);
}

void sweepKernelObjects()
{
    if (procRoot() != "/proc" || !bpfFileSystemThere())
        return;
    CNetLogger log(__LINE__, __FILE__, "sweepKernelObjects");
    DIR* base = ::opendir(CNetIterPins::baseDir());
    if (base == nullptr)
        return;
    std::vector<std::string> exploiters;
    bool hooks = false;
    while (const dirent* entry = ::readdir(base))
        if (entry->d_type == DT_DIR && entry->d_name[0] == '@')
            hooks = true;
        else if (entry->d_type == DT_DIR && std::strcmp(entry->d_name, ".") != 0 &&
                 std::strcmp(entry->d_name, "..") != 0)
            exploiters.emplace_back(entry->d_name);
    ::closedir(base);
    for (const std::string& exploiter : exploiters)
    {
        std::string owner;
        if (!CNetIterPins(exploiter).ownerGone(owner))
            continue;
        log.traceMID(__LINE__, "The kernel objects under %s/%s are swept: their cache directory %s is gone",
                     CNetIterPins::baseDir(), exploiter.c_str(), owner.c_str());
        (void)removeKernelObjects(exploiter);
    }
    // And the slots of the host's hooks whose exploiter is gone, and hooks
    // that serve no one (a run killed as it made them).
    if (hooks)
        CNetEventPins::mendHost(log);
}

void tellForeignKernelObjects()
{
    if (procRoot() != "/proc")
        return;
    CNetLogger log(__LINE__, __FILE__, "tellForeignKernelObjects");
    CNetEventPins::tellForeignHooks(log);
}

bool armConnectionEvents(const std::string& exploiter, std::size_t ringBytes, std::string& why,
                         bool* remembered)
{
    if (remembered != nullptr)
        *remembered = false;
    if (procRoot() != "/proc")
    {
        why = "the scanner reads a tree named in place of /proc";
        return false;
    }
    CNetLogger log(__LINE__, __FILE__, "armConnectionEvents");
    CNetEventPins events(exploiter);
    const bool armed = events.arm(log, ringBytes, why);
    if (remembered != nullptr)
        *remembered = events.remembered();
    return armed;
}

bool disarmConnectionEvents(const std::string& exploiter)
{
    CNetLogger log(__LINE__, __FILE__, "disarmConnectionEvents");
    CNetEventPins events(exploiter);
    return events.disarm(log);
}

std::string connectionEventHooksDir()
{
    return CNetEventPins::sharedDir();
}

CNetEventsRead readConnectionEvents(const std::string& exploiter, std::size_t ringBytes, CNetConfig& config,
                                    const std::set<std::string>& executablePaths, CNetClosedSink& sink)
{
    if (procRoot() != "/proc")
    {
        CNetEventsRead unused;
        unused.m_strWhy = "the scanner reads a tree named in place of /proc";
        return unused;
    }
    CNetLogger log(__LINE__, __FILE__, "readConnectionEvents");
    CNetClosedScan closed(config, executablePaths);
    CNetEventsRead read = closed.read(log, exploiter, ringBytes, sink);
    read.m_strKey = exploiter;
    read.m_nRingBytes = ringBytes;
    return read;
}

bool releaseConnectionEvents(CNetEventsRead& read, std::string& why)
{
    std::shared_ptr<CNetEventsHeld> held = std::move(read.m_pHeld);
    if (held == nullptr)
        return true;
    if (!held->release(why))
        return false;
    // The ring for the next interval, from what this one needed; and the
    // names the scan may have moved, into the hooks.
    CNetLogger log(__LINE__, __FILE__, "releaseConnectionEvents");
    CNetEventPins events(read.m_strKey);
    std::string failed;
    if (!events.resize(log, read.m_nRingBytes, read.m_ullEvents + read.m_ullLost + read.m_ullLostUnconfirmed,
                       failed))
        log.traceMID(__LINE__, "The events ring keeps its size: %s", failed.c_str());
    if (!events.syncIfMoved(log, read.m_aNamesStamps, failed))
        log.traceMID(__LINE__, "The signed names stay in the connection-event hooks as they were: %s",
                     failed.c_str());
    return true;
}

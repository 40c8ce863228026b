#ifndef BRENQUIL_NETSTATSCANER_H
#define BRENQUIL_NETSTATSCANER_H

// What the rest of the program sees of socket scanning: the entry point,
// the info of one socket, the state names and the socket tables by number,
// and the directory that stands for /proc. The program outside src/linux
// includes no other header of it.

#include "NetConfig.h"
#include "control/NetResult.h"
#include "platform/String.h"

#include <cstddef>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <sys/stat.h>

// The number of socket states the kernel numbers, and their names indexed
// by that number.
constexpr unsigned int kNetStateCount = 13;
extern const char* const states[kNetStateCount];

// The socket tables a scan reads, in its order: TCPv4, UDPv4, TCPv6, UDPv6.
constexpr int kNetTableCount = 4;
// The place of a pair (protocol 2 TCP or 1 UDP, version 4 or 6) in that
// order, or -1 for a pair that is no table.
int netTableIndex(int protocol, int version);

// The directory that stands for /proc: BRENQUIL_PROC_ROOT when set and not
// empty, "/proc" otherwise. Read on every call.
std::string procRoot();

// One socket of one process, as seen in one scan.
class CNetStatInfo
{
public:
    CNetStatInfo() = default;
    CNetStatInfo(const CNetStatInfo&) = default;
    CNetStatInfo& operator=(const CNetStatInfo&) = default;

    String m_strPath;
    String m_strUser;
    String m_strSrcAddress;
    String m_strDstAddress;
    String m_strProtocolType;
    String m_strProtocolState;
    String m_strReserved;
    unsigned long long m_ullSize = 0;
    unsigned long long m_ullPid = 0;
    unsigned int m_nSrcPort = 0;
    unsigned int m_nDstPort = 0;
    unsigned int m_nProtocolVersion = 0;
};

// Takes the infos of a scan one at a time, as the scan finds them.
class CNetStatSink
{
public:
    virtual ~CNetStatSink() = default;
    // The info is the scan's own and changes after the call: keep a copy of
    // what is needed. A result other than eNetOk ends the scan with it.
    virtual eNetResult Take(const CNetStatInfo& info) = 0;
    // At most how many infos are to come, when a source knows before the
    // first: room for them can be made at once.
    virtual void Expect(std::size_t infos) { (void)infos; }
    // Whether an info taken twice counts once (the sink notes keys): a
    // source may then hand infos on while it still reads, and read again.
    virtual bool TakesKeys() const { return false; }
};

// The order of a scan for a signature set. Holders first: the signed
// processes are walked, then the table rows stream past their sockets, and
// no row store is built. Rows first: the rows are stored, then every step of
// the walk can be traced in the order of the store.
enum eNetScanOrder
{
    eNetScanHoldersFirst,
    eNetScanRowsFirst,
};

// The one entry point of socket scanning.
class CNetStatScaner
{
public:
    CNetStatScaner() {}
    ~CNetStatScaner() {}

    // With an exploiter named, the scan of a signature set on the live /proc
    // reads through that exploiter's pinned kernel iterator (made when it is
    // gone) where the kernel allows it, and through the socket tables where
    // it does not, with the reason traced. The infos are the same, but that
    // the iterator also finds a socket held in another namespace than the
    // one it was made in.
    void UseKernelIterator(const std::string& exploiter) { m_strIterOwner = exploiter; }

    // Hands one info per socket per holding descriptor to sink, walking only
    // the processes whose executable path is in the set: rows first in the
    // order the list forms append them, holders first in table order. No
    // info is kept after it was handed on.
    eNetResult GetNetStats(CNetConfig& config, CNetStatSink& sink,
                           const std::set<std::string>& executablePaths,
                           eNetScanOrder order = eNetScanHoldersFirst);

    // Appends one info per socket per holding descriptor.
    eNetResult GetNetStats(CNetConfig& config, std::list<CNetStatInfo>& out);
    // The same, walking the descriptors only of processes whose executable
    // path (narrow text) is in the set; the infos that could match a
    // signature are the same as without the set.
    eNetResult GetNetStats(CNetConfig& config, std::list<CNetStatInfo>& out,
                           const std::set<std::string>& executablePaths);

private:
    std::string m_strIterOwner;
};

// Takes the infos of connections that closed since the last snapshot, with
// when they were open (seconds of the records' clock).
class CNetClosedSink
{
public:
    virtual ~CNetClosedSink() = default;
    virtual eNetResult Take(const CNetStatInfo& info, unsigned long long start, unsigned long long end) = 0;
};

class CNetEventsHeld;

// How a reading of the connection events ended: unused, with why, when
// they could not be had; else with its result, the events read and the
// count of those the kernel could not keep since the last reading. The
// events stay in the ring, held, until releaseConnectionEvents gives their
// room back: a snapshot that stores nothing leaves them to the next one.
struct CNetEventsRead
{
    bool m_bUsed = false;
    eNetResult m_eResult = eNetOk;
    std::string m_strWhy;
    unsigned long long m_ullEvents = 0;
    unsigned long long m_ullLost = 0;
    // Apart: those of processes whose executable has a signed name but is
    // no signed file (a file replaced since, another's copy), which may fill
    // only their share of the ring.
    unsigned long long m_ullLostUnconfirmed = 0;
    std::shared_ptr<CNetEventsHeld> m_pHeld;
    // Whose ring, and its largest size, for the ring's size after release;
    // the iterator's stamps of its names as the hooks had them, for the
    // names a scan moves.
    std::string m_strKey;
    std::size_t m_nRingBytes = 0;
    unsigned long long m_aNamesStamps[2] = {~0ULL, ~0ULL};
};

// The connection events of an exploiter, on the live /proc: armed by its
// setup (false with why when the kernel or the machine does not allow
// them), read by each snapshot (the hooks armed again where they are
// not), disarmed by a setup without them; clean removes them with the
// iterator's pins. ringBytes is a power of two of at least a page.
// A refusal of the kernel's is remembered (remembered set, when given):
// snapshots do not try again before the next boot or upgrade.
bool armConnectionEvents(const std::string& exploiter, std::size_t ringBytes, std::string& why,
                         bool* remembered = nullptr);
bool disarmConnectionEvents(const std::string& exploiter);
// The directory of the host's connection-event hooks of this build, which
// every exploiter with events on shares ("end" is the release hook's pin).
std::string connectionEventHooksDir();
CNetEventsRead readConnectionEvents(const std::string& exploiter, std::size_t ringBytes, CNetConfig& config,
                                    const std::set<std::string>& executablePaths, CNetClosedSink& sink);
// Takes the events of read out of the ring, once what they became is
// stored; false with why set when the ring could not be told (the next
// reading then sees them again). Nothing held is no failure.
bool releaseConnectionEvents(CNetEventsRead& read, std::string& why);

// The pinned kernel objects of an exploiter's scans: made by its setup on
// the live /proc with the executables it signs (full paths, as written and
// where they lead; false with why when the kernel does not allow them),
// removed with the connection events by its clean (false with errno set
// when some stayed).
bool armKernelIterator(const std::string& exploiter, const std::set<std::string>& executablePaths,
                       std::string& why);
bool removeKernelObjects(const std::string& exploiter);
// The name of the directory under /sys/fs/bpf/brenquil that holds the
// kernel objects of exploiter whose cache directory is cacheDir (its
// fstat): the id with every byte but letters, digits, '_' and '-' written
// as %XX, cut to a length that keeps the name a valid one, then '@' and
// the directory's device and inode in decimal. Two installations that
// share an exploiter id keep apart pins, and the package's removal finds
// its own by the identity of its cache directories. The functions here
// that take an exploiter take this name.
std::string kernelObjectsKey(const std::string& exploiter, const struct stat& cacheDir);
// Pins of an earlier build, named by the exploiter id alone, become this
// cache directory's (renamed to its key) where their owner is this very
// directory and no keyed ones are there yet; any other are left, to be
// swept once their owner is gone.
void adoptKernelObjects(const std::string& exploiter, const struct stat& cacheDir);
// The cache directory (a path) that owns the kernel objects this run makes,
// noted in them; sweepKernelObjects removes those of every exploiter whose
// owner is gone (its cache directory removed without a clean, or made anew).
void ownKernelObjects(const std::string& cacheDir);
void sweepKernelObjects();
// Tells at MIN connection-event hooks of ours on the cgroup root that no pin
// of this BPF file system holds (one moved away or mounted over), which no
// removal here can reach.
void tellForeignKernelObjects();

#endif

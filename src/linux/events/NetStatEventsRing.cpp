#include "linux/events/NetStatEventsRing.h"

#include "linux/bpf/NetStatBpf.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>

namespace
{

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

// Appends the events of the ring's data (of size bytes) from position to
// written, moving position past them: up to the first record reserved and
// not yet written, which waits for the next reading with what follows it.
// Records too short to be events are not recorded, so they are counted in
// skipped. False with why set for a ring that cannot be read.
bool readRecords(const unsigned char* data, unsigned int size, unsigned long long written,
                 unsigned long long& position, std::vector<CNetSockEvent>& events,
                 unsigned long long& skipped, std::string& why)
{
    const unsigned long long mask = size - 1;
    try
    {
        while (position < written)
        {
            const unsigned char* record = data + (position & mask);
            const std::uint32_t word =
                __atomic_load_n(reinterpret_cast<const std::uint32_t*>(record), __ATOMIC_ACQUIRE);
            if ((word & kRecordBusy) != 0)
                return true;
            const std::uint32_t length = word & ~(kRecordBusy | kRecordDiscarded);
            const unsigned long long step = (length + kRecordHeader + 7) / 8 * 8;
            if (step > size)
            {
                why = "a record longer than the events ring";
                return false;
            }
            if ((word & kRecordDiscarded) == 0 && length < sizeof(CNetSockEvent))
                ++skipped;
            else if ((word & kRecordDiscarded) == 0)
            {
                CNetSockEvent event;
                std::memcpy(&event, record + kRecordHeader, sizeof event);
                events.push_back(event);
            }
            position += step;
        }
    }
    catch (const std::bad_alloc&)
    {
        why = "out of memory while reading the events ring";
        return false;
    }
    return true;
}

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
    unsigned long long skipped = 0;
    if (!readRecords(data, size, written, position, events, skipped, why))
        return false;
    // The count is read after the events: what failed meanwhile is this
    // reading's or the next one's, never both.
    unsigned long long total = 0;
    unsigned long long taken = 0;
    unsigned long long unconfirmed = 0;
    unsigned long long unconfirmedTaken = 0;
    if (!mapWord(counters, BRENQUIL_EVENT_LOST, total) ||
        !mapWord(counters, BRENQUIL_EVENT_LOST_READ, taken) ||
        !mapWord(counters, BRENQUIL_EVENT_LOST_UNCONFIRMED, unconfirmed) ||
        !mapWord(counters, BRENQUIL_EVENT_LOST_UNCONFIRMED_READ, unconfirmedTaken))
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
    m_ullUnconfirmedTotal = unconfirmed;
    m_ullUnconfirmedLost = unconfirmed - unconfirmedTaken;
    m_ullEnd = position;
    m_nPage = page;
    m_pReader = reader.release();
    return true;
}

unsigned long long CNetEventsHeld::lostUnconfirmed() const
{
    return m_ullUnconfirmedLost + (m_pBefore != nullptr ? m_pBefore->lostUnconfirmed() : 0);
}

void CNetEventsHeld::holdBefore(std::unique_ptr<CNetEventsHeld> before, std::vector<std::string> pins)
{
    m_pBefore = std::move(before);
    m_listBeforePins = std::move(pins);
}

bool CNetEventsHeld::release(std::string& why)
{
    if (m_pBefore != nullptr)
    {
        // Read to its end: nothing more comes into it, and it goes.
        if (!m_pBefore->release(why))
            return false;
        for (const std::string& pin : m_listBeforePins)
            if (!unlinkPin(pin))
            {
                why = errnoText("unable to remove " + pin, errno);
                return false;
            }
        m_pBefore.reset();
    }
    if (m_pReader == nullptr)
        return true;
    // The room first: a count that could not be noted as read is told
    // again, which is better than events read twice.
    __atomic_store_n(static_cast<unsigned long*>(m_pReader), static_cast<unsigned long>(m_ullEnd),
                     __ATOMIC_RELEASE);
    unmap();
    const bool noted =
        setMapWord(m_oCounters.get(), BRENQUIL_EVENT_LOST_READ, m_ullTotal) &&
        setMapWord(m_oCounters.get(), BRENQUIL_EVENT_LOST_UNCONFIRMED_READ, m_ullUnconfirmedTotal);
    if (!noted)
        why = errnoText("unable to note the connection events' lost count as read", errno);
    m_oCounters.reset();
    return noted;
}

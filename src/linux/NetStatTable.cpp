/*
 * Reads one of the kernel's text socket tables into InfoNet records, and keeps such records in a
 * growable array searched by inode. readInfoNet drives the reading: TableRows opens the table,
 * PieceReader cuts it into lines, parseInfoNetLine fills a zeroed row, CRowFilter judges it, and
 * the caller's callback receives it. No line may be asked for before open() has succeeded, and
 * end() tells a complete read from a failed one. CNetStatRows is separate from that path: rows are
 * appended, then sorted, and only then searched.
 */
#include "linux/NetStatRows.h"

#include "control/NetLogger.h"
#include "platform/FileDescriptor.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <unistd.h>
#include <vector>

// Indexed by state number, so the order is fixed: 1 gives ESTABLISHED, 10 gives LISTEN. An index
// above 12 must be brought into range first, as CRowFilter::accept does.
const char* const states[13] = {
    "UNKNOWN", "ESTABLISHED", "SYN_SENT", "SYN_RCVD", "FIN_WAIT1", "FIN_WAIT2", "TIME_WAIT",
    "CLOSED",  "CLOSE_WAIT",  "LAST_ACK", "LISTEN",   "CLOSING",   "UNKNOWN",
};

CNetStatRows::~CNetStatRows()
{
    std::free(NetStatData);
}

// Takes over the block, so only one of the two objects frees it. The source is left empty, and a
// later append to it allocates 512 rows anew.
CNetStatRows::CNetStatRows(CNetStatRows&& other) noexcept
    : NetStatData(other.NetStatData), size(other.size), total(other.total)
{
    other.NetStatData = nullptr;
    other.size = 512;
    other.total = 0;
}

bool CNetStatRows::allocate()
{
    if (NetStatData == nullptr)
        NetStatData = static_cast<InfoNet*>(std::calloc(static_cast<std::size_t>(size), sizeof(InfoNet)));
    return NetStatData != nullptr;
}

bool CNetStatRows::append(const InfoNet& row)
{
    if (!allocate())
        return false;
    if (total == size)
    {
        // Doubles the capacity, for example from 512 to 1024 rows. The product is formed in size_t
        // because at 2^30 rows it reaches 2^31, which an int cannot hold; growth is then refused.
        std::size_t grownRows = 2 * static_cast<std::size_t>(total);
        void* grown = grownRows > static_cast<std::size_t>(INT32_MAX)
                          ? nullptr
                          : std::realloc(NetStatData, grownRows * sizeof(InfoNet));
        // A failed realloc leaves the old block in place, so the rows already stored stay valid.
        if (grown == nullptr)
            return false;
        NetStatData = static_cast<InfoNet*>(grown);
        size = static_cast<int>(grownRows);
    }
    NetStatData[total++] = row;
    return true;
}

void CNetStatRows::sort()
{
    // std::sort in place: no second array of rows while the records are
    // loaded. Only inode 0 (sockets that no descriptor holds) repeats in the
    // tables, so the order among equal inodes does not matter.
    if (total > 0)
        std::sort(NetStatData, NetStatData + total,
                  [](const InfoNet& a, const InfoNet& b) { return a.inode < b.inode; });
}

// The rows must have been sorted since the last append. Null means no such inode; among equal
// inodes any one row may come back. The pointer is good only until the array is sorted, grown or
// freed.
InfoNet* CNetStatRows::find(unsigned long long inode)
{
    if (total == 0)
        return nullptr;
    // The key is a bare number while the elements are whole rows. This works because compare reads
    // only the leading bytes of each, so inode has to remain the first member of InfoNet.
    return static_cast<InfoNet*>(
        std::bsearch(&inode, NetStatData, static_cast<std::size_t>(total), sizeof(InfoNet), compare));
}

eProcLook procLookOf(int error)
{
    // A process that ends meanwhile shows up as ENOENT when its entry is opened, or as ESRCH when
    // an entry already open is read.
    if (error == ENOENT || error == ESRCH)
        return eProcGone;
    if (error == EACCES || error == EPERM)
        return eProcRefused;
    return eProcFailed;
}

// Parses head[digits], such as socket:[4021] with the head "socket:" and n = 13. The text needs no
// terminating NUL. On false, value may already hold 0 or the digits read so far.
bool bracketedNumber(const char* text, std::size_t n, const char* head, unsigned long long& value)
{
    const std::size_t h = std::strlen(head);
    if (n < h + 3 || std::memcmp(text, head, h) != 0 || text[h] != '[' || text[n - 1] != ']')
        return false;
    value = 0;
    for (std::size_t i = h + 1; i + 1 < n; ++i)
    {
        if (text[i] < '0' || text[i] > '9')
            return false;
        const unsigned long long digit = static_cast<unsigned long long>(text[i] - '0');
        // Refuses a digit before it overflows. With 64 bits, after 1844674407370955161 a 5 still
        // passes, since (max - 5) / 10 equals that prefix; for a 6 the quotient is one lower and
        // the digit is refused.
        if (value > (~0ull - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    return true;
}

int compare(void const* a, void const* b)
{
    unsigned long long left = 0;
    unsigned long long right = 0;
    std::memcpy(&left, a, sizeof left);
    std::memcpy(&right, b, sizeof right);
    if (left == right)
        return 0;
    // Compared and not subtracted, since a 64-bit difference does not fit the int result.
    return left > right ? 1 : -1;
}

// The environment variable puts another directory tree in the place of /proc; an empty value
// counts as unset.
std::string procRoot()
{
    const char* root = std::getenv("BRENQUIL_PROC_ROOT");
    if (root == nullptr || *root == '\0')
        return "/proc";
    return root;
}

namespace
{

struct TableName
{
    int protocol;
    int version;
    const char* file; // in the namespace's net directory
    const char* message;
};

const TableName kTables[] = {
    {2, 4, "/tcp", "Cannot open /proc/net/tcp"},
    {1, 4, "/udp", "Cannot open /proc/net/udp"},
    {2, 6, "/tcp6", "Cannot open /proc/net/tcp6"},
    {1, 6, "/udp6", "Cannot open /proc/net/udp6"},
};

// Hands out the table in the pieces that a 512-byte fgets buffer would
// yield: whole lines of up to 511 characters with their line end, and
// longer lines cut into 511-character pieces, each a line of its own.
// The file itself is read in large blocks.
class PieceReader
{
public:
    explicit PieceReader(int fd) : m_nFd(fd), m_buffer(kBlock) {}

    // Copies the next piece, NUL-terminated, into line (512 bytes); false at
    // the end of the file or on a read error (then error() is its errno).
    bool next(char* line)
    {
        for (;;)
        {
            // Unread bytes lie between m_nBegin and m_nEnd. The search covers at most 511 of them,
            // which leaves room for the NUL in line.
            std::size_t avail = m_nEnd - m_nBegin;
            const char* start = m_buffer.data() + m_nBegin;
            std::size_t scan = avail < kPiece ? avail : kPiece;
            const void* nl = std::memchr(start, '\n', scan);
            // Stays 0 while the buffer holds only the start of a line and more may follow; the
            // loop then fills and looks again. A 600-character line comes out as 511 and 89, and a
            // last line without a line end is handed out once the file has ended.
            std::size_t take = 0;
            if (nl != nullptr)
                take = static_cast<std::size_t>(static_cast<const char*>(nl) - start) + 1;
            else if (avail >= kPiece || (m_bEof && avail > 0))
                take = scan;
            if (take > 0)
            {
                std::memcpy(line, start, take);
                line[take] = '\0';
                m_nBegin += take;
                return true;
            }
            if (m_bEof)
                return false;
            fill();
        }
    }

    int error() const { return m_nError; }

private:
    // Called only with fewer than 511 bytes unread, so once they are moved to the front there is
    // always room to read into, and a result of 0 can only mean the end of the file.
    void fill()
    {
        std::size_t avail = m_nEnd - m_nBegin;
        if (m_nBegin > 0 && avail > 0)
            std::memmove(m_buffer.data(), m_buffer.data() + m_nBegin, avail);
        m_nBegin = 0;
        m_nEnd = avail;
        ssize_t got = readRetrying(m_nFd, m_buffer.data() + m_nEnd, m_buffer.size() - m_nEnd);
        // An error sets m_bEof too, so next() still hands out what was buffered and then stops;
        // only m_nError tells the two cases apart.
        if (got < 0)
            m_nError = errno;
        if (got <= 0)
            m_bEof = true;
        else
            m_nEnd += static_cast<std::size_t>(got);
    }

    static constexpr std::size_t kBlock = std::size_t{64} * 1024;
    static constexpr std::size_t kPiece = 511;
    int m_nFd;
    std::vector<char> m_buffer;
    std::size_t m_nBegin = 0;
    std::size_t m_nEnd = 0;
    bool m_bEof = false;
    int m_nError = 0;
};

const char* ipv4Text(const in_addr& address, char* buffer, std::size_t length)
{
    return inet_ntop(AF_INET, &address, buffer, static_cast<socklen_t>(length)) ? buffer : "";
}

const char* ipv6Text(const in6_addr& address, char* buffer, std::size_t length)
{
    return inet_ntop(AF_INET6, &address, buffer, static_cast<socklen_t>(length)) ? buffer : "";
}

// Whether the row passes the address list of its family; traces as it goes.
bool passesAddressFilter(CNetLogger& log, const InfoNet& row, int version, const CNetConfig& config)
{
    const bool v4 = version == 4;
    const std::list<CNetConfigIP>& filters = v4 ? config.m_listIPv4 : config.m_listIPv6;
    if (filters.empty())
        return true;
    const bool tracing = log.isEnabled(HxLogWrapper::LevelMax);
    log.traceMAX(__LINE__, v4 ? "Filtr ipv4" : "Filtr ipv6");
    char rowText[INET6_ADDRSTRLEN];
    char entryText[INET6_ADDRSTRLEN];
    for (const CNetConfigIP& entry : filters)
    {
        bool local = v4 ? entry.compareIPv4(row.local_addr, row.local_port)
                        : entry.compareIPv6(row.local_addr6, row.local_port);
        // One matching end is enough, and the remote end is compared only when the local one did
        // not match. The first matching entry settles the row.
        bool remote = !local && (v4 ? entry.compareIPv4(row.remote_addr, row.remote_port)
                                    : entry.compareIPv6(row.remote_addr6, row.remote_port));
        if (!local && !remote)
            continue;
        if (tracing)
        {
            const char* rowAddress =
                v4 ? ipv4Text(local ? row.local_addr : row.remote_addr, rowText, sizeof rowText)
                   : ipv6Text(local ? row.local_addr6 : row.remote_addr6, rowText, sizeof rowText);
            const char* entryAddress = v4 ? ipv4Text(entry.m_inAddr, entryText, sizeof entryText)
                                          : ipv6Text(entry.m_in6Addr, entryText, sizeof entryText);
            int port = static_cast<int>(local ? row.local_port : row.remote_port);
            int entryPort = static_cast<int>(entry.m_nPort);
            if (local)
                log.traceMAX(__LINE__,
                             v4 ? "Compare ipv4 local: True: %s: %d %s: %d"
                                : "Compare ipv6 local: True: %s: %d %s: %d",
                             rowAddress, port, entryAddress, entryPort);
            else
                log.traceMAX(__LINE__,
                             v4 ? "Compare ipv4 remote: True %s: %d %s: %d"
                                : "Compare ipv6 remote: True %s: %d %s: %d",
                             rowAddress, port, entryAddress, entryPort);
        }
        return true;
    }
    log.traceMAX(__LINE__, v4 ? "Filtr ipv4. Skip record" : "Filtr ipv6. Skip record");
    return false;
}

} // namespace

CRowFilter::CRowFilter(CNetLogger& log, int protocol, int version, const CNetConfig& config)
    : m_rLog(log), m_nProtocol(protocol), m_nVersion(version), m_rConfig(config)
{
    // The state filter asks the same question for every row: answer it once
    // per state number with the case-blind comparison of the names.
    m_bStateFilter = !config.m_listStates.empty();
    for (int s = 0; s < 13; ++s)
    {
        // Without wanted states every number passes. A filter on UNKNOWN passes both 0 and 12,
        // which share that name.
        m_bStatePasses[s] = !m_bStateFilter;
        String name(states[s]);
        for (const String& wanted : config.m_listStates)
            if (wanted.compareTo(name, 1) == 0)
                m_bStatePasses[s] = true;
    }
}

// A rejected row may already carry its protocol or a changed status, so the caller must drop it.
bool CRowFilter::accept(InfoNet* row)
{
    if (!passesAddressFilter(m_rLog, *row, m_nVersion, m_rConfig))
        return false;
    row->protocol = m_nProtocol;
    // Has to precede the lookups below, which are filled for 0 to 12 only. A status of 13 becomes
    // 0 and is then filtered as UNKNOWN.
    if (row->status > 12)
    {
        m_rLog.traceMAX(__LINE__, "Error: ( NetStatData[total].status = %d ) > 12",
                        static_cast<int>(row->status));
        row->status = 0;
    }
    if (m_bStateFilter)
    {
        m_rLog.traceMAX(__LINE__, "Filtr states");
        if (!m_bStatePasses[row->status])
        {
            m_rLog.traceMAX(__LINE__, "Skip ip with state: %s", states[row->status]);
            return false;
        }
    }
    row->version = m_nVersion;
    return true;
}

namespace
{

// The work of readInfoNet: the table opened, the state filter
// answered once per state number, each line parsed and filtered with the
// traces of every step, and the end told from a failed read.
class TableRows
{
public:
    TableRows(CNetLogger& log, const std::string& netDir, int protocol, int version, CNetConfig& config)
        : m_rLog(log), m_strNetDir(netDir), m_nProtocol(protocol), m_nVersion(version),
          m_oFilter(log, protocol, version, config)
    {
    }

    eNetResult open()
    {
        const TableName* table = nullptr;
        for (const TableName& candidate : kTables)
            if (candidate.protocol == m_nProtocol && candidate.version == m_nVersion)
                table = &candidate;
        if (table == nullptr)
        {
            m_rLog.traceMID(__LINE__, "Internal error in readInfoNet: protocol=%d, version=%d", m_nProtocol,
                            m_nVersion);
            return eNetErrInternal;
        }

        m_strPath = m_strNetDir + table->file;
        m_oFd.reset(::open(m_strPath.c_str(), O_RDONLY | O_CLOEXEC));
        if (!m_oFd.valid())
        {
            const int error = errno;
            // Only a missing file gets a result of its own, so a caller can tell an absent table
            // from one that cannot be opened.
            if (error == ENOENT)
            {
                m_rLog.traceMID(__LINE__, "%s", table->message);
                return eNetOpenFileFailed;
            }
            m_rLog.traceMID(__LINE__, "Cannot open %s errno=%d, %s", m_strPath.c_str(), error,
                            std::strerror(error));
            return eNetErrInternal;
        }

        m_pReader.reset(new PieceReader(m_oFd.get()));
        return eNetOk;
    }

    TableRows(const TableRows&) = delete;
    TableRows& operator=(const TableRows&) = delete;

    // The next line of the table into line (512 bytes); false at the end.
    bool next(char* line) { return m_pReader->next(line); }

    // After the last line: eNetOk when the table was read to its end.
    eNetResult end()
    {
        const int error = m_pReader->error();
        if (error == 0)
            return eNetOk;
        m_rLog.traceMID(__LINE__, "Cannot read %s errno=%d, %s", m_strPath.c_str(), error,
                        std::strerror(error));
        return eNetErrInternal;
    }

    // Parses line into row, which the caller has zero-filled; true when the
    // row passes every filter, and then it is complete.
    bool accept(const char* line, InfoNet* row)
    {
        // Two addresses take one conversion each in IPv4 and four each in IPv6; with 6 other
        // fields that makes 8 or 14. A line with another count is dropped without ending the read.
        const int expected = m_nVersion == 6 ? 14 : 8;
        if (parseInfoNetLine(line, m_nVersion, row) != expected)
        {
            m_rLog.traceMAX(
                __LINE__, m_nVersion == 6 ? "Skip ipv6 != 14, Line = %s" : "Skip ipv4 != 8, Line = %s", line);
            return false;
        }
        return m_oFilter.accept(row);
    }

private:
    CNetLogger& m_rLog;
    std::string m_strNetDir;
    std::string m_strPath;
    int m_nProtocol;
    int m_nVersion;
    CRowFilter m_oFilter;
    FileDescriptor m_oFd;
    // Declared after m_oFd and so destroyed before it: the reader borrows that descriptor.
    std::unique_ptr<PieceReader> m_pReader;
};

} // namespace

// Callers have two outcomes to check: the return value tells how the reading went, stopped what
// take answered. If take refuses the third row, no further line is read, stopped holds its code
// and the return value is still eNetOk.
eNetResult readInfoNet(const std::string& netDir, int protocol, int version, CNetConfig& config,
                       const std::function<eNetResult(InfoNet& row)>& take, eNetResult& stopped)
{
    CNetLogger log(__LINE__, __FILE__, "readInfoNet");
    stopped = eNetOk;
    TableRows rows(log, netDir, protocol, version, config);
    eNetResult result = rows.open();
    if (result != eNetOk)
        return result;

    char line[512];
    while (rows.next(line))
    {
        InfoNet row;
        std::memset(&row, 0, sizeof row);
        if (!rows.accept(line, &row))
            continue;
        stopped = take(row);
        if (stopped != eNetOk)
            return eNetOk;
    }
    // next() returns false at the end and on a read error alike, so the result has to come from
    // end().
    return rows.end();
}

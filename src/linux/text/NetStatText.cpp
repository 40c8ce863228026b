// The text tables: each read in large blocks, handed out as the lines a
// 512-byte line buffer would hold, parsed and filtered.

#include "linux/text/NetStatText.h"

#include "control/NetLogger.h"
#include "linux/NetStatFilter.h"
#include "linux/text/NetStatLine.h"
#include "platform/FileDescriptor.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <vector>

namespace
{

// Hands out the table in the pieces that a 512-byte fgets buffer would
// yield: whole lines of up to 511 characters with their line end, and
// longer lines cut into 511-character pieces, each a line of its own.
// The file itself is read in large blocks.
class PieceReader
{
public:
    explicit PieceReader(int fd) : m_nFd(fd), m_vecBuffer(kBlock) {}

    // Copies the next piece, NUL-terminated, into line (512 bytes); false at
    // the end of the file or on a read error (then error() is its errno).
    bool next(char* line)
    {
        for (;;)
        {
            std::size_t avail = m_nEnd - m_nBegin;
            const char* start = m_vecBuffer.data() + m_nBegin;
            std::size_t scan = avail < kPiece ? avail : kPiece;
            const void* nl = std::memchr(start, '\n', scan);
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
    void fill()
    {
        std::size_t avail = m_nEnd - m_nBegin;
        if (m_nBegin > 0 && avail > 0)
            std::memmove(m_vecBuffer.data(), m_vecBuffer.data() + m_nBegin, avail);
        m_nBegin = 0;
        m_nEnd = avail;
        ssize_t got = readRetrying(m_nFd, m_vecBuffer.data() + m_nEnd, m_vecBuffer.size() - m_nEnd);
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
    std::vector<char> m_vecBuffer;
    std::size_t m_nBegin = 0;
    std::size_t m_nEnd = 0;
    bool m_bEof = false;
    int m_nError = 0;
};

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
        const CNetTable* table = netTable(m_nProtocol, m_nVersion);
        if (table == nullptr)
        {
            m_rLog.traceMID(__LINE__, "Internal error in readInfoNet: protocol=%d, version=%d", m_nProtocol,
                            m_nVersion);
            return eNetErrInternal;
        }

        m_strPath = m_strNetDir + table->m_szFile;
        m_oFd.reset(::open(m_strPath.c_str(), O_RDONLY | O_CLOEXEC));
        if (!m_oFd.valid())
        {
            const int error = errno;
            if (error == ENOENT)
            {
                m_rLog.traceMID(__LINE__, "%s", table->m_szMissing);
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
        const CNetLineLayout& layout = netLineLayout(m_nVersion);
        if (parseInfoNetLine(line, m_nVersion, row) != layout.m_nConversions)
        {
            m_rLog.traceMAX(__LINE__, layout.m_szSkipped, line);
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
    std::unique_ptr<PieceReader> m_pReader;
};

} // namespace

CNetRowsRead readInfoNet(const std::string& netDir, int protocol, int version, CNetConfig& config,
                         const NetRowTake& take)
{
    CNetLogger log(__LINE__, __FILE__, "readInfoNet");
    TableRows rows(log, netDir, protocol, version, config);
    eNetResult result = rows.open();
    if (result != eNetOk)
        return CNetRowsRead{result, false};

    char line[512];
    while (rows.next(line))
    {
        InfoNet row;
        std::memset(&row, 0, sizeof row);
        if (!rows.accept(line, &row))
            continue;
        const eNetResult taken = take(row);
        if (taken != eNetOk)
            return CNetRowsRead{taken, true};
    }
    return CNetRowsRead{rows.end(), false};
}

CNetRowsRead CNetTextRows::readTable(CNetLogger& log, const CNetNamespaceSource& source,
                                     const CNetTable& table, CNetConfig& config, const NetRowTake& take)
{
    log.traceMAX(__LINE__, "%s read from the text table in %s", table.m_szName, source.m_strNetDir.c_str());
    return readInfoNet(source.m_strNetDir, table.m_nProtocol, table.m_nVersion, config, take);
}

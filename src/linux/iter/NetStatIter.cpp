#include "linux/iter/NetStatIter.h"

#include "control/NetLogger.h"
#include "linux/NetStatFilter.h"
#include "linux/NetStatTables.h"
#include "linux/bpf/NetKernelOffer.h"
#include "linux/proc/NetStatProc.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

CNetIterScan::CNetIterScan(CNetConfig& config, const std::set<std::string>& executablePaths,
                           CNetIterPins& pins)
    : m_rConfig(config), m_rExecutablePaths(executablePaths), m_rPins(pins)
{
}

namespace
{

// The rows of a reading on their way from the thread that reads them to
// the one that makes infos of them: pieces in order, at most kMostPieces
// waiting, so that a slow taker holds the reader back rather than memory
// growing.
class CRowPipe : public CNetRowTaker
{
public:
    // The reader's rows gather into a piece of its own, handed over once it
    // holds kPieceRows (the kernel gives a few hundred rows a read, and a
    // process of few sockets fewer still), or at once while the taker has
    // nothing to do, so that it never waits for rows that were read.
    bool Take(const brenquil_sock_row* rows, std::size_t count) override
    {
        m_oFilling.insert(m_oFilling.end(), rows, rows + count);
        if (m_oFilling.size() < kPieceRows && !m_bIdle.load(std::memory_order_relaxed))
            return true;
        return Hand();
    }
    // The reader is done; what waits is still handed out.
    void Finish()
    {
        if (!m_oFilling.empty())
            (void)Hand();
        const std::lock_guard<std::mutex> lock(m_oMutex);
        m_bFinished = true;
        m_oChanged.notify_all();
    }
    // The taker gives up: the reader's next piece stops the reading.
    void Stop()
    {
        const std::lock_guard<std::mutex> lock(m_oMutex);
        m_bStopped = true;
        m_oPieces.clear();
        m_oChanged.notify_all();
    }
    // The next piece, false once the reader is done and none is left.
    bool Next(std::vector<brenquil_sock_row>& piece)
    {
        std::unique_lock<std::mutex> lock(m_oMutex);
        m_bIdle.store(m_oPieces.empty(), std::memory_order_relaxed);
        m_oChanged.wait(lock, [this] { return !m_oPieces.empty() || m_bFinished; });
        m_bIdle.store(false, std::memory_order_relaxed);
        if (m_oPieces.empty())
            return false;
        piece = std::move(m_oPieces.front());
        m_oPieces.pop_front();
        m_oChanged.notify_all();
        return true;
    }

private:
    bool Hand()
    {
        std::unique_lock<std::mutex> lock(m_oMutex);
        m_oChanged.wait(lock, [this] { return m_bStopped || m_oPieces.size() < kMostPieces; });
        if (m_bStopped)
            return false;
        m_oPieces.push_back(std::move(m_oFilling));
        m_oFilling.clear();
        m_oChanged.notify_all();
        return true;
    }

    static constexpr std::size_t kPieceRows = 512;
    static constexpr std::size_t kMostPieces = 4;
    std::vector<brenquil_sock_row> m_oFilling; // the reader's own
    std::mutex m_oMutex;
    std::condition_variable m_oChanged;
    std::deque<std::vector<brenquil_sock_row>> m_oPieces;
    bool m_bFinished = false;
    bool m_bStopped = false;
    // The taker waits for a piece: read by the reader without the lock, as
    // a hint.
    std::atomic<bool> m_bIdle{false};
};

} // namespace

CNetIterOutcome CNetIterScan::scan(CNetLogger& log, CNetStatSink& sink)
{
    if (!kernelOfferPidNamespace())
        return CNetIterOutcome{false, eNetOk, "the scanner does not run in the initial process id namespace"};

    // One filter per table, made once: each answers the state question up
    // front.
    std::unique_ptr<CRowFilter> filters[kNetTableCount];
    const auto makeFilters = [&]
    {
        m_rConfig.checkProtocol();
        for (int i = 0; i < kNetTableCount; ++i)
            filters[i].reset(
                new CRowFilter(log, kNetTables[i].m_nProtocol, kNetTables[i].m_nVersion, m_rConfig));
    };

    // The kernel's reading and the making of infos take about as long as
    // each other: where the sink notes keys, nothing is traced in between
    // and there is a second processor, they run side by side. Otherwise
    // the rows are read first, then taken in order.
    if (sink.TakesKeys() && !log.isEnabled(HxLogWrapper::LevelMid) && std::thread::hardware_concurrency() > 1)
    {
        makeFilters();
        CNetIterOutcome outcome{true, eNetOk, std::string()};
        if (scanAlongside(log, filters, sink, outcome))
            return outcome;
    }
    std::string why;
    CNetSockRows rows;
    if (!m_rPins.read(log, m_rExecutablePaths, rows, why))
        return CNetIterOutcome{false, eNetOk, why};
    log.traceMAX(__LINE__, "The socket iterator gave %u sockets of processes that may be signed",
                 static_cast<unsigned int>(rows.size()));
    makeFilters();
    sink.Expect(rows.size());
    for (const brenquil_sock_row& row : rows)
    {
        const eNetResult taken = takeRow(log, row, filters, sink);
        if (taken != eNetOk)
            return CNetIterOutcome{true, taken, std::string()};
    }
    return CNetIterOutcome{true, eNetOk, std::string()};
}

bool CNetIterScan::scanAlongside(CNetLogger& log, std::unique_ptr<CRowFilter> (&filters)[kNetTableCount],
                                 CNetStatSink& sink, CNetIterOutcome& outcome)
{
    CRowPipe pipe;
    bool read = false;
    std::string why;
    std::thread reader;
    try
    {
        reader = std::thread(
            [&]
            {
                // Nothing may leave a thread: what went wrong is why.
                try
                {
                    read = m_rPins.read(log, m_rExecutablePaths, pipe, why);
                }
                catch (const std::bad_alloc&)
                {
                    why = "out of memory while reading the socket iterator";
                }
                catch (const std::exception& e)
                {
                    why = std::string("the socket iterator's reading failed: ") + e.what();
                }
                pipe.Finish();
            });
    }
    catch (const std::system_error&)
    {
        return false; // no thread to be had: one after the other
    }
    eNetResult taken = eNetOk;
    std::vector<brenquil_sock_row> piece;
    try
    {
        while (taken == eNetOk && pipe.Next(piece))
        {
            sink.Expect(piece.size());
            for (const brenquil_sock_row& row : piece)
            {
                taken = takeRow(log, row, filters, sink);
                if (taken != eNetOk)
                    break;
            }
        }
    }
    catch (...)
    {
        pipe.Stop();
        reader.join();
        throw;
    }
    if (taken != eNetOk)
        pipe.Stop();
    reader.join();
    if (taken != eNetOk)
        outcome = CNetIterOutcome{true, taken, std::string()};
    else if (!read)
        // What was taken stands (the sink notes keys); the other sources
        // give the rest, and what they give again counts once.
        outcome = CNetIterOutcome{false, eNetOk, why};
    return true;
}

// One row, for the process that holds it, through the filters, to sink.
eNetResult CNetIterScan::takeRow(CNetLogger& log, const brenquil_sock_row& row,
                                 std::unique_ptr<CRowFilter> (&filters)[kNetTableCount], CNetStatSink& sink)
{
    if (static_cast<int>(row.pid) != m_oImage.pid)
    {
        const eNetResult resolved = resolve(log, row, m_bWanted);
        if (resolved != eNetOk)
            return resolved;
    }
    if (!m_bWanted)
        return eNetOk;
    const eNetResult taken = take(log, row, filters, sink);
    if (taken != eNetOk)
        log.traceMID(__LINE__, "matchINode failed code=%s", GetResultTextCode(taken));
    return taken;
}

namespace
{

// Whether image is of the file that the kernel read as row's executable.
bool sameFile(const ProcessImage& image, const brenquil_sock_row& row)
{
    return image.ino == row.exe_ino && static_cast<std::uint32_t>(image.dev) == row.exe_dev;
}

} // namespace

// The executable of the process of row, and whether it is one of the
// signed ones. A process that ended is passed over, one the kernel refuses
// to show too, with a trace; a lookup that failed otherwise fails the scan.
// Processes that run one program through one path share the first one's
// lookup: its link reads as theirs would.
eNetResult CNetIterScan::resolve(CNetLogger& log, const brenquil_sock_row& row, bool& wanted)
{
    wanted = false;
    const int pid = static_cast<int>(row.pid);
    if (row.exe != 0)
    {
        const auto known = m_mapImages.find(row.exe);
        // The same path of the same file: a name the kernel gave another
        // process's executable before it ended does not carry over.
        if (known != m_mapImages.end() && sameFile(known->second.m_oImage, row))
        {
            m_oImage = known->second.m_oImage;
            m_oImage.pid = pid;
            wanted = known->second.m_bWanted;
            return eNetOk;
        }
    }
    char link[64];
    (void)std::snprintf(link, sizeof link, "/proc/%d/exe", pid);
    const eNetResult read = readWalkedImage(log, pid, AT_FDCWD, link, link, m_oImage);
    if (read != eNetOk || !m_oImage.resolved)
        return read;
    wanted = m_rExecutablePaths.count(m_oImage.path) != 0;
    if (wanted)
    {
        m_oImage.strPath = String(m_oImage.path.c_str());
        m_oImage.strPathBuilt = true;
    }
    // Shared only when the lookup saw the file the kernel read: a process
    // that has started another program since is told as it runs now, and
    // the others as they run.
    if (row.exe != 0 && sameFile(m_oImage, row))
        m_mapImages[row.exe] = CKnownImage{m_oImage, wanted};
    return eNetOk;
}

// The info of one row of a signed process, through the filters of its
// table, to sink.
eNetResult CNetIterScan::take(CNetLogger& log, const brenquil_sock_row& socket,
                              std::unique_ptr<CRowFilter> (&filters)[kNetTableCount], CNetStatSink& sink)
{
    const CNetTable* table = netTableOf(socket.family, socket.protocol);
    if (table == nullptr || !m_rConfig.m_oProtocol.searchProtocol(table->m_nProtocol, table->m_nVersion))
        return eNetOk;
    InfoNet row;
    socketRowOf(socket, table->m_nVersion, row);
    row.inode = socket.inode;
    if (!filters[table - kNetTables]->accept(&row))
        return eNetOk;
    row.pid = m_oImage.pid;
    row.path = m_oImage.path.c_str();
    row.file_size = m_oImage.fileSize;
    const eNetResult filled = m_oInfo.fill(log, &row, m_oScratch, &m_oImage.strPath);
    if (filled != eNetOk)
    {
        log.traceMID(__LINE__, "fulFillOutputList failed");
        return filled;
    }
    return sink.Take(m_oScratch);
}

#include "linux/iter/NetStatPins.h"

#include "control/NetLogger.h"
#include "linux/bpf/NetStatBpf.h"
#include "linux/iter/NetSockRow.h"

#include <bpf/bpf.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

// The readings of the pinned iterators: process by process through
// iterators narrowed to each, or through the one over every process.

bool CNetIterPins::readProcess(int program, std::uint32_t pid, CNetRowTaker& taker, std::string& why)
{
    union bpf_iter_link_info info;
    std::memset(&info, 0, sizeof info);
    info.task.pid = pid;
    bpf_link_create_opts options;
    std::memset(&options, 0, sizeof options);
    options.sz = sizeof options;
    options.iter_info = &info;
    options.iter_info_len = sizeof info;
    FileDescriptor link(bpf_link_create(program, 0, BPF_TRACE_ITER, &options));
    // A process that has ended has no sockets left to read.
    if (!link.valid() && (errno == ESRCH || errno == ENOENT))
        return true;
    if (!link.valid())
    {
        why = errnoText("unable to make a socket iterator for one process", errno);
        return false;
    }
    FileDescriptor reading(bpf_iter_create(link.get()));
    if (!reading.valid())
    {
        why = errnoText("unable to start a socket iterator for one process", errno);
        return false;
    }
    return readEachRecord<brenquil_sock_row>(
        reading.get(),
        [&taker](const brenquil_sock_row* rows, std::size_t count) { return taker.Take(rows, count); }, why);
}

bool CNetIterPins::readProcesses(const std::vector<std::uint32_t>& pids, CNetRowTaker& taker,
                                 std::string& why)
{
    FileDescriptor program(bpf_obj_get((m_strDir + "/" + kFiles).c_str()));
    if (!program.valid())
    {
        why = errnoText("unable to open the pinned socket program", errno);
        return false;
    }
    for (std::uint32_t pid : pids)
        if (!readProcess(program.get(), pid, taker, why))
            return false;
    return true;
}

// The sockets of the signed processes, one iterator narrowed to each.
bool CNetIterPins::readEachProcess(CNetRowTaker& taker, std::string& why)
{
    FileDescriptor tasks(::open((m_strDir + "/" + kTasks).c_str(), O_RDONLY | O_CLOEXEC));
    std::vector<std::uint32_t> pids;
    if (!tasks.valid())
    {
        why = errnoText("unable to open the pinned process iterator", errno);
        return false;
    }
    return readRecords(tasks.get(), pids, why) && readProcesses(pids, taker, why);
}

namespace
{

// Keeps every row of a reading; a reading made again starts over.
class CRowKeeper : public CNetRowTaker
{
public:
    explicit CRowKeeper(CNetSockRows& rows) : m_rRows(rows) {}
    bool Take(const brenquil_sock_row* rows, std::size_t count) override
    {
        m_rRows.insert(m_rRows.end(), rows, rows + count);
        return true;
    }
    void Again() override { m_rRows.clear(); }

private:
    CNetSockRows& m_rRows;
};

} // namespace

bool CNetIterPins::read(CNetLogger& log, const std::set<std::string>& paths, CNetSockRows& rows,
                        std::string& why)
{
    CRowKeeper keeper(rows);
    return read(log, paths, keeper, why);
}

bool CNetIterPins::read(CNetLogger& log, const std::set<std::string>& paths, CNetRowTaker& taker,
                        std::string& why)
{
    // A signed file replaced after its inode was put in force may be what a
    // process started meanwhile runs, which the kernel then passed over:
    // such a reading is made again, on the new inodes, and at last on the
    // names alone.
    const int last = 2;
    for (int attempt = 0;; ++attempt)
    {
        CRung rung;
        if (!start(log, paths, attempt == last, rung, why))
            return false;
        const bool read = rung.m_eWalk != eWalkNone ? readSigned(taker, rung, why)
                          : rung.m_bNarrowed        ? readEachProcess(taker, why)
                                                    : readEveryProcess(taker, why);
        if (!read)
            return false;
        if (attempt == last || !inodesMoved(paths))
            return true;
        log.traceMAX(__LINE__, "A signed file changed during the reading under %s: reading again",
                     m_strDir.c_str());
        taker.Again();
    }
}

bool CNetIterPins::readSigned(CNetRowTaker& taker, const CRung& rung, std::string& why)
{
    FileDescriptor reading(::open((m_strDir + "/" + kSigned).c_str(), O_RDONLY | O_CLOEXEC));
    if (!reading.valid())
    {
        why = errnoText("unable to open the pinned descriptor walk", errno);
        return false;
    }
    // A process of many descriptors is named by a row of its own, to be
    // read by itself: its rows would not fit the kernel's buffer at once.
    std::vector<std::uint32_t> alone;
    const bool read = readEachRecord<brenquil_sock_row>(
        reading.get(),
        [&taker, &alone](const brenquil_sock_row* rows, std::size_t count)
        {
            std::size_t from = 0;
            for (std::size_t i = 0; i != count; ++i)
            {
                if (rows[i].family != BRENQUIL_ROW_ALONE)
                    continue;
                alone.push_back(rows[i].pid);
                if (i != from && !taker.Take(rows + from, i - from))
                    return false;
                from = i + 1;
            }
            return from == count || taker.Take(rows + from, count - from);
        },
        why);
    if (!read || alone.empty())
        return read;
    if (rung.m_bNarrowed)
        return readProcesses(alone, taker, why);
    // A kernel that walks but narrows no file iterator: the one over every
    // process's files gives all the rows again.
    taker.Again();
    return readEveryProcess(taker, why);
}

bool CNetIterPins::readEveryProcess(CNetRowTaker& taker, std::string& why)
{
    FileDescriptor reading(::open((m_strDir + "/" + kSockets).c_str(), O_RDONLY | O_CLOEXEC));
    if (!reading.valid())
    {
        why = errnoText("unable to open the pinned socket iterator", errno);
        return false;
    }
    return readEachRecord<brenquil_sock_row>(
        reading.get(),
        [&taker](const brenquil_sock_row* rows, std::size_t count) { return taker.Take(rows, count); }, why);
}

// The kernel's socket dump against the text tables, on sockets the test
// itself holds, in its own network namespace and in one it makes.

#include "linux/diag/NetStatDiag.h"
#include "linux/text/NetStatText.h"
#include "linux/proc/NetStatOwners.h"

#include "DiagTestSupport.h"
#include "ScanTestSupport.h"
#include "TraceLines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/seccomp.h>
#include <linux/sock_diag.h>
#include <mutex>
#include <net/if.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <set>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

struct Table
{
    int protocol;
    int version;
};
const Table kTables[] = {{2, 4}, {1, 4}, {2, 6}, {1, 6}};

// Every field of a row that a table gives, as text; state name last.
std::string rowText(const InfoNet& row)
{
    const bool v6 = row.version == 6;
    const int family = v6 ? AF_INET6 : AF_INET;
    std::string local = v6 ? ntop(family, &row.local_addr6) : ntop(family, &row.local_addr);
    std::string remote = v6 ? ntop(family, &row.remote_addr6) : ntop(family, &row.remote_addr);
    return std::to_string(row.protocol) + "/" + std::to_string(row.version) +
           " inode=" + std::to_string(row.inode) + " " + local + ":" + std::to_string(row.local_port) +
           " -> " + remote + ":" + std::to_string(row.remote_port) + " uid=" + std::to_string(row.uid) + " " +
           states[row.status];
}

struct Rows
{
    bool available = false;
    std::vector<std::string> lines; // sorted, each once
};

// A table is read in pieces while other processes open and close sockets,
// so a row may come twice when the table shifts between two pieces: rows
// are compared as sets.
void sortUnique(std::vector<std::string>& lines)
{
    std::sort(lines.begin(), lines.end());
    lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
}

// The rows of one table whose inode is in the set, through the dump.
Rows dumped(int netns, const Table& table, CNetConfig& config, const std::set<unsigned long long>& inodes)
{
    Rows rows;
    int error = 0;
    FileDescriptor socket = openDiagSocket(netns, error);
    if (!socket.valid())
        return rows;
    rows.available = dumpInfoNet(socket.get(), table.protocol, table.version, config,
                                 [&](InfoNet& row)
                                 {
                                     if (inodes.count(row.inode) != 0)
                                         rows.lines.push_back(rowText(row));
                                     return eNetOk;
                                 })
                         .m_eDump == eNetDumpRead;
    sortUnique(rows.lines);
    return rows;
}

// The same from the text table in netDir.
std::vector<std::string> fromText(const std::string& netDir, const Table& table, CNetConfig& config,
                                  const std::set<unsigned long long>& inodes)
{
    std::vector<std::string> lines;
    const CNetRowsRead read = readInfoNet(netDir, table.protocol, table.version, config,
                                          [&](InfoNet& row)
                                          {
                                              if (inodes.count(row.inode) != 0)
                                                  lines.push_back(rowText(row));
                                              return eNetOk;
                                          });
    EXPECT_EQ(read.m_eResult, eNetOk);
    EXPECT_FALSE(read.m_bStopped);
    sortUnique(lines);
    return lines;
}

std::string stateOf(const std::string& line)
{
    return line.substr(line.rfind(' ') + 1);
}

// Compares dump and text for every table under each state filter, and the
// states found with those the SocketSet made.
void expectSameRows(int netns, const std::string& netDir, const std::set<unsigned long long>& inodes)
{
    const std::vector<std::vector<std::string>> filters = {{}, {"established", "Listen"}, {"CLOSE_WAIT"}};
    for (const std::vector<std::string>& filter : filters)
    {
        CNetConfig config;
        for (const std::string& state : filter)
            config.m_listStates.push_back(String(state.c_str()));
        for (const Table& table : kTables)
        {
            SCOPED_TRACE("table " + std::to_string(table.protocol) + "/" + std::to_string(table.version) +
                         ", states filtered: " + std::to_string(filter.size()));
            // A shift between two pieces can also skip a row, rarely: a
            // difference is read again a few times before it counts.
            Rows rows;
            std::vector<std::string> text;
            for (int attempt = 0; attempt < 3; ++attempt)
            {
                rows = dumped(netns, table, config, inodes);
                text = fromText(netDir, table, config, inodes);
                if (rows.available && rows.lines == text)
                    break;
            }
            ASSERT_TRUE(rows.available);
            EXPECT_EQ(rows.lines, text);

            std::vector<std::string> wanted;
            for (const std::string& state : table.protocol == 2 ? kTcpStates : kUdpStates)
                if (filter.empty() || std::any_of(filter.begin(), filter.end(),
                                                  [&](const std::string& f)
                                                  { return strcasecmp(f.c_str(), state.c_str()) == 0; }))
                    wanted.push_back(state);
            std::vector<std::string> found;
            for (const std::string& line : rows.lines)
                found.push_back(stateOf(line));
            std::sort(wanted.begin(), wanted.end());
            std::sort(found.begin(), found.end());
            EXPECT_EQ(found, wanted);
        }
    }
}

} // namespace

TEST(NetStatDiag, DumpGivesTheTextRowsOfTheOwnNamespace)
{
    SocketSet sockets;
    ASSERT_TRUE(sockets.open(AF_INET));
    if (!sockets.open(AF_INET6))
        GTEST_SKIP() << "no IPv6 loopback on this machine";
    expectSameRows(kOwnNetNamespace, "/proc/net", sockets.inodes());
}

// Two namespaces at once: each dump holds the sockets of its own namespace
// and none of the other's.
TEST(NetStatDiag, DumpEntersAForeignNamespace)
{
    SocketSet own;
    ASSERT_TRUE(own.open(AF_INET));
    ForeignNamespace foreign;
    if (!foreign.failure.empty())
        GTEST_SKIP() << "cannot make a network namespace here: " << foreign.failure;
    ASSERT_GE(foreign.nsFd, 0);
    expectSameRows(foreign.nsFd, foreign.procRoot + "/net", foreign.sockets.inodes());

    CNetConfig config;
    for (const Table& table : kTables)
    {
        EXPECT_TRUE(dumped(foreign.nsFd, table, config, own.inodes()).lines.empty());
        EXPECT_TRUE(dumped(kOwnNetNamespace, table, config, foreign.sockets.inodes()).lines.empty());
    }
    EXPECT_FALSE(dumped(kOwnNetNamespace, kTables[0], config, own.inodes()).lines.empty());
}

TEST(NetStatDiag, NoSocketWhereTheNamespaceCannotBeEntered)
{
    FileDescriptor notANamespace(open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(notANamespace.valid());
    int error = 0;
    bool entryFailed = false;
    EXPECT_FALSE(openDiagSocket(notANamespace.get(), error, &entryFailed).valid());
    EXPECT_EQ(error, EINVAL);
    EXPECT_TRUE(entryFailed);
}

namespace
{

std::string ownExecutable()
{
    char path[PATH_MAX] = {0};
    return readlink("/proc/self/exe", path, sizeof path - 1) > 0 ? path : "";
}

// The infos of the test process in a scan for the signature set of its own
// executable (which other tests running at the same time share), in the list
// form and in the holders-first sink form.
struct Scans
{
    std::vector<std::string> listed;
    std::vector<std::string> streamed;
    std::string traces;
};

Scans scanOwnProcess()
{
    class Recorder : public CNetStatSink
    {
    public:
        eNetResult Take(const CNetStatInfo& info) override
        {
            if (info.m_ullPid == static_cast<unsigned long long>(getpid()))
                lines.push_back(describe(info));
            return eNetOk;
        }
        std::vector<std::string> lines;
    };
    ScopedProcRoot root("");
    TraceCapture capture;
    const std::set<std::string> executables{ownExecutable()};
    CNetConfig config;
    Scans scans;
    std::list<CNetStatInfo> out;
    EXPECT_EQ(CNetStatScaner().GetNetStats(config, out, executables), eNetOk);
    for (const CNetStatInfo& info : out)
        if (info.m_ullPid == static_cast<unsigned long long>(getpid()))
            scans.listed.push_back(describe(info));
    Recorder sink;
    EXPECT_EQ(CNetStatScaner().GetNetStats(config, sink, executables), eNetOk);
    scans.streamed = sink.lines;
    std::sort(scans.listed.begin(), scans.listed.end());
    std::sort(scans.streamed.begin(), scans.streamed.end());
    scans.traces = capture.text();
    return scans;
}

} // namespace

// A netlink socket refused by the system sends every table to its text
// form, and the scan finds the same infos.
TEST(NetStatDiag, RefusedNetlinkFallsBackToTheTextTables)
{
    SocketSet sockets;
    ASSERT_TRUE(sockets.open(AF_INET));
    const std::size_t held = sockets.inodes().size();

    Scans dumpedScan = scanOwnProcess();
    EXPECT_NE(dumpedScan.traces.find("TCPv4 read through sock_diag"), std::string::npos) << dumpedScan.traces;
    EXPECT_EQ(dumpedScan.traces.find("sock_diag not available"), std::string::npos) << dumpedScan.traces;

    // A text table read while other processes change theirs can skip a row
    // (see sortUnique): a difference is scanned again before it counts.
    Scans textScan;
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        if (!withNetlinkRefused([&] { textScan = scanOwnProcess(); }))
            GTEST_SKIP() << "a seccomp filter cannot be installed here";
        if (textScan.listed == dumpedScan.listed && textScan.streamed == dumpedScan.listed)
            break;
    }
    for (const char* table : {"TCPv4", "UDPv4", "TCPv6", "UDPv6"})
        EXPECT_NE(
            textScan.traces.find(std::string(table) + ": sock_diag not available, the text table is read"),
            std::string::npos)
            << textScan.traces;
    EXPECT_NE(textScan.traces.find("Cannot open a sock_diag socket: Permission denied"), std::string::npos);
    EXPECT_EQ(textScan.traces.find("read through sock_diag"), std::string::npos);

    EXPECT_EQ(dumpedScan.listed.size(), held);
    EXPECT_EQ(textScan.listed, dumpedScan.listed);
    EXPECT_EQ(textScan.streamed, dumpedScan.listed);
    EXPECT_EQ(dumpedScan.streamed, dumpedScan.listed);
}

// A foreign namespace that the dump's worker may not enter is told at MID
// with its member's pid, path and errno, and its text tables answer: the
// namespace's sockets are all there.
TEST(NetStatDiag, NamespaceNotEnteredIsToldAndReadAsText)
{
    ForeignNamespace foreign;
    if (!foreign.failure.empty())
        GTEST_SKIP() << "cannot make a network namespace here: " << foreign.failure;
    ASSERT_GE(foreign.nsFd, 0);
    const int member = std::atoi(foreign.procRoot.substr(foreign.procRoot.rfind('/') + 1).c_str());
    ScopedProcRoot root("");
    std::set<unsigned long long> found;
    eNetResult result = eNetErrInternal;
    std::string traces;
    if (!withCallRefused(__NR_setns, -1, EPERM,
                         [&]
                         {
                             TraceCapture capture;
                             {
                                 CNetLogger log(__LINE__, __FILE__, "EnteringRefused");
                                 CNetConfig config;
                                 config.checkProtocol();
                                 CNetOwnerScan scan(config, nullptr);
                                 result = scan.readNamespace(log,
                                                             CNetNamespaceSource{0, foreign.procRoot + "/net",
                                                                                 foreign.nsFd, false, member},
                                                             [&](InfoNet& row)
                                                             {
                                                                 found.insert(row.inode);
                                                                 return eNetOk;
                                                             })
                                              .m_eResult;
                             }
                             traces = capture.text();
                         }))
        GTEST_SKIP() << "a seccomp filter cannot be installed here";
    EXPECT_EQ(result, eNetOk);
    for (unsigned long long inode : foreign.sockets.inodes())
        EXPECT_EQ(found.count(inode), 1u) << inode;
    const std::string pid = std::to_string(member);
    EXPECT_TRUE(::traced(traces, "MID", "EnteringRefused",
                         {"pid " + pid, "/proc/" + pid + "/ns/net", "errno=" + std::to_string(EPERM)}))
        << traces;
    EXPECT_EQ(traces.find("read through sock_diag"), std::string::npos) << traces;
}

namespace
{

// One dumped socket as the kernel answers it: TCP over IPv4, ports in
// network byte order.
std::string socketMessage(unsigned int inode, unsigned char state, unsigned short localPort)
{
    struct
    {
        nlmsghdr header;
        inet_diag_msg socket;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.socket.idiag_family = AF_INET;
    message.socket.idiag_state = state;
    message.socket.idiag_inode = inode;
    message.socket.idiag_uid = 1000;
    message.socket.id.idiag_sport = htons(localPort);
    message.socket.id.idiag_dport = htons(443);
    message.socket.id.idiag_src[0] = htonl(0x7f000001);
    message.socket.id.idiag_dst[0] = htonl(0x0a000002);
    return std::string(reinterpret_cast<const char*>(&message), sizeof message);
}

// The end of a dump: NLMSG_DONE with its error word, or NLMSG_ERROR.
std::string endMessage(int type, int error)
{
    struct
    {
        nlmsghdr header;
        nlmsgerr body;
    } message{};
    message.header.nlmsg_len = type == NLMSG_DONE ? NLMSG_LENGTH(sizeof(int)) : sizeof message;
    message.header.nlmsg_type = static_cast<unsigned short>(type);
    message.body.error = error;
    return std::string(reinterpret_cast<const char*>(&message), message.header.nlmsg_len);
}

} // namespace

// The answers of a dump played through a socket pair in place of the
// kernel: how each ending is told apart, and the rows that come of it.
TEST(NetStatDiag, DumpEndingsAndRows)
{
    const std::string established = socketMessage(501, 1, 8080);
    const std::string listening = socketMessage(502, 10, 22);
    const std::string done = endMessage(NLMSG_DONE, 0);
    struct Case
    {
        const char* name;
        std::vector<std::string> answers; // one read each; the peer then closes
        bool listenersOnly;
        eNetDump result;
        std::vector<std::string> rows;
    };
    const std::string row501 = "2/4 inode=501 127.0.0.1:8080 -> 10.0.0.2:443 uid=1000 ESTABLISHED";
    const std::string row502 = "2/4 inode=502 127.0.0.1:22 -> 10.0.0.2:443 uid=1000 LISTEN";
    const Case cases[] = {
        {"rows in two answers", {established + listening, done}, false, eNetDumpRead, {row501, row502}},
        {"the end in the answer of the rows", {established + done}, false, eNetDumpRead, {row501}},
        {"refused at once", {endMessage(NLMSG_ERROR, -ENOENT)}, false, eNetDumpRefused, {}},
        {"an error after a row",
         {established, endMessage(NLMSG_ERROR, -ENOMEM)},
         false,
         eNetDumpBroken,
         {row501}},
        {"a failed end after a row",
         {established, endMessage(NLMSG_DONE, -EINTR)},
         false,
         eNetDumpBroken,
         {row501}},
        {"an error after filtered rows only",
         {established, endMessage(NLMSG_ERROR, -ENOMEM)},
         true,
         eNetDumpRefused,
         {}},
        {"no end before the close", {established}, false, eNetDumpBroken, {row501}},
        {"closed before an answer", {}, false, eNetDumpRefused, {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
        FileDescriptor scanner(pair[0]);
        FileDescriptor kernel(pair[1]);
        for (const std::string& answer : c.answers)
            ASSERT_EQ(send(kernel.get(), answer.data(), answer.size(), 0),
                      static_cast<ssize_t>(answer.size()));
        ASSERT_EQ(shutdown(kernel.get(), SHUT_WR), 0);

        CNetConfig config;
        if (c.listenersOnly)
            config.m_listStates.push_back(String("LISTEN"));
        std::vector<std::string> rows;
        const CNetDumpEnd end = dumpInfoNet(scanner.get(), 2, 4, config,
                                            [&](InfoNet& row)
                                            {
                                                rows.push_back(rowText(row));
                                                return eNetOk;
                                            });
        EXPECT_EQ(end.m_eDump, c.result);
        EXPECT_EQ(end.m_eStopped, eNetOk);
        EXPECT_EQ(rows, c.rows);

        // The request went out whole.
        struct
        {
            nlmsghdr header;
            inet_diag_req_v2 body;
        } request{};
        EXPECT_EQ(recv(kernel.get(), &request, sizeof request, 0), static_cast<ssize_t>(sizeof request));
        EXPECT_EQ(request.header.nlmsg_type, SOCK_DIAG_BY_FAMILY);
        EXPECT_EQ(request.body.idiag_states, c.listenersOnly ? 1u << 10 : 0x1fffu);
    }
}

// A take that stops the dump ends it with its result.
TEST(NetStatDiag, TakeStopsTheDump)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    FileDescriptor scanner(pair[0]);
    FileDescriptor kernel(pair[1]);
    const std::string answer = socketMessage(501, 1, 8080) + socketMessage(502, 1, 8081);
    ASSERT_EQ(send(kernel.get(), answer.data(), answer.size(), 0), static_cast<ssize_t>(answer.size()));
    CNetConfig config;
    int taken = 0;
    const CNetDumpEnd end = dumpInfoNet(scanner.get(), 2, 4, config,
                                        [&](InfoNet&)
                                        {
                                            ++taken;
                                            return eNetErrOutputFileWriting;
                                        });
    EXPECT_EQ(end.m_eDump, eNetDumpRead);
    EXPECT_EQ(end.m_eStopped, eNetErrOutputFileWriting);
    EXPECT_EQ(taken, 1);
}

#include "linux/proc/NetStatOwners.h"

#include "ScanTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <pwd.h>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

std::string userName(unsigned uid)
{
    struct passwd* entry = getpwuid(uid);
    return entry != nullptr ? entry->pw_name : std::to_string(uid);
}

unsigned uidWithoutUser()
{
    unsigned uid = 1234;
    while (getpwuid(uid) != nullptr)
        ++uid;
    return uid;
}

void link(const std::string& target, const std::string& path)
{
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
}

// A /proc tree built for one test:
//   100  exe -> progA (1234 bytes); fds: the TCP listener, an established
//        socket of a uid without a user entry, the TCP6 listener, the UDP6
//        socket, a socket in no table, links that are no sockets and an
//        entry that is no link at all
//   200  exe -> progB (77 bytes); fds: the TCP listener (shared with 100),
//        the UDP socket and a number too large for any inode
//   300  no exe link; fd: the TCP listener
//   400  exe -> progA, no fd directory
//   self, thread-self -> 100, sys/: entries that are no processes
// One TCP socket (5003) is held by no process.
struct ProcTree
{
    TempDir dir;
    std::string root;
    std::string progA;
    std::string progB;
    unsigned strangerUid = uidWithoutUser();

    // Without its IPv4 tables when removeTables.
    ProcTree(bool withIPv6, bool removeTables) : ProcTree(withIPv6)
    {
        if (removeTables)
        {
            unlink((root + "/net/tcp").c_str());
            unlink((root + "/net/udp").c_str());
        }
    }

    explicit ProcTree(bool withIPv6)
    {
        root = dir / "proc";
        progA = dir / "bin/progA";
        progB = dir / "bin/progB";
        mkdir((dir / "bin").c_str(), 0755);
        writeFile(progA, std::string(1234, 'a'));
        writeFile(progB, std::string(77, 'b'));
        mkdir(root.c_str(), 0755);
        mkdir((root + "/net").c_str(), 0755);
        writeFile(root + "/net/tcp",
                  std::string(tableHeader(false)) +
                      tableLine(0, "127.0.0.1", 8080, "0.0.0.0", 0, 10, 0, 5001) +
                      tableLine(1, "127.0.0.1", 8080, "127.0.0.1", 50000, 1, strangerUid, 5002) +
                      tableLine(2, "127.0.0.1", 8081, "0.0.0.0", 0, 10, 0, 5003));
        writeFile(root + "/net/udp", std::string(tableHeader(false)) +
                                         tableLine(9000, "127.0.0.1", 5353, "0.0.0.0", 0, 7, 0, 5004));
        if (withIPv6)
        {
            writeFile(root + "/net/tcp6",
                      std::string(tableHeader(true)) + tableLine(0, "::1", 8443, "::", 0, 10, 0, 5005));
            writeFile(root + "/net/udp6",
                      std::string(tableHeader(true)) + tableLine(0, "fe80::1:2", 546, "::", 0, 7, 0, 5006));
        }
        process("100", progA,
                {"socket:[5001]", "socket:[5002]", "socket:[5005]", "socket:[5006]", "socket:[999999]",
                 "pipe:[5001]", "/dev/null", "socket:[50]x"});
        writeFile(root + "/100/fd/20", "a descriptor entry that is no link");
        // The last number is 2^64 + 5003: it names no socket, and must not
        // wrap onto the one that no process holds.
        process("200", progB, {"socket:[5001]", "socket:[5004]", "socket:[18446744073709556619]"});
        process("300", "", {"socket:[5001]"});
        mkdir((root + "/400").c_str(), 0755);
        link(progA, root + "/400/exe");
        link("100", root + "/self");
        link("100", root + "/thread-self");
        mkdir((root + "/sys").c_str(), 0755);
    }

    void process(const std::string& pid, const std::string& exe, const std::vector<std::string>& fds)
    {
        std::string dirPath = root + "/" + pid;
        mkdir(dirPath.c_str(), 0755);
        if (!exe.empty())
            link(exe, dirPath + "/exe");
        mkdir((dirPath + "/fd").c_str(), 0755);
        for (std::size_t i = 0; i < fds.size(); ++i)
            link(fds[i], dirPath + "/fd/" + std::to_string(i + 3));
    }

    // Every info that a scan of the whole tree yields.
    std::vector<std::string> everything() const
    {
        std::string a = "path=" + progA + " size=1234 user=";
        std::string b = "path=" + progB + " size=77 user=";
        std::string root0 = userName(0);
        return {
            "pid=100 " + a + root0 + " TCP4 127.0.0.1:8080 -> 0.0.0.0:0 LISTEN",
            "pid=100 " + a + std::to_string(strangerUid) +
                " TCP4 127.0.0.1:8080 -> 127.0.0.1:50000 ESTABLISHED",
            "pid=100 " + a + root0 + " TCP6 ::1:8443 -> :::0 LISTEN",
            "pid=100 " + a + root0 + " UDP6 fe80::1:2:546 -> :::0 CLOSED",
            "pid=200 " + b + root0 + " TCP4 127.0.0.1:8080 -> 0.0.0.0:0 LISTEN",
            "pid=200 " + b + root0 + " UDP4 127.0.0.1:5353 -> 0.0.0.0:0 CLOSED",
            "pid=300 path= size=0 user=" + root0 + " TCP4 127.0.0.1:8080 -> 0.0.0.0:0 LISTEN",
        };
    }
};

std::vector<std::string> sorted(const std::list<CNetStatInfo>& infos)
{
    std::vector<std::string> lines;
    for (const CNetStatInfo& info : infos)
        lines.push_back(describe(info));
    std::sort(lines.begin(), lines.end());
    return lines;
}

std::vector<std::string> keep(std::vector<std::string> lines,
                              const std::function<bool(const std::string&)>& wanted)
{
    lines.erase(std::remove_if(lines.begin(), lines.end(), [&](const std::string& l) { return !wanted(l); }),
                lines.end());
    std::sort(lines.begin(), lines.end());
    return lines;
}

bool has(const std::string& line, const std::string& part)
{
    return line.find(part) != std::string::npos;
}

} // namespace

// Scans of a fixture tree: who holds which socket, what a missing table or
// a signature set changes.
TEST(NetStatScan, FixtureTrees)
{
    struct Case
    {
        const char* name;
        bool withIPv6;
        bool tcp4Only;
        bool signedA; // scan with progA as the only signature
        bool removeTables;
        eNetResult result;
        std::function<bool(const std::string&)> wanted;
        std::vector<const char*> traces;
        std::vector<const char*> absent;
    };
    const Case cases[] = {
        {"whole tree",
         true,
         false,
         false,
         false,
         eNetOk,
         [](const std::string&) { return true; },
         {"records 6 to qsort", "unable to readlink '", "/300/exe' path", "/400/fd/", "Stat64 Errno = 22"},
         {"self/fd", "sys/fd", "thread-self", "failed code="}},
        {"no IPv6 tables",
         false,
         false,
         false,
         false,
         eNetOk,
         [](const std::string& l) { return !has(l, "TCP6") && !has(l, "UDP6"); },
         {"readInfoNet TCPv6 failed code=eNetOpenFileFailed",
          "readInfoNet UDPv6 failed code=eNetOpenFileFailed", "Cannot open /proc/net/tcp6"},
         {"TCPv4 failed", "UDPv4 failed"}},
        {"only the TCP over IPv4 table",
         true,
         true,
         false,
         false,
         eNetOk,
         [](const std::string& l) { return has(l, "TCP4"); },
         {"records 3 to qsort"},
         {"All protocols will be turn on."}},
        {"signature set walks only the signed executable",
         true,
         false,
         true,
         false,
         eNetOk,
         [](const std::string& l) { return has(l, "pid=100 "); },
         {"/400/fd/"},
         {"unable to readlink"}},
        {"no tables at all",
         false,
         false,
         false,
         true,
         eNetOpenFileFailed,
         [](const std::string&) { return false; },
         {"readInfoNet TCPv4 failed code=eNetOpenFileFailed",
          "readInfoNet UDPv6 failed code=eNetOpenFileFailed"},
         {"matchINode"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ProcTree tree(c.withIPv6, c.removeTables);
        ScopedProcRoot root(tree.root);
        CNetConfig config;
        config.m_oProtocol.m_bTcp4 = c.tcp4Only;
        std::list<CNetStatInfo> out;
        CNetStatScaner scanner;
        TraceCapture traces;
        eNetResult result =
            c.signedA ? scanner.GetNetStats(config, out, {tree.progA}) : scanner.GetNetStats(config, out);
        std::string log = traces.text();
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(sorted(out), keep(tree.everything(), c.wanted));
        for (const char* trace : c.traces)
            EXPECT_TRUE(has(log, trace)) << trace << "\n" << log;
        for (const char* trace : c.absent)
            EXPECT_FALSE(has(log, trace)) << trace << "\n" << log;
    }
}

// A row that an unresolvable process holds right after a resolved one does
// not inherit that process's path; a second scan in one process starts
// afresh.
TEST(NetStatScan, UnresolvedExecutableNeverBorrowsAnotherProcess)
{
    ProcTree tree(false);
    ScopedProcRoot root(tree.root);
    CNetConfig unfiltered;
    CNetOwnerScan scan(unfiltered, nullptr);
    InfoNet row;
    std::memset(&row, 0, sizeof row);
    EXPECT_EQ(scan.SetProcessAndPath(100, &row), eNetOk);
    EXPECT_EQ(row.pid, 100);
    EXPECT_EQ(std::string(row.path), tree.progA);
    EXPECT_EQ(row.file_size, 1234);
    EXPECT_EQ(scan.SetProcessAndPath(300, &row), eNetOk);
    EXPECT_EQ(row.pid, 300);
    EXPECT_EQ(std::string(row.path), "");
    EXPECT_EQ(row.file_size, 0);

    const std::vector<std::string> expected =
        keep(tree.everything(), [](const std::string& l) { return !has(l, "TCP6") && !has(l, "UDP6"); });
    for (int round = 0; round < 2; ++round)
    {
        CNetConfig config;
        std::list<CNetStatInfo> out;
        ASSERT_EQ(CNetStatScaner().GetNetStats(config, out), eNetOk);
        EXPECT_EQ(sorted(out), expected);
    }
}

// A /proc root that does not exist at all: every table fails, nothing else
// is tried.
TEST(NetStatScan, MissingRoot)
{
    TempDir dir;
    ScopedProcRoot root(dir / "nothing-here");
    CNetConfig config;
    std::list<CNetStatInfo> out;
    TraceCapture traces;
    EXPECT_EQ(CNetStatScaner().GetNetStats(config, out), eNetOpenFileFailed);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(has(traces.text(), "All protocols will be turn on.")) << traces.text();
}

// The streaming form hands over the infos that the list form appends and
// stops at the first one its sink refuses. Rows first, it walks as the list
// form does and keeps its order; holders first, it walks the processes first
// and the order is the tables'.
TEST(NetStatScan, SinkTakesWhatTheListHolds)
{
    class Recorder : public CNetStatSink
    {
    public:
        explicit Recorder(std::size_t refuseAt) : m_nRefuseAt(refuseAt) {}
        eNetResult Take(const CNetStatInfo& info) override
        {
            lines.push_back(describe(info));
            return lines.size() == m_nRefuseAt ? eNetErrOutputFileWriting : eNetOk;
        }
        std::vector<std::string> lines;

    private:
        std::size_t m_nRefuseAt;
    };
    auto sortedLines = [](std::vector<std::string> lines)
    {
        std::sort(lines.begin(), lines.end());
        return lines;
    };

    ProcTree tree(true);
    ScopedProcRoot root(tree.root);
    const std::set<std::string> signatureSets[] = {{tree.progA}, {tree.progB}, {tree.progA, tree.progB}, {}};
    for (bool traced : {false, true})
    {
        for (const std::set<std::string>& executables : signatureSets)
        {
            SCOPED_TRACE(std::string(traced ? "traced, " : "untraced, ") +
                         std::to_string(executables.size()));
            CNetConfig config;
            std::list<CNetStatInfo> out;
            ASSERT_EQ(CNetStatScaner().GetNetStats(config, out, executables), eNetOk);
            std::vector<std::string> listed;
            for (const CNetStatInfo& info : out)
                listed.push_back(describe(info));
            // Each signed program holds sockets in the tree, and no signature
            // means no process to walk: the comparisons below compare infos.
            EXPECT_EQ(listed.empty(), executables.empty());

            std::unique_ptr<TraceCapture> traces(traced ? new TraceCapture : nullptr);
            Recorder all(0);
            const eNetScanOrder order = traced ? eNetScanRowsFirst : eNetScanHoldersFirst;
            EXPECT_EQ(CNetStatScaner().GetNetStats(config, all, executables, order), eNetOk);
            if (traced)
                EXPECT_EQ(all.lines, listed);
            else
                EXPECT_EQ(sortedLines(all.lines), sortedLines(listed));

            if (listed.size() < 2)
                continue;
            Recorder refusing(2);
            EXPECT_EQ(CNetStatScaner().GetNetStats(config, refusing, executables, order),
                      eNetErrOutputFileWriting);
            EXPECT_EQ(refusing.lines, std::vector<std::string>(all.lines.begin(), all.lines.begin() + 2));
        }
    }
}

// Untraced, the streaming form reads the tables after the walk: a table that
// is missing, filters and a socket that two processes hold come out as in the
// list form.
TEST(NetStatScan, SinkAfterTheWalkMatchesTheListForm)
{
    struct Case
    {
        const char* name;
        bool withIPv6;
        bool tcp4Only;
        bool listenersOnly;
        bool removeTables;
    };
    const Case cases[] = {
        {"every table", true, false, false, false},       {"no IPv6 tables", false, false, false, false},
        {"only TCP over IPv4", true, true, false, false}, {"listeners only", true, false, true, false},
        {"no tables at all", false, false, false, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ProcTree tree(c.withIPv6, c.removeTables);
        ScopedProcRoot root(tree.root);
        const std::set<std::string> executables{tree.progA, tree.progB};
        CNetConfig config;
        config.m_oProtocol.m_bTcp4 = c.tcp4Only;
        if (c.listenersOnly)
            config.m_listStates.push_back(String("listen"));
        std::list<CNetStatInfo> out;
        const eNetResult listed = CNetStatScaner().GetNetStats(config, out, executables);
        LineRecorder sink;
        EXPECT_EQ(CNetStatScaner().GetNetStats(config, sink, executables), listed);
        std::sort(sink.lines.begin(), sink.lines.end());
        EXPECT_EQ(sink.lines, sorted(out));
    }
}

// IPv4 endpoints come out as inet_ntoa writes them, at every width of a byte.
TEST(NetStatScan, IPv4TextAsTheCLibraryWritesIt)
{
    const char* const addresses[] = {"0.0.0.0",    "255.255.255.255", "127.0.0.1",  "10.0.0.2",
                                     "1.20.100.9", "99.100.9.10",     "200.199.9.0"};
    for (const char* text : addresses)
    {
        SCOPED_TRACE(text);
        InfoNet row;
        std::memset(&row, 0, sizeof row);
        ASSERT_EQ(inet_pton(AF_INET, text, &row.local_addr), 1);
        row.remote_addr.s_addr = ~row.local_addr.s_addr;
        row.protocol = 2;
        row.version = 4;
        std::list<CNetStatInfo> out;
        CNetConfig config;
        ASSERT_EQ(CNetOwnerScan(config, nullptr).fulFillOutputList(&row, out), eNetOk);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_STREQ(out.front().m_strSrcAddress.c_str(), inet_ntoa(row.local_addr));
        EXPECT_STREQ(out.front().m_strDstAddress.c_str(), inet_ntoa(row.remote_addr));
    }
}

namespace
{

// Exits 0 when a user lookup made with no descriptor left fails the info
// with eNetCanNotGetuser, 1 otherwise. The lookup must be the process's
// first: the user database keeps what it has read once.
[[noreturn]] void lookUpWithoutDescriptors(unsigned uid)
{
    InfoNet row;
    std::memset(&row, 0, sizeof row);
    row.protocol = 2;
    row.version = 4;
    row.uid = uid;
    CNetConfig config;
    CNetOwnerScan scan(config, nullptr);
    std::list<CNetStatInfo> out;
    const int lowestFree = dup(0);
    close(lowestFree);
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = static_cast<rlim_t>(lowestFree);
    setrlimit(RLIMIT_NOFILE, &limit);
    const eNetResult result = scan.fulFillOutputList(&row, out);
    std::fprintf(stderr, "result %d, %zu infos\n", static_cast<int>(result), out.size());
    _exit(result == eNetCanNotGetuser && out.empty() ? 0 : 1);
}

} // namespace

// A user that has no entry is named by its uid; one whose lookup could not
// be made (no descriptor left for the user database) fails the info, so a
// record never appears under both names.
TEST(NetStatScanDeathTest, FailedUserLookupIsNoUnknownUser)
{
    // Each lookup in a process of its own that has looked up no user yet
    // (so no uid here is looked for first): root, and a uid far beyond any
    // user database.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (unsigned uid : {0u, 3999999999u})
        EXPECT_EXIT(lookUpWithoutDescriptors(uid), ::testing::ExitedWithCode(0), "") << uid;

    InfoNet row;
    std::memset(&row, 0, sizeof row);
    row.protocol = 2;
    row.version = 4;
    row.uid = uidWithoutUser();
    CNetConfig config;
    CNetOwnerScan scan(config, nullptr);
    std::list<CNetStatInfo> out;
    ASSERT_EQ(scan.fulFillOutputList(&row, out), eNetOk);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(std::string(out.front().m_strUser.c_str()), std::to_string(row.uid));
}

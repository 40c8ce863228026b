// Scans of fixture trees whose processes live in network namespaces of
// their own, and of trees where the walk cannot look where it must.

#include "linux/proc/NetStatOwners.h"

#include "ScanTestSupport.h"
#include "TraceLines.h"
#include "e2e/Harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

const std::string kOwnNs = "net:[4026531840]";

// A /proc tree of processes in four network namespaces besides the
// scanner's own (self -> 1):
//   own  1 (the scanner, no sockets); 40 progA holds 5002
//   A    10 progA holds 6001 (A's table) and 5001 (the own table: a socket
//        it took along from the own namespace)
//   B    19 progB holds 7002 but has no net/ left (it ended before the
//        tables were read); 20 progB holds 7001, whose endpoints are those
//        of 6001, and has B's tables
//   C    30 progC (signed by no one) holds 8001; C's tables are
//        directories, so reading them fails the scan
//   D    50 progB holds 9001, no member has net/: D is gone
struct NamespaceTree
{
    TempDir dir;
    std::string root = dir / "proc";
    std::string progA = dir / "progA";
    std::string progB = dir / "progB";
    std::string progC = dir / "progC";

    NamespaceTree()
    {
        writeFile(progA, std::string(11, 'a'));
        writeFile(progB, std::string(22, 'b'));
        writeFile(progC, std::string(33, 'c'));
        mkdir(root.c_str(), 0755);
        tables("", {tableLine(0, "127.0.0.1", 22, "0.0.0.0", 0, 10, 0, 5001),
                    tableLine(1, "127.0.0.1", 9000, "127.0.0.1", 41000, 1, 0, 5002)});
        process(1, progC, kOwnNs, {});
        process(40, progA, kOwnNs, {5002});
        process(10, progA, "net:[4026532001]", {6001, 5001});
        tables("/10", {tableLine(0, "127.0.0.1", 8080, "127.0.0.1", 50000, 1, 0, 6001)});
        process(19, progB, "net:[4026532002]", {7002});
        process(20, progB, "net:[4026532002]", {7001});
        tables("/20", {tableLine(0, "127.0.0.1", 8080, "127.0.0.1", 50000, 1, 0, 7001),
                       tableLine(1, "127.0.0.1", 53, "0.0.0.0", 0, 10, 0, 7002)});
        process(30, progC, "net:[4026532003]", {8001});
        mkdir((root + "/30/net").c_str(), 0755);
        for (const char* table : {"tcp", "udp", "tcp6", "udp6"})
            mkdir((root + "/30/net/" + table).c_str(), 0755);
        process(50, progB, "net:[4026532004]", {9001});
        EXPECT_EQ(symlink("1", (root + "/self").c_str()), 0);
    }

    // TCP over IPv4 rows of a namespace's tables under ROOT<pidDir>/net; the
    // other tables are empty.
    void tables(const std::string& pidDir, const std::vector<std::string>& tcp) const
    {
        const std::string net = root + pidDir + "/net";
        mkdir(net.c_str(), 0755);
        std::string text = tableHeader(false);
        for (const std::string& line : tcp)
            text += line;
        writeFile(net + "/tcp", text);
        writeFile(net + "/udp", tableHeader(false));
        writeFile(net + "/tcp6", tableHeader(true));
        writeFile(net + "/udp6", tableHeader(true));
    }

    void process(int pid, const std::string& exe, const std::string& ns,
                 const std::vector<unsigned long long>& inodes) const
    {
        const std::string p = root + "/" + std::to_string(pid);
        mkdir(p.c_str(), 0755);
        mkdir((p + "/fd").c_str(), 0755);
        mkdir((p + "/ns").c_str(), 0755);
        EXPECT_EQ(symlink(exe.c_str(), (p + "/exe").c_str()), 0);
        EXPECT_EQ(symlink(ns.c_str(), (p + "/ns/net").c_str()), 0);
        int fd = 3;
        for (unsigned long long inode : inodes)
        {
            const std::string target = "socket:[" + std::to_string(inode) + "]";
            EXPECT_EQ(symlink(target.c_str(), (p + "/fd/" + std::to_string(fd++)).c_str()), 0);
        }
    }
};

std::vector<std::string> sortedLines(std::vector<std::string> lines)
{
    std::sort(lines.begin(), lines.end());
    return lines;
}

} // namespace

// Every scan form over the namespaces: each socket with its holder's pid and
// the addresses of the holder's namespace; tables read once per namespace
// that holds a signed process, never those of the others.
TEST(NetStatNamespaces, EachSocketInItsHoldersNamespace)
{
    NamespaceTree tree;
    ScopedProcRoot root(tree.root);
    const std::set<std::string> executables{tree.progA, tree.progB};
    const std::string a = " path=" + tree.progA + " size=11 user=root TCP4 ";
    const std::string b = " path=" + tree.progB + " size=22 user=root TCP4 ";
    const std::vector<std::string> expected = sortedLines({
        "pid=40" + a + "127.0.0.1:9000 -> 127.0.0.1:41000 ESTABLISHED",
        "pid=10" + a + "127.0.0.1:8080 -> 127.0.0.1:50000 ESTABLISHED",
        "pid=10" + a + "127.0.0.1:22 -> 0.0.0.0:0 LISTEN",
        "pid=20" + b + "127.0.0.1:8080 -> 127.0.0.1:50000 ESTABLISHED",
        "pid=19" + b + "127.0.0.1:53 -> 0.0.0.0:0 LISTEN",
    });

    for (bool traced : {true, false})
    {
        SCOPED_TRACE(traced ? "traced" : "untraced");
        std::unique_ptr<TraceCapture> traces(traced ? new TraceCapture : nullptr);
        CNetConfig config;
        LineRecorder sink;
        const eNetScanOrder order = traced ? eNetScanRowsFirst : eNetScanHoldersFirst;
        EXPECT_EQ(CNetStatScaner().GetNetStats(config, sink, executables, order), eNetOk);
        EXPECT_EQ(sortedLines(sink.lines), expected);
        if (!traced)
            continue;
        std::list<CNetStatInfo> out;
        EXPECT_EQ(CNetStatScaner().GetNetStats(config, out, executables), eNetOk);
        std::vector<std::string> listed;
        for (const CNetStatInfo& info : out)
            listed.push_back(describe(info));
        EXPECT_EQ(sortedLines(listed), expected);
        const std::string log = traces->text();
        for (const std::string& read : {"namespace 4026531840 through " + tree.root + "/net",
                                        "namespace 4026532001 through " + tree.root + "/10/net",
                                        "namespace 4026532002 through " + tree.root + "/20/net",
                                        std::string("Net namespace 4026532004 has no member left")})
            EXPECT_NE(log.find(read), std::string::npos) << read << "\n" << log;
        for (const std::string& unread :
             {tree.root + "/30/net", tree.root + "/19/net", tree.root + "/50/net"})
            EXPECT_EQ(log.find(unread), std::string::npos) << unread << "\n" << log;
    }

    // The filters hold in every namespace alike.
    for (bool traced : {true, false})
    {
        std::unique_ptr<TraceCapture> traces(traced ? new TraceCapture : nullptr);
        CNetConfig listeners;
        listeners.m_listStates.push_back(String("LISTEN"));
        LineRecorder sink;
        EXPECT_EQ(CNetStatScaner().GetNetStats(listeners, sink, executables), eNetOk);
        EXPECT_EQ(sortedLines(sink.lines), sortedLines({"pid=10" + a + "127.0.0.1:22 -> 0.0.0.0:0 LISTEN",
                                                        "pid=19" + b + "127.0.0.1:53 -> 0.0.0.0:0 LISTEN"}));
    }

    // A walk of every process reads C's tables too, which cannot be read:
    // no scan at all rather than one that passed over a namespace.
    CNetConfig config;
    std::list<CNetStatInfo> out;
    EXPECT_EQ(CNetStatScaner().GetNetStats(config, out), eNetErrInternal);
}

// A walk that cannot look where it must fails the scan in every form; a
// process that ended or that the kernel does not show is passed over.
TEST(NetStatNamespaces, WalkThatCannotLookFailsTheScan)
{
    struct Case
    {
        const char* name;
        std::function<void(const NamespaceTree&)> damage;
        eNetResult result;
        const char* trace;
    };
    const Case cases[] = {
        {"the own table is a directory",
         [](const NamespaceTree& t)
         {
             unlink((t.root + "/net/udp").c_str());
             mkdir((t.root + "/net/udp").c_str(), 0755);
         },
         eNetErrInternal, "/net/udp errno=21"},
        {"a signed process's fd is no directory",
         [](const NamespaceTree& t)
         {
             EXPECT_EQ(std::system(("rm -rf " + t.root + "/40/fd").c_str()), 0);
             writeFile(t.root + "/40/fd", "");
         },
         eNetErrInternal, "/40/fd/ errno=20"},
        {"a signed executable that cannot be looked up",
         [](const NamespaceTree& t)
         {
             unlink((t.root + "/40/exe").c_str());
             EXPECT_EQ(symlink("loop", (t.root + "/40/loop").c_str()), 0);
             EXPECT_EQ(symlink("loop", (t.root + "/40/exe").c_str()), 0);
         },
         eNetErrInternal, "The executable of pid 40 could not be read, errno=40"},
        {"a signed process that ended",
         [](const NamespaceTree& t) { EXPECT_EQ(std::system(("rm -rf " + t.root + "/40").c_str()), 0); },
         eNetOk, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        for (bool traced : {true, false})
        {
            NamespaceTree tree;
            c.damage(tree);
            ScopedProcRoot root(tree.root);
            std::unique_ptr<TraceCapture> traces(traced ? new TraceCapture : nullptr);
            CNetConfig config;
            LineRecorder sink;
            const eNetScanOrder order = traced ? eNetScanRowsFirst : eNetScanHoldersFirst;
            EXPECT_EQ(CNetStatScaner().GetNetStats(config, sink, {tree.progA, tree.progB}, order), c.result);
            if (traced)
            {
                EXPECT_NE(traces->text().find(c.trace), std::string::npos) << traces->text();
            }
            if (c.result == eNetOk)
            {
                EXPECT_EQ(sink.lines.size(), 4u);
            }
        }
    }
}

// Runs its scope under an effective uid that the permission bits bind, as a
// scanner without root's rights runs.
class ScopedUnprivileged
{
public:
    ScopedUnprivileged() : m_bDone(geteuid() == 0 && seteuid(65534) == 0) {}
    ~ScopedUnprivileged()
    {
        if (m_bDone)
        {
            EXPECT_EQ(seteuid(0), 0);
        }
    }
    ScopedUnprivileged(const ScopedUnprivileged&) = delete;
    ScopedUnprivileged& operator=(const ScopedUnprivileged&) = delete;
    bool done() const { return m_bDone; }

private:
    bool m_bDone;
};

// A place the walk is not let into is passed over with a MID trace naming
// the pid, the path and the errno; every other namespace is still scanned.
TEST(NetStatNamespaces, PlaceNotShownIsPassedOverAndTold)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to take another effective uid";
    struct Case
    {
        const char* name;
        const char* part; // under the tree's root
        mode_t mode;
        std::vector<std::string> lost;   // the infos of these pids and ports are not found
        std::vector<std::string> traced; // what the MID trace names; the root's path follows "@"
    };
    const Case cases[] = {
        {"a foreign namespace's net/", "10/net", 0, {"pid=10 +8080"}, {"pid 10", "@/10/net", "errno=13"}},
        {"the net/ of the only member left",
         "20/net",
         0,
         {"pid=20 +8080", "pid=19 +53"},
         {"pid 20", "@/20/net", "errno=13"}},
        {"a holder's ns/net link", "10/ns", 0, {"pid=10 +8080"}, {"pid 10", "@/10/ns/net", "errno=13"}},
        {"a holder's descriptor links", "40/fd", 0444, {"pid=40 +9000"}, {"pid 40", "@/40/fd/3", "errno=13"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        for (bool traced : {true, false})
        {
            NamespaceTree tree;
            ASSERT_EQ(chmod(tree.dir.path().c_str(), 0755), 0);
            ASSERT_EQ(chmod((tree.root + "/" + c.part).c_str(), c.mode), 0);
            ScopedProcRoot root(tree.root);
            std::unique_ptr<TraceCapture> traces(traced ? new TraceCapture : nullptr);
            const std::string a = " path=" + tree.progA + " size=11 user=root TCP4 ";
            const std::string b = " path=" + tree.progB + " size=22 user=root TCP4 ";
            std::vector<std::string> expected;
            for (const auto& [line, key] : std::vector<std::pair<std::string, std::string>>{
                     {"pid=40" + a + "127.0.0.1:9000 -> 127.0.0.1:41000 ESTABLISHED", "pid=40 +9000"},
                     {"pid=10" + a + "127.0.0.1:8080 -> 127.0.0.1:50000 ESTABLISHED", "pid=10 +8080"},
                     {"pid=10" + a + "127.0.0.1:22 -> 0.0.0.0:0 LISTEN", "pid=10 +22"},
                     {"pid=20" + b + "127.0.0.1:8080 -> 127.0.0.1:50000 ESTABLISHED", "pid=20 +8080"},
                     {"pid=19" + b + "127.0.0.1:53 -> 0.0.0.0:0 LISTEN", "pid=19 +53"}})
                if (std::find(c.lost.begin(), c.lost.end(), key) == c.lost.end())
                    expected.push_back(line);

            CNetConfig config;
            LineRecorder sink;
            eNetResult result = eNetErrInternal;
            {
                ScopedUnprivileged unprivileged;
                ASSERT_TRUE(unprivileged.done());
                result = CNetStatScaner().GetNetStats(config, sink, {tree.progA, tree.progB},
                                                      traced ? eNetScanRowsFirst : eNetScanHoldersFirst);
            }
            EXPECT_EQ(result, eNetOk);
            EXPECT_EQ(sortedLines(sink.lines), sortedLines(expected));
            if (traced)
            {
                std::vector<std::string> values = c.traced;
                values[1].replace(0, 1, tree.root);
                EXPECT_TRUE(::traced(traces->text(), "MID", "matchINode", values)) << traces->text();
            }
        }
    }
}

// Through the real binary: a snapshot whose scan could not look where it
// must fails and leaves the collection as it was, at every trace level.
TEST(NetStatNamespaces, BlindSnapshotKeepsTheCollection)
{
    const std::vector<std::pair<const char*, std::string>> damages = {
        {"net/udp", "net/udp errno=21"},
        {"40/fd", "40/fd/ errno=20"},
    };
    for (const auto& [part, trace] : damages)
    {
        for (const char* level : {"MAX", "MID", "OFF"})
        {
            SCOPED_TRACE(std::string(part) + ", " + level);
            NamespaceTree tree;
            Install install;
            writeFile(install.dir() / "QelTrace.properties",
                      std::string("trace.level = ") + level + "\ntrace.file = trace.log\n");
            ASSERT_EQ(install
                          .setup("<QelCli><NetSignatures><NetSignature guid=\"a\" name=\"" + tree.progA +
                                 "\"/><NetSignature guid=\"b\" name=\"" + tree.progB +
                                 "\"/></NetSignatures></QelCli>")
                          .exitCode,
                      0);
            RunOptions options;
            options.env["BRENQUIL_PROC_ROOT"] = tree.root;
            ASSERT_EQ(install.run({"snapshot"}, options).exitCode, 0) << install.trace();
            const std::string stored = readFile(install.cacheFile("netstat.dat"));
            ASSERT_FALSE(stored.empty());

            const std::string path = tree.root + "/" + part;
            ASSERT_EQ(std::system(("rm -rf " + path + " && mkdir -p " + path + "/x").c_str()), 0);
            if (std::string(part) == "40/fd")
            {
                ASSERT_EQ(std::system(("rm -rf " + path).c_str()), 0);
                writeFile(path, "");
            }
            EXPECT_EQ(install.run({"snapshot"}, options).exitCode, 8);
            EXPECT_EQ(readFile(install.cacheFile("netstat.dat")), stored);
            if (std::string(level) != "OFF")
            {
                EXPECT_NE(install.trace().find(trace), std::string::npos) << install.trace();
            }
        }
    }
}

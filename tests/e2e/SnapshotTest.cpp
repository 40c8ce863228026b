// Snapshot mode through the real binary over fixture /proc trees, so the
// content of every record is known exactly; then runs that overlap and
// runs that are killed.
#include "Harness.h"
#include "Holder.h"

#include "NetScanner.h"

#include <algorithm>
#include <climits>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <random>
#include <sys/wait.h>
#include <thread>

namespace
{

// Gives each test its own install, two program files of known size and a fixture process tree in
// which pid 7 holds a connection and pid 9 a listener. A test first stores signatures with
// install.setup, then calls snapshot(), which runs the real binary against the tree, and at last
// reads the result with loadRecords. Between two runs a test may change the socket table, so what
// the second run merges into the stored records is known exactly.
class Snapshot : public ::testing::Test
{
protected:
    Snapshot() : tree(install.dir() / "proc")
    {
        // The sizes matter as well as the names: tests sign this file as 1234 bytes to match it
        // and as 1233 to miss it.
        exe = install.dir() / "app";
        writeFile(exe, std::string(1234, 'x'));
        other = install.dir() / "other";
        writeFile(other, std::string(10, 'y'));
        // 127.0.0.1:8080 <- 10.0.0.2:40000 established, held by pid 7 (app),
        // and a listener held by pid 9 (other).
        tree.tcp4("0100007F:1F90", "0200000A:9C40", "01", 0, 1001);
        // Port 0016 is hexadecimal for 22, and state 0A is the kernel's number for LISTEN. The
        // last argument, 1002, is the inode that ties the socket to pid 9, whose process entry
        // lists the same number.
        tree.tcp4("0100007F:0016", "00000000:0000", "0A", 4242, 1002);
        tree.process(7, exe, {1001});
        tree.process(9, other, {1002});
    }

    // Needs install.setup to have run: without a stored configuration the run ends with exit code
    // 51. The variable points the binary at the fixture tree instead of the machine's own
    // processes.
    RunResult snapshot() const
    {
        RunOptions options;
        options.env["BRENQUIL_PROC_ROOT"] = tree.root();
        return install.run({"snapshot"}, options);
    }

    // Declared before tree because members are built in declaration order, and the constructor
    // passes install.dir() to tree. Swapping the two would use install before it exists.
    Install install;
    ProcTree tree;
    std::string exe, other;
};

} // namespace

// Only app is signed, so the listener of pid 9, though in the same tree, must not be recorded.
// Every field of the one record is then compared with the fixture row it came from.
TEST_F(Snapshot, RecordsWhatTheSignaturesName)
{
    ASSERT_EQ(install.setup(signatures(sig("g1", exe, "1234"))).exitCode, 0);
    RunResult r = snapshot();
    ASSERT_EQ(r.exitCode, 0) << install.trace();
    EXPECT_EQ(r.out + r.err, "");
    Records records = loadRecords(install);
    ASSERT_EQ(records.size(), 1u);
    const auto& [key, times] = *records.begin();
    EXPECT_STREQ(key.m_strGuid.c_str(), "g1");
    EXPECT_STREQ(key.m_strUser.c_str(), "root");
    EXPECT_STREQ(key.m_strPath.c_str(), exe.c_str());
    EXPECT_STREQ(key.m_strSrcAddress.c_str(), "127.0.0.1");
    EXPECT_EQ(key.m_nSrcPort, 8080u);
    EXPECT_STREQ(key.m_strDstAddress.c_str(), "10.0.0.2");
    EXPECT_EQ(key.m_nDstPort, 40000u);
    EXPECT_STREQ(key.m_strProtocolType.c_str(), "TCP");
    EXPECT_EQ(key.m_nProtocolVersion, 4u);
    EXPECT_EQ(key.m_ullPid, 7u);
    EXPECT_EQ(key.m_ullSize, 1234u);
    EXPECT_STREQ(times.m_strProtocolState.c_str(), "ESTABLISHED");
    // A connection seen by a single run starts and ends at the same moment; only a later sighting
    // moves the two apart.
    EXPECT_EQ(times.m_ullStartTime, times.m_ullEndTime);
    EXPECT_NEAR(static_cast<double>(times.m_ullStartTime), static_cast<double>(time(nullptr)), 60.0);
}

// A record outlives its socket. The listener missing from the second run stays stored with its old
// end time, while the connection still open has its end time moved on.
TEST_F(Snapshot, LaterRunsMoveTheEndTimeOnly)
{
    ASSERT_EQ(install.setup(signatures(sig("g1", exe) + sig("g2", other))).exitCode, 0);
    ASSERT_EQ(snapshot().exitCode, 0);
    Records first = loadRecords(install);
    ASSERT_EQ(first.size(), 2u);

    // The listener of pid 9 goes away; pid 7's connection stays.
    tree.clearTcp4();
    tree.tcp4("0100007F:1F90", "0200000A:9C40", "01", 0, 1001);
    // The stored times are compared with time(), which counts whole seconds. Without a pause of
    // more than one second both runs could carry the same time, and the strict comparison below
    // would fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ASSERT_EQ(snapshot().exitCode, 0);
    Records second = loadRecords(install);
    ASSERT_EQ(second.size(), 2u);
    for (const auto& [key, times] : second)
    {
        // at() throws for a key the first run did not store, so together with the equal sizes this
        // also proves that the second run created no new key.
        const CNetStatTimestamps& before = first.at(key);
        EXPECT_EQ(times.m_ullStartTime, before.m_ullStartTime);
        if (key.m_ullPid == 7)
        {
            EXPECT_GT(times.m_ullEndTime, before.m_ullEndTime);
        }
        else
        {
            EXPECT_EQ(times.m_ullEndTime, before.m_ullEndTime);
        }
    }
}

// State names are compared as text. SYN_SENT followed by ESTABLISHED keeps SYN_SENT, because E
// sorts before S; ESTABLISHED followed by TIME_WAIT becomes TIME_WAIT, because T sorts after E.
TEST_F(Snapshot, StateChangesOnlyToANameThatSortsAfter)
{
    ASSERT_EQ(install.setup(signatures(sig("g1", exe))).exitCode, 0);
    const struct
    {
        const char* first;
        const char* then;
        const char* kept;
    } cases[] = {{"02", "01", "SYN_SENT"}, {"01", "06", "TIME_WAIT"}};
    // The records file is removed at the start of each case, or the state left by the case before
    // would take part in the comparison.
    for (const auto& c : cases)
    {
        ::remove(install.cacheFile("netstat.dat").c_str());
        tree.clearTcp4();
        tree.tcp4("0100007F:1F90", "0200000A:9C40", c.first, 0, 1001);
        ASSERT_EQ(snapshot().exitCode, 0);
        tree.clearTcp4();
        tree.tcp4("0100007F:1F90", "0200000A:9C40", c.then, 0, 1001);
        ASSERT_EQ(snapshot().exitCode, 0);
        Records records = loadRecords(install);
        // One record, not two: the state belongs to the values and not to the key, so a changed
        // state updates the same record.
        ASSERT_EQ(records.size(), 1u);
        EXPECT_STREQ(records.begin()->second.m_strProtocolState.c_str(), c.kept);
    }
}

// With tracing off the scan hands each socket to the merge as it finds it;
// with MAX tracing it lists them all first. Both record the same: keys,
// states (the later name wins only when it sorts after) and times.
TEST_F(Snapshot, SameRecordsWhateverTheTraceLevel)
{
    // g1 and g2 both match app, g2 by its exact size as well, so each socket of app yields two
    // records. g3 matches the listener's program.
    ASSERT_EQ(install.setup(signatures(sig("g1", exe) + sig("g2", exe, "1234") + sig("g3", other))).exitCode,
              0);
    // Leaves the absolute times out, since the two levels run at different moments. It keeps only
    // whether the end time has moved away from the start: "again" for a record seen by both runs,
    // "once" for one seen by a single run.
    auto describe = [](const Records& records)
    {
        std::vector<std::string> lines;
        for (const auto& [key, times] : records)
            lines.push_back(std::string(key.m_strGuid.c_str()) + " " + key.m_strPath.c_str() + " " +
                            std::to_string(key.m_ullPid) + " " + key.m_strSrcAddress.c_str() + ":" +
                            std::to_string(key.m_nSrcPort) + " " + key.m_strDstAddress.c_str() + ":" +
                            std::to_string(key.m_nDstPort) + " " + times.m_strProtocolState.c_str() + " " +
                            (times.m_ullStartTime == times.m_ullEndTime ? "once" : "again"));
        return lines;
    };
    // Pid 8 runs the same program; its socket shows up in the second run.
    tree.process(8, exe, {1003});
    std::vector<std::string> seen[2];
    const char* const levels[] = {"MAX", "OFF"};
    for (int i = 0; i < 2; ++i)
    {
        SCOPED_TRACE(levels[i]);
        // Written before both snapshots of the round, so that first store and merge happen at the
        // same trace level.
        writeFile(install.dir() / "QelTrace.properties",
                  std::string("trace.level = ") + levels[i] + "\ntrace.file = trace.log\n");
        ::remove(install.cacheFile("netstat.dat").c_str());
        tree.clearTcp4();
        tree.tcp4("0100007F:1F90", "0200000A:9C40", "02", 0, 1001);
        tree.tcp4("0100007F:0016", "00000000:0000", "0A", 4242, 1002);
        ASSERT_EQ(snapshot().exitCode, 0) << install.trace();
        // The connection moves to a state that sorts before SYN_SENT, and
        // pid 8's connection appears.
        tree.clearTcp4();
        tree.tcp4("0100007F:1F90", "0200000A:9C40", "01", 0, 1001);
        tree.tcp4("0100007F:0016", "00000000:0000", "0A", 4242, 1002);
        tree.tcp4("0100007F:1F91", "0200000A:9C41", "01", 0, 1003);
        // Without more than a second between the runs, a record seen twice could still have equal
        // times and be described as "once".
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        ASSERT_EQ(snapshot().exitCode, 0) << install.trace();
        seen[i] = describe(loadRecords(install));
    }
    // Pid 7 gives two records (g1 and g2), pid 9 gives one (g3), and pid 8, present only in the
    // second run, gives two more: 2 + 1 + 2 = 5. The count guards against two lists that are equal
    // but both incomplete.
    EXPECT_EQ(seen[0].size(), 5u);
    EXPECT_EQ(seen[0], seen[1]);
}

// Each signature that matches makes a record of its own, so two guids on one program give two
// records for one socket. A size other than 0 must equal the file's size exactly.
TEST_F(Snapshot, SignatureMatchingTable)
{
    const struct
    {
        const char* what;
        std::string body;
        std::size_t records;
    } cases[] = {
        {"two guids, one name", sig("g1", exe) + sig("g2", exe), 2},
        {"size that differs", sig("g1", exe, "1233"), 0},
        {"size 0 matches any", sig("g1", exe, "0"), 1},
        {"no such program", sig("g1", "/usr/bin/absent"), 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        ::remove(install.cacheFile("netstat.dat").c_str());
        // Setting up the same install again replaces the signatures of the case before: the second
        // case expects no records although the first one matched the same program.
        ASSERT_EQ(install.setup(signatures(c.body)).exitCode, 0);
        ASSERT_EQ(snapshot().exitCode, 0) << install.trace();
        EXPECT_EQ(loadRecords(install).size(), c.records);
    }
}

// With nothing signed, a run succeeds without creating a records file, and an existing one is
// neither changed nor replaced.
TEST_F(Snapshot, NoSignaturesLeavesTheRecordsFileAlone)
{
    ASSERT_EQ(install.setup(signatures("")).exitCode, 0);
    ASSERT_EQ(snapshot().exitCode, 0);
    EXPECT_FALSE(fileExists(install.cacheFile("netstat.dat")));

    // The length is given because the text contains zero bytes; built from the pointer alone, the
    // string would end after its first byte.
    const std::string stored("\x01\x00\x00\x00\x00", 5);
    writeFile(install.cacheFile("netstat.dat"), stored);
    struct stat before
    {
    };
    stat(install.cacheFile("netstat.dat").c_str(), &before);
    ASSERT_EQ(snapshot().exitCode, 0);
    struct stat after
    {
    };
    stat(install.cacheFile("netstat.dat").c_str(), &after);
    EXPECT_EQ(readFile(install.cacheFile("netstat.dat")), stored);
    // Equal content would not reveal a rewrite of the same bytes. A file replaced by renaming a
    // new one over it gets another inode, so the equal inode shows that it was left in place.
    EXPECT_EQ(before.st_ino, after.st_ino);
}

// Exit code 51 stands for an install without its configuration, whether never set up or with
// netconfig.dat removed later. Exit code 4 stands for a records file that cannot be loaded.
TEST_F(Snapshot, FailuresTable)
{
    Install fresh("none");
    EXPECT_EQ(fresh.run({"snapshot"}).exitCode, 51);

    ASSERT_EQ(install.setup(signatures(sig("g1", exe))).exitCode, 0);
    const std::string damaged("\x01\x05\x00\x00\x00", 5);
    writeFile(install.cacheFile("netstat.dat"), damaged);
    EXPECT_EQ(snapshot().exitCode, 4);
    // A failed load must not be followed by a store, which would replace the damaged file with the
    // new records alone.
    EXPECT_EQ(readFile(install.cacheFile("netstat.dat")), damaged);
    EXPECT_NE(install.trace().find("Loading netstat records failed code=eNetErrOutputFileReading"),
              std::string::npos);

    ::remove(install.cacheFile("netstat.dat").c_str());
    ::remove(install.cacheFile("netconfig.dat").c_str());
    EXPECT_EQ(snapshot().exitCode, 51);
    EXPECT_FALSE(fileExists(install.cacheFile("netstat.dat")));
}

// Whether the records stay in their file (untraced) or go through the map
// (MAX), a damaged file fails the run and stays as it was, with or without
// signatures, and a file out of key order is stored sorted.
TEST_F(Snapshot, RecordsFileAtEveryTraceLevel)
{
    CNetStatTimestamps times;
    times.m_ullStartTime = 1;
    times.m_ullEndTime = 2;
    times.m_strProtocolState = String(L"LISTEN");
    // Keys made here differ only in the pid, so the pid alone decides their order.
    const auto stored = [&](unsigned long long pid)
    {
        return CNetStatKey(String(L"g0"), String(L"root"), String(L"/bin/x"), String(L"127.0.0.1"), 1,
                           String(L"10.0.0.1"), 2, String(L"TCP"), 4, pid, 0, String());
    };
    CNetSerializer reversed;
    const std::string outOfOrder = install.dir() / "reversed.dat";
    ASSERT_EQ(reversed.Open(outOfOrder.c_str(), "wb"), eNetOk);
    // The file holds a leading byte, the number of records, then key and times of each. Pid 900 is
    // written before 800, which is the reverse of key order.
    reversed << static_cast<unsigned char>(1) << 2u << stored(900) << times << stored(800) << times;
    ASSERT_EQ(reversed.Close(), eNetOk);
    const std::string damaged("\x01\x05\x00\x00\x00", 5);

    for (const char* level : {"MAX", "OFF"})
        for (const std::string& body : {sig("g1", exe), std::string()})
        {
            SCOPED_TRACE(std::string(level) + (body.empty() ? ", no signatures" : ", signed"));
            writeFile(install.dir() / "QelTrace.properties",
                      std::string("trace.level = ") + level + "\ntrace.file = trace.log\n");
            ASSERT_EQ(install.setup(signatures(body)).exitCode, 0);
            writeFile(install.cacheFile("netstat.dat"), damaged);
            EXPECT_EQ(snapshot().exitCode, 4);
            EXPECT_EQ(readFile(install.cacheFile("netstat.dat")), damaged);
            // The spare of an earlier store aside.
            long entries = 0;
            // The spare is skipped because it may or may not be there, depending on whether an
            // earlier round has stored records.
            for (const auto& entry : std::filesystem::directory_iterator(install.cacheDir()))
                entries += entry.path().filename() != ".netstat.dat.spare";
            EXPECT_EQ(entries, 3) << "no temporary file is left";
            // Without signatures a run leaves a loadable records file untouched, so there would be
            // no sorting to check.
            if (body.empty())
                continue;
            writeFile(install.cacheFile("netstat.dat"), readFile(outOfOrder));
            ASSERT_EQ(snapshot().exitCode, 0) << install.trace();
            Records records = loadRecords(install);
            // Both stored records and the new one of pid 7: the merge neither drops nor doubles an
            // entry because of the wrong order on disk.
            ASSERT_EQ(records.size(), 3u);
            EXPECT_EQ(records.begin()->first.m_ullPid, 7u);
            EXPECT_EQ(std::next(records.begin())->first.m_ullPid, 800u);
        }
}

// Snapshots that each see one connection of their own, and reports, all
// at once: every connection must come out in exactly one report.
// A signature may name a program by a symbolic link, as users do: it
// stands for the file the link leads to at the time of each snapshot, and
// its records keep the name that was signed.
TEST(SnapshotLink, SignatureNamedByALinkMatchesItsTarget)
{
    Install install;
    char resolved[PATH_MAX];
    // The tree's exe links are built from this path and are compared with what the signed links
    // resolve to. If the scratch directory were itself reached through a link, the two texts would
    // differ and nothing would match.
    ASSERT_NE(realpath(install.dir().path().c_str(), resolved), nullptr);
    const std::string dir = resolved;
    const std::string first = dir + "/prog3.11", second = dir + "/prog3.12";
    writeFile(first, std::string(100, 'a'));
    writeFile(second, std::string(200, 'b'));
    const std::string link = dir + "/prog3", linkToLink = dir + "/prog";
    ASSERT_EQ(symlink("prog3.11", link.c_str()), 0);
    // This link points at the other link and not at a program, so when prog3 is redirected later,
    // both signatures follow.
    ASSERT_EQ(symlink(link.c_str(), linkToLink.c_str()), 0);

    ProcTree tree(dir + "/proc");
    tree.tcp4("0100007F:1F90", "0200000A:9C40", "01", 0, 1001);
    tree.tcp4("0100007F:1F91", "0200000A:9C41", "01", 0, 1002);
    tree.process(7, first, {1001});
    tree.process(8, second, {1002});
    ASSERT_EQ(install.setup(signatures(sig("link", link) + sig("chain", linkToLink))).exitCode, 0);
    RunOptions options;
    options.env["BRENQUIL_PROC_ROOT"] = tree.root();

    // guid, Path, pid and size of every record, in key order.
    auto seen = [&]
    {
        std::vector<std::string> out;
        for (const auto& [key, times] : loadRecords(install))
            out.push_back(std::string(key.m_strGuid.c_str()) + " " + key.m_strPath.c_str() + " " +
                          std::to_string(key.m_ullPid) + " " + std::to_string(key.m_ullSize));
        // Sorted as text, so the expected lists below do not depend on the order of the keys.
        std::sort(out.begin(), out.end());
        return out;
    };
    ASSERT_EQ(install.run({"snapshot"}, options).exitCode, 0) << install.trace();
    // Both links lead to prog3.11, so only pid 7 matches, with size 100. Pid 8 runs prog3.12 and
    // is not recorded yet.
    EXPECT_EQ(seen(),
              (std::vector<std::string>{"chain " + linkToLink + " 7 100", "link " + link + " 7 100"}));

    // The link now leads to the other program: the next snapshot follows it.
    ASSERT_EQ(unlink(link.c_str()), 0);
    ASSERT_EQ(symlink("prog3.12", link.c_str()), 0);
    ASSERT_EQ(install.run({"snapshot"}, options).exitCode, 0) << install.trace();
    // Pid 8 now matches through both names, with size 200. The records of pid 7 remain because a
    // snapshot adds to what is stored and does not remove connections it no longer matches.
    EXPECT_EQ(seen(),
              (std::vector<std::string>{"chain " + linkToLink + " 7 100", "chain " + linkToLink + " 8 200",
                                        "link " + link + " 7 100", "link " + link + " 8 200"}));
}

// Runs 24 snapshots and 8 reports against one install at the same time. A report hands records out
// once, so a connection found in no report was lost between processes, and one found twice was
// handed out twice.
TEST(SnapshotOverlap, EveryRecordInExactlyOneReport)
{
    Install install;
    std::string exe = install.dir() / "app";
    writeFile(exe, "app");
    ASSERT_EQ(install.setup(signatures(sig("g", exe))).exitCode, 0);

    constexpr int kSnapshots = 24;
    constexpr int kReports = 8;
    std::vector<std::unique_ptr<ProcTree>> trees;
    for (int i = 0; i < kSnapshots; ++i)
    {
        trees.push_back(std::make_unique<ProcTree>(install.dir() / ("proc" + std::to_string(i))));
        char local[32];
        // The port tells the connections apart, as pid, program and inode are the same in every
        // tree. Run 0 gets 20000, written 4E20; run 1 gets 20001, written 4E21.
        snprintf(local, sizeof local, "0100007F:%04X", 20000 + i);
        trees.back()->tcp4(local, "0200000A:0050", "01", 0, 5000);
        trees.back()->process(100, exe, {5000});
    }

    std::vector<std::thread> runs;
    // Both vectors have their full size before any thread starts, and each thread writes only its
    // own element, so the results need no lock.
    std::vector<RunResult> snapshots(kSnapshots), reports(kReports);
    for (int i = 0; i < kSnapshots; ++i)
        runs.emplace_back(
            [&, i]
            {
                // i is captured by value, because the loop goes on changing its own i while the
                // threads are running.
                RunOptions options;
                options.env["BRENQUIL_PROC_ROOT"] = trees[i]->root();
                snapshots[i] = install.run({"snapshot"}, options);
            });
    for (int i = 0; i < kReports; ++i)
        runs.emplace_back([&, i] { reports[i] = install.run({"report"}); });
    for (auto& t : runs)
        t.join();
    // Runs after all threads have ended, to collect the records stored after the concurrent
    // reports had already read the file.
    RunResult last = install.run({"report"});

    std::string all = last.out;
    for (const auto& r : reports)
    {
        EXPECT_EQ(r.exitCode, 0);
        all += r.out;
    }
    for (int i = 0; i < kSnapshots; ++i)
    {
        EXPECT_EQ(snapshots[i].exitCode, 0);
        std::string port = "srcPort=\"" + std::to_string(20000 + i) + "\"";
        // The search text includes the closing quote, so only the complete port number matches. A
        // second hit after the first means the record came out twice.
        std::size_t first = all.find(port);
        EXPECT_NE(first, std::string::npos) << port;
        if (first != std::string::npos)
        {
            EXPECT_EQ(all.find(port, first + 1), std::string::npos) << port;
        }
    }
}

// Whether a write of name in dir has begun and not ended: its temporary,
// ".name." and six hex digits, is there.
bool writeUnderway(const std::string& dir, const std::string& name)
{
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return false;
    bool found = false;
    const std::string prefix = "." + name + ".";
    while (const dirent* entry = readdir(d))
        found = found || std::string(entry->d_name).rfind(prefix, 0) == 0;
    closedir(d);
    return found;
}

// However a snapshot dies, the records file it leaves loads whole. Half the
// rounds kill at a random time; the others as soon as the records file is
// being written, so that some kills surely land inside a write.
TEST(SnapshotKill, RecordsFileAlwaysLoads)
{
    Install install;
    std::string exe = install.dir() / "app";
    writeFile(exe, "app");
    ASSERT_EQ(install.setup(signatures(sig("g", exe))).exitCode, 0);
    ProcTree tree(install.dir() / "proc");
    std::vector<unsigned long long> inodes;
    // Socket i gets port 10000 + i and inode 7000 + i, so every one has a key of its own and a
    // full snapshot stores 2000 records.
    for (int i = 0; i < 2000; ++i)
    {
        char local[32];
        snprintf(local, sizeof local, "0100007F:%04X", 10000 + i);
        tree.tcp4(local, "0200000A:0050", "01", 0, 7000u + static_cast<unsigned>(i));
        inodes.push_back(7000u + static_cast<unsigned>(i));
    }
    tree.process(100, exe, inodes);

    // A fixed seed gives the same sequence of delays in every test run, though where a kill lands
    // still depends on the machine's speed.
    std::mt19937 random(12345);
    std::string conf = install.dir() / "brenquil.conf";
    int killedInWrite = 0;
    for (int round = 0; round < 30; ++round)
    {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
        {
            // Set in the child after the fork, so the environment of the test process stays as it
            // was.
            setenv("BRENQUIL_CONFIG", conf.c_str(), 1);
            setenv("BRENQUIL_PROC_ROOT", tree.root().c_str(), 1);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            std::string launcher = launcherPath();
            execl(launcher.c_str(), launcher.c_str(), "snapshot", "-id", install.exploiter().c_str(),
                  static_cast<char*>(nullptr));
            // Reached only when execl fails. Without it the child would go on through the loop as
            // a second copy of the test; _exit also keeps it from flushing buffers inherited from
            // the parent.
            _exit(127);
        }
        // Even rounds wait between 0 and 39999 microseconds before the kill.
        if (round % 2 == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 40000));
        else
        {
            for (int spin = 0; spin < 200000 && !writeUnderway(install.cacheDir(), "netstat.dat"); ++spin)
            {
            }
        }
        // The child may have finished by now. Until waitpid collects it, its pid cannot go to
        // another process, so the signal cannot hit a stranger.
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        // A run killed before its rename leaves its temporary; the next run removes it.
        killedInWrite += writeUnderway(install.cacheDir(), "netstat.dat") ? 1 : 0;

        // A run killed before the first complete store leaves no records file at all, which is a
        // valid outcome.
        if (fileExists(install.cacheFile("netstat.dat")))
        {
            // A new scanner for each round, so nothing loaded from an earlier file can hide a
            // failure. The error code is checked directly, and the first file that does not load
            // ends the test.
            CNetScanner scanner;
            CNetSerializer in;
            ASSERT_EQ(in.Open(install.cacheFile("netstat.dat").c_str(), "rb"), eNetOk);
            ASSERT_EQ(scanner.DeSerializeNetStat(in), eNetOk) << "round " << round;
        }
    }
    EXPECT_GT(killedInWrite, 0);
    // A snapshot after all that still merges into what was left.
    RunResult r = install.run({"snapshot"},
                              [&]
                              {
                                  RunOptions o;
                                  o.env["BRENQUIL_PROC_ROOT"] = tree.root();
                                  return o;
                              }());
    EXPECT_EQ(r.exitCode, 0);
    // Every run saw the same 2000 connections, so merging must end with exactly that many keys,
    // however many runs were cut short.
    EXPECT_EQ(loadRecords(install).size(), 2000u);
}

// The live machine: the holder's own sockets, signed by its executable.
TEST(SnapshotLive, FindsTheHoldersSockets)
{
    // No process root is set for these runs, so the binary reads the real system. The holder must
    // be ready before the first snapshot, as its sockets and their ports are what the records are
    // checked against.
    Holder holder;
    ASSERT_TRUE(holder.ready()) << holder.line();
    Install install;
    struct stat st
    {
    };
    ASSERT_EQ(stat(holder.path().c_str(), &st), 0);
    ASSERT_EQ(install.setup(signatures(sig("live", holder.path(), std::to_string(st.st_size)))).exitCode, 0);
    ASSERT_EQ(install.run({"snapshot"}).exitCode, 0) << install.trace();
    Records first = loadRecords(install);

    // Matches on the pid as well as the path, since another copy of the same helper could be
    // running on the machine.
    auto has = [&](const Records& records, const std::string& type, unsigned version, unsigned port,
                   const char* state)
    {
        for (const auto& [key, times] : records)
            if (key.m_ullPid == static_cast<unsigned long long>(holder.pid()) &&
                key.m_nProtocolVersion == version && std::string(key.m_strProtocolType.c_str()) == type &&
                key.m_nSrcPort == port && std::string(times.m_strProtocolState.c_str()) == state &&
                std::string(key.m_strPath.c_str()) == holder.path() &&
                key.m_ullSize == static_cast<unsigned long long>(st.st_size))
                return true;
        return false;
    };
    EXPECT_TRUE(has(first, "TCP", 4, holder.port("tcp4_listen"), "LISTEN")) << holder.line();
    EXPECT_TRUE(has(first, "TCP", 4, holder.port("tcp4_client"), "ESTABLISHED")) << holder.line();
    // UDP has no connection states of its own; the kernel lists an unconnected UDP socket under
    // the number that TCP uses for a closed one.
    EXPECT_TRUE(has(first, "UDP", 4, holder.port("udp4"), "CLOSED")) << holder.line();
    // A port of 0 means that the holder has no IPv6 listener, so the check is skipped on machines
    // without IPv6.
    if (holder.port("tcp6_listen") != 0)
    {
        EXPECT_TRUE(has(first, "TCP", 6, holder.port("tcp6_listen"), "LISTEN")) << holder.line();
    }
    for (const auto& [key, times] : first)
    {
        EXPECT_EQ(times.m_ullStartTime, times.m_ullEndTime);
    }

    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ASSERT_EQ(install.run({"snapshot"}).exitCode, 0);
    Records second = loadRecords(install);
    // The holder keeps its sockets open across both runs, so the second one must find the same
    // keys, keep each start time and move each end time on.
    EXPECT_EQ(second.size(), first.size());
    for (const auto& [key, times] : second)
    {
        auto before = first.find(key);
        ASSERT_NE(before, first.end());
        EXPECT_EQ(times.m_ullStartTime, before->second.m_ullStartTime);
        EXPECT_GT(times.m_ullEndTime, before->second.m_ullEndTime);
    }
}

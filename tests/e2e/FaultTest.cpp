// Single faults injected into the real binary (a preloaded shim fails one
// system call), and runs with too little memory: whatever fails, the exit
// value says so, and the state afterwards is the old one or the complete
// new one, never fewer records, never the same records twice.
#include "Harness.h"
#include "TraceLines.h"

#include <algorithm>
#include <dirent.h>
#include <gtest/gtest.h>
#include <iostream>
#include <set>
#include <string>
#include <vector>

namespace
{

// What a row expects of the run with the fault.
enum class eOutcome
{
    Fails,    // non-zero exit, the state as before the run
    GoesOn,   // the call is tried again (EINTR) or not on a data path: exit 0, the new state
    Undeleted // report: complete report delivered, netstat.dat kept, exit 20
};

struct FaultRow
{
    const char* mode; // setup, snapshot, report, clean
    const char* call;
    const char* part; // path substring
    int nth;
    const char* error;
    eOutcome outcome;
    const char* also = nullptr; // a second fault, as the shim reads it
                                // netstat.dat holds long spans of records the snapshot does not see,
    // which it copies file to file in the kernel.
    bool longSpans = false;
};

// A file system without files that have no name (O_TMPFILE): the report
// goes through a named temporary.
const char* const kNoUnnamed = "tmpfile:/:1:EOPNOTSUPP";

// The source ports of the records in netstat.dat.
std::set<unsigned> portsOf(const Install& install)
{
    std::set<unsigned> ports;
    for (const auto& [key, times] : loadRecords(install))
        ports.insert(key.m_nSrcPort);
    return ports;
}

// The environment that preloads the shim with one fault.
void injectFault(RunOptions& options, const FaultRow& row, const std::string& log)
{
    preloadFault(options,
                 std::string(row.call) + ":" + row.part + ":" + std::to_string(row.nth) + ":" + row.error +
                     (row.also != nullptr ? std::string(";") + row.also : ""),
                 log);
}

// An exploiter set up with one signature, and one snapshot that recorded
// the connection on port 8080 of pid 7. The /proc tree then changes: that
// connection ended and one on port 8081 began.
class FaultFixture
{
public:
    FaultFixture() : tree(install.dir() / "proc")
    {
        exe = install.dir() / "app";
        writeFile(exe, "app");
        tree.tcp4("0100007F:1F90", "0200000A:9C40", "01", 0, 1001);
        tree.process(7, exe, {1001});
        EXPECT_EQ(install.setup(signatures(sig("g1", exe))).exitCode, 0);
        EXPECT_EQ(run({"snapshot"}).exitCode, 0);
        tree.clearTcp4();
        tree.tcp4("0100007F:1F91", "0200000A:9C41", "01", 0, 1002);
        tree.process(8, exe, {1002});
        writeFile(install.dir() / "out.xml", "old report");
        writeFile(install.dir() / "new.xml", signatures(sig("g2", exe)));
    }

    RunResult run(const std::vector<std::string>& args, RunOptions options = RunOptions()) const
    {
        options.env["BRENQUIL_PROC_ROOT"] = tree.root();
        return install.run(args, options);
    }

    std::vector<std::string> argsOf(const std::string& mode) const
    {
        if (mode == "setup")
            return {"setup", "-i", install.dir() / "new.xml"};
        if (mode == "report")
            return {"report", "-o", install.dir() / "out.xml"};
        return {mode};
    }

    std::string file(const std::string& path) const
    {
        return fileExists(path) ? "=" + readFile(path) : " absent";
    }
    // The records and the report output.
    std::string records() const
    {
        return "netstat.dat" + file(install.cacheFile("netstat.dat")) + "\nout.xml" +
               file(install.dir() / "out.xml");
    }
    // The names beside the report, the shim's log aside.
    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        if (DIR* dir = opendir(install.dir().path().c_str()))
        {
            while (const dirent* entry = readdir(dir))
                if (std::string(entry->d_name) != "faults.log")
                    out.emplace_back(entry->d_name);
            closedir(dir);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    // All of the state.
    std::string state() const
    {
        return "signatures.dat" + file(install.cacheFile("signatures.dat")) + "\nnetconfig.dat" +
               file(install.cacheFile("netconfig.dat")) + "\n" + records();
    }

    Install install;
    ProcTree tree;
    std::string exe;
};

constexpr unsigned long long kUntouchedRecords = 2000;

// Records after the fixture's own, whose texts make them long enough that
// the snapshot copies them file to file.
void addUntouchedRecords(const Install& install)
{
    CNetScanner scanner;
    scanner.m_mapNetStat = loadRecords(install);
    ASSERT_EQ(scanner.m_mapNetStat.size(), 1u);
    const auto [key, times] = *scanner.m_mapNetStat.begin();
    for (unsigned long long pid = 100; pid < 100 + kUntouchedRecords; ++pid)
    {
        CNetStatKey untouched = key;
        untouched.m_ullPid = pid;
        untouched.m_strReserved = String(std::wstring(40, L'r'));
        scanner.m_mapNetStat.emplace(untouched, times);
    }
    CNetSerializer out;
    ASSERT_EQ(out.Open(install.cacheFile("netstat.dat").c_str(), "wb"), eNetOk);
    ASSERT_EQ(scanner.SerializeNetStat(out), eNetOk);
    ASSERT_EQ(out.Close(), eNetOk);
}

// The new state that a run of mode without a fault leaves.
void expectNewState(const FaultFixture& fx, const std::string& mode)
{
    const std::string report = readFile(fx.install.dir() / "out.xml");
    if (mode == "snapshot")
        EXPECT_EQ(portsOf(fx.install), (std::set<unsigned>{8080, 8081}));
    else if (mode == "report")
    {
        EXPECT_FALSE(fileExists(fx.install.cacheFile("netstat.dat")));
        EXPECT_NE(report.find("srcPort=\"8080\""), std::string::npos) << report;
        EXPECT_NE(report.find("</NetRecords>"), std::string::npos) << report;
    }
    else if (mode == "setup")
        EXPECT_NE(readFile(fx.install.cacheFile("signatures.dat")).find('2'), std::string::npos);
    else
        EXPECT_FALSE(fileExists(fx.install.cacheFile("netstat.dat")));
}

} // namespace

TEST(Faults, OneFailedCallNeverPassesForSuccessNorLosesRecords)
{
    const FaultRow rows[] = {
        // Configuration: only an absent default file means defaults.
        {"snapshot", "open", "brenquil.conf", 1, "EACCES", eOutcome::Fails},
        {"snapshot", "read", "brenquil.conf", 1, "EIO", eOutcome::Fails},
        {"snapshot", "read", "brenquil.conf", 1, "EINTR", eOutcome::GoesOn},
        // Looking at, opening and reading the cache.
        {"snapshot", "stat", "/cache/x", 1, "EIO", eOutcome::Fails},
        {"snapshot", "open", "/cache/x", 1, "EMFILE", eOutcome::Fails},
        {"snapshot", "flock", "/cache/x", 1, "ENOLCK", eOutcome::Fails},
        {"snapshot", "stat", "signatures.dat", 1, "EACCES", eOutcome::Fails},
        {"snapshot", "open", "netconfig.dat", 1, "EIO", eOutcome::Fails},
        {"snapshot", "read", "signatures.dat", 1, "EIO", eOutcome::Fails},
        {"snapshot", "stat", "netstat.dat", 1, "EIO", eOutcome::Fails},
        {"snapshot", "stat", "netstat.dat", 1, "EACCES", eOutcome::Fails},
        {"snapshot", "stat", "netstat.dat", 2, "EIO", eOutcome::Fails},
        // A signed name that could not be looked at may be a link to a running
        // program; one that is not there stands for itself.
        {"snapshot", "stat", "/app", 1, "EIO", eOutcome::Fails},
        {"snapshot", "stat", "/app", 1, "ENOENT", eOutcome::GoesOn},
        {"snapshot", "open", "netstat.dat", 1, "ENFILE", eOutcome::Fails},
        {"snapshot", "read", "netstat.dat", 1, "EIO", eOutcome::Fails},
        {"snapshot", "read", "netstat.dat", 1, "EINTR", eOutcome::GoesOn},
        // The read that finds the end of the records: a failure there is no
        // end, whole as the records before it came.
        {"snapshot", "read", "netstat.dat", 2, "EIO", eOutcome::Fails},
        {"snapshot", "read", "netstat.dat", 2, "EINTR", eOutcome::GoesOn},
        // Storing the records.
        {"snapshot", "open", ".netstat.dat.", 1, "ENOSPC", eOutcome::Fails},
        {"snapshot", "write", "netstat.dat", 1, "ENOSPC", eOutcome::Fails},
        {"snapshot", "write", "netstat.dat", 1, "EINTR", eOutcome::GoesOn},
        {"snapshot", "fsync", "netstat.dat", 1, "EIO", eOutcome::Fails},
        {"snapshot", "rename", "netstat.dat", 1, "EIO", eOutcome::Fails},
        // The copy of untouched records: where the kernel does not copy
        // between the files they are read and written; a copy that fails
        // otherwise fails the store, and so does the fallback's read or write.
        {"snapshot", "copy", "netstat.dat", 1, "EXDEV", eOutcome::GoesOn, nullptr, true},
        {"snapshot", "copy", "netstat.dat", 1, "EINVAL", eOutcome::GoesOn, nullptr, true},
        {"snapshot", "copy", "netstat.dat", 1, "ENOSYS", eOutcome::GoesOn, nullptr, true},
        {"snapshot", "copy", "netstat.dat", 1, "EOPNOTSUPP", eOutcome::GoesOn, nullptr, true},
        {"snapshot", "copy", "netstat.dat", 1, "EINTR", eOutcome::GoesOn, nullptr, true},
        {"snapshot", "copy", "netstat.dat", 1, "EIO", eOutcome::Fails, nullptr, true},
        {"snapshot", "copy", "netstat.dat", 1, "ENOSPC", eOutcome::Fails, nullptr, true},
        {"snapshot", "copy", "netstat.dat", 1, "EXDEV", eOutcome::Fails, "pread:netstat.dat:1:EIO", true},
        {"snapshot", "copy", "netstat.dat", 1, "EXDEV", eOutcome::Fails, "write:netstat.dat:3:ENOSPC", true},
        // Leftovers of killed runs are looked for, but they are no data.
        {"snapshot", "getdents", "/cache/x", 1, "EIO", eOutcome::GoesOn},
        // Report: the records in, the report out, the records removed.
        {"report", "stat", "netstat.dat", 1, "EIO", eOutcome::Fails},
        {"report", "stat", "netstat.dat", 2, "EIO", eOutcome::Fails},
        {"report", "stat", "netstat.dat", 3, "EACCES", eOutcome::Fails},
        {"report", "open", "netstat.dat", 1, "EMFILE", eOutcome::Fails},
        {"report", "read", "netstat.dat", 1, "EIO", eOutcome::Fails},
        {"report", "read", "netstat.dat", 1, "EINTR", eOutcome::GoesOn},
        {"report", "read", "netstat.dat", 2, "EIO", eOutcome::Fails},
        {"report", "read", "netstat.dat", 2, "EINTR", eOutcome::GoesOn},
        {"report", "stat", "out.xml", 1, "EIO", eOutcome::Fails},
        // The report is written to a file without a name beside out.xml
        // (its descriptor reads "#<inode> (deleted)"), which gets a
        // temporary name once synced, and that name is renamed over out.xml.
        {"report", "tmpfile", "/", 1, "EACCES", eOutcome::Fails},
        {"report", "tmpfile", "/", 1, "ENOSPC", eOutcome::Fails},
        {"report", "write", " (deleted)", 1, "EIO", eOutcome::Fails},
        {"report", "write", " (deleted)", 1, "ENOSPC", eOutcome::Fails},
        {"report", "write", " (deleted)", 1, "EINTR", eOutcome::GoesOn},
        {"report", "fsync", " (deleted)", 1, "EIO", eOutcome::Fails},
        {"report", "link", "out.xml", 1, "EIO", eOutcome::Fails},
        {"report", "link", "out.xml", 1, "ENOSPC", eOutcome::Fails},
        // No /proc to link through: the descriptor itself is linked.
        {"report", "link", "out.xml", 1, "ENOENT", eOutcome::GoesOn},
        {"report", "rename", "out.xml", 1, "EIO", eOutcome::Fails},
        {"report", "close", " (deleted)", 1, "EIO", eOutcome::Fails},
        // Where the file system has no such files, a named temporary.
        {"report", "tmpfile", "/", 1, "EOPNOTSUPP", eOutcome::GoesOn},
        {"report", "tmpfile", "/", 1, "EISDIR", eOutcome::GoesOn},
        {"report", "tmpfile", "/", 1, "EINVAL", eOutcome::GoesOn},
        {"report", "open", ".out.xml.", 1, "EACCES", eOutcome::Fails, kNoUnnamed},
        {"report", "write", "out.xml", 1, "EIO", eOutcome::Fails, kNoUnnamed},
        {"report", "fsync", "out.xml", 1, "EIO", eOutcome::Fails, kNoUnnamed},
        {"report", "rename", "out.xml", 1, "EIO", eOutcome::Fails, kNoUnnamed},
        {"report", "close", "out.xml", 1, "EIO", eOutcome::Fails, kNoUnnamed},
        {"report", "unlink", "netstat.dat", 1, "EIO", eOutcome::Undeleted},
        {"report", "unlink", "netstat.dat", 1, "EBUSY", eOutcome::Undeleted},
        // Setup and clean.
        {"setup", "read", "new.xml", 1, "EIO", eOutcome::Fails},
        {"setup", "read", "new.xml", 1, "EINTR", eOutcome::GoesOn},
        {"setup", "write", "signatures.dat", 1, "ENOSPC", eOutcome::Fails},
        {"setup", "fsync", "netconfig.dat", 1, "EIO", eOutcome::Fails},
        {"setup", "rename", "signatures.dat", 1, "EIO", eOutcome::Fails},
        {"setup", "rename", "netconfig.dat", 1, "EIO", eOutcome::Fails},
        // A file system that cannot exchange two names gets a plain rename.
        {"setup", "rename", "netconfig.dat", 1, "EINVAL", eOutcome::GoesOn},
        // The old contents exchanged out are no data once both files are new.
        {"setup", "unlink", "signatures.dat", 1, "EIO", eOutcome::GoesOn},
        {"clean", "unlink", "netstat.dat", 1, "EIO", eOutcome::Fails},
        {"clean", "stat", "/cache/x", 1, "EIO", eOutcome::Fails},
    };
    // A file system without files that have no name (a VM's overlay root)
    // never makes the report's unnamed temporary: the rows that fail a call
    // on it or on its naming cannot hit there and are left out, while the
    // named temporary's rows (kNoUnnamed) test the path the report takes.
    TempDir probe;
    const bool unnamed = unnamedFilesIn(probe.path());
    if (!unnamed)
        std::cout << "the file system of " << probe.path()
                  << " has no files without a name: their rows are left out\n";
    // Snapshot and report stream the records at every level; traced at MAX
    // the scan is listed and the traces tell more: both ways meet every fault.
    for (bool traced : {false, true})
        for (const FaultRow& row : rows)
        {
            const bool onTheUnnamedFile =
                std::string(row.mode) == "report" && row.also == nullptr &&
                (std::string(row.part) == " (deleted)" || std::string(row.call) == "link");
            if (!unnamed && onTheUnnamedFile)
                continue;
            SCOPED_TRACE(std::string(row.mode) + " " + row.call + ":" + row.part + ":" +
                         std::to_string(row.nth) + ":" + row.error + (traced ? ", traced" : ", untraced"));
            FaultFixture fx;
            if (!traced)
                writeFile(fx.install.dir() / "QelTrace.properties", "trace.level = OFF\n");
            if (row.longSpans)
                addUntouchedRecords(fx.install);
            const std::string before = fx.state();
            const std::string recordsBefore = fx.records();
            const std::vector<std::string> namesBefore = fx.names();
            const std::string log = fx.install.dir() / "faults.log";
            RunOptions options;
            injectFault(options, row, log);
            RunResult r = fx.run(fx.argsOf(row.mode), options);
            // A row whose fault found no call to fail would prove nothing.
            ASSERT_TRUE(fileExists(log)) << "the fault did not hit\n";
            ASSERT_NE(readFile(log).find(std::string(row.call) + " "), std::string::npos)
                << "the row's own fault did not hit\n"
                << readFile(log);
            // The fallback's fault, after the copy's.
            if (row.longSpans && row.also != nullptr)
            {
                const std::string also = row.also;
                EXPECT_NE(readFile(log).find("\n" + also.substr(0, also.find(':')) + " "), std::string::npos)
                    << readFile(log);
            }
            // Nothing is left beside the report: no temporary, named or not.
            if (std::string(row.mode) == "report")
            {
                EXPECT_EQ(fx.names(), namesBefore);
            }
            switch (row.outcome)
            {
            case eOutcome::Fails:
                EXPECT_NE(r.exitCode, 0);
                EXPECT_LT(r.exitCode, 128);
                // Clean removes what it can, as it always has; the records
                // stay whatever it meets.
                if (std::string(row.mode) == "clean")
                {
                    EXPECT_TRUE(fx.records() == recordsBefore) << "records changed";
                }
                else
                {
                    EXPECT_TRUE(fx.state() == before) << "state changed";
                }
                break;
            case eOutcome::GoesOn:
                EXPECT_EQ(r.exitCode, 0);
                expectNewState(fx, row.mode);
                if (row.longSpans)
                {
                    EXPECT_EQ(loadRecords(fx.install).size(), kUntouchedRecords + 2);
                }
                break;
            case eOutcome::Undeleted:
                // Delivered, and the failed delete is said, as the removal of a
                // file that cannot be deleted always is.
                EXPECT_EQ(r.exitCode, 20);
                EXPECT_EQ(portsOf(fx.install), std::set<unsigned>{8080});
                EXPECT_NE(readFile(fx.install.dir() / "out.xml").find("srcPort=\"8080\""), std::string::npos);
                break;
            }
        }
}

// Descriptors 0, 1 and 2 closed in every combination, tracing on and off:
// nothing of ours reaches a file through them, and a report to a standard
// output that was closed is a failed write that keeps the records.
TEST(Faults, ClosedStandardDescriptorsAreNeverOurFiles)
{
    for (int closed = 0; closed < 8; ++closed)
        for (bool tracing : {true, false})
        {
            SCOPED_TRACE("closed mask " + std::to_string(closed) + (tracing ? ", tracing" : ", no tracing"));
            FaultFixture fx;
            if (!tracing)
                writeFile(fx.install.dir() / "QelTrace.properties",
                          "trace.level = OFF\ntrace.file = trace.log\n");
            fx.install.clearTrace();
            const std::string recordsBefore = fx.records();
            RunOptions options;
            options.closedDescriptors = closed;
            const bool outOpen = (closed & 2) == 0;
            const bool errOpen = (closed & 4) == 0;

            RunResult report = fx.run({"report"}, options);
            EXPECT_EQ(report.exitCode, outOpen ? 0 : 4);
            EXPECT_EQ(fileExists(fx.install.cacheFile("netstat.dat")), !outOpen);
            if (!outOpen)
            {
                EXPECT_TRUE(fx.records() == recordsBefore) << "records changed";
            }
            else
            {
                EXPECT_NE(report.out.find("srcPort=\"8080\""), std::string::npos) << report.out;
            }

            RunResult help = fx.run({"-h"}, options);
            EXPECT_EQ(help.exitCode, 0);
            EXPECT_EQ(help.out.find("Usage:") != std::string::npos, outOpen);

            RunResult wrong = fx.run({"report", "-zip"}, options);
            EXPECT_EQ(wrong.exitCode, 1);
            EXPECT_EQ(wrong.err.find("Usage:") != std::string::npos, errOpen);

            const std::string trace = fx.install.trace();
            EXPECT_EQ(trace.empty(), !tracing);
            EXPECT_EQ(trace.find("Usage:"), std::string::npos);
            EXPECT_EQ(trace.find("<NetRecords>"), std::string::npos);
        }
}

// Address-space limits from 8 to 64 MiB for every mode: a run that runs out
// of memory ends with a result, never a signal, and keeps the state.
TEST(Faults, OutOfMemoryIsAResultNeverASignal)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's runtime needs more address space than any of these limits";
#endif
    const std::vector<std::vector<std::string>> modes = {
        {"setup"}, {"snapshot"}, {"report"}, {"report", "-o", "out.xml"}, {"report", "-o", "out.gz", "-zip"},
        {"clean"}};
    for (int mib : {8, 12, 16, 24, 32, 48, 64})
        for (const std::vector<std::string>& mode : modes)
        {
            std::string name;
            for (const std::string& word : mode)
                name += word + " ";
            SCOPED_TRACE(name + std::to_string(mib) + " MiB");
            FaultFixture fx;
            const std::string before = fx.state();
            std::vector<std::string> args = mode[0] == "setup" ? fx.argsOf("setup") : mode;
            for (std::string& word : args)
                if (word == "out.xml" || word == "out.gz")
                    word = fx.install.dir() / word;
            RunOptions options;
            options.env["BRENQUIL_PROC_ROOT"] = fx.tree.root();
            options.env["BRENQUIL_CONFIG"] = fx.install.dir() / "brenquil.conf";
            std::vector<std::string> argv = {"/usr/bin/prlimit", "--as=" + std::to_string(mib << 20), "--",
                                             launcherPath()};
            argv.insert(argv.end(), args.begin(), args.end());
            argv.insert(argv.end(), {"-id", fx.install.exploiter()});
            RunResult r = runProgram(argv[0], argv, options);
            EXPECT_LT(r.exitCode, 128) << r.err;
            if (r.exitCode != 0 && (mode[0] == "snapshot" || mode[0] == "report"))
            {
                EXPECT_TRUE(fx.state() == before) << "state changed, exit " << r.exitCode;
            }
        }
}

// A report output that is a file of the cache, or lies in the cache
// directory, is refused before anything is touched.
TEST(Faults, ReportOutputIsNeverACacheFile)
{
    FaultFixture fx;
    const std::string elsewhere = fx.install.dir() / "linked.xml";
    const std::string linkPath = fx.install.dir() / "link.xml";
    ASSERT_EQ(link(fx.install.cacheFile("netstat.dat").c_str(), elsewhere.c_str()), 0);
    ASSERT_EQ(symlink(fx.install.cacheFile("signatures.dat").c_str(), linkPath.c_str()), 0);
    const std::string before = fx.state();
    for (const std::string& output :
         {fx.install.cacheFile("netstat.dat"), fx.install.cacheFile("signatures.dat"),
          fx.install.cacheFile("netconfig.dat"), fx.install.cacheDir(), fx.install.cacheFile("new.xml"),
          fx.install.cacheDir() + "/../x/netstat.dat", elsewhere, linkPath})
        for (bool zip : {false, true})
        {
            SCOPED_TRACE(output + (zip ? " -zip" : ""));
            std::vector<std::string> args = {"report", "-o", output};
            if (zip)
                args.push_back("-zip");
            RunResult r = fx.run(args);
            EXPECT_EQ(r.exitCode, 18);
            EXPECT_TRUE(fx.state() == before) << "state changed";
            EXPECT_FALSE(fileExists(fx.install.cacheFile("new.xml")));
        }
}

// A directory sync that fails after the rename leaves a store that happened:
// the run succeeds, the new file is in place, and the trace says that it may
// not survive a power loss. A second try that succeeds says nothing.
TEST(Faults, FailedDirectorySyncAfterTheRenameKeepsTheStore)
{
    struct Row
    {
        const char* mode;
        int nth; // the first sync of the cache directory, after the synced temporaries
        int count;
        const char* replaced; // the names the trace line gives, or null for no line
    };
    const Row rows[] = {
        {"snapshot", 2, 2, "netstat.dat replaced"},
        {"snapshot", 2, 1, nullptr},
        {"setup", 3, 2, "signatures.dat and netconfig.dat replaced"},
        {"setup", 3, 1, nullptr},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(std::string(row.mode) + " " + std::to_string(row.count));
        FaultFixture fx;
        const std::string log = fx.install.dir() / "faults.log";
        const std::string dir = fx.install.cacheDir();
        RunOptions options;
        injectFault(options, {row.mode, "fsync", "/cache/x", row.nth, "EIO", eOutcome::GoesOn}, log);
        options.env["BRENQUIL_FAULT"] += ":" + std::to_string(row.count);
        fx.install.clearTrace();
        RunResult r = fx.run(fx.argsOf(row.mode), options);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        // Only the directory's syncs were failed, as many as the row says.
        std::string hits = fileExists(log) ? readFile(log) : "";
        std::string expected;
        for (int i = 0; i < row.count; ++i)
            expected += "fsync " + dir + "\n";
        EXPECT_EQ(hits, expected);
        expectNewState(fx, row.mode);
        const std::string scope = std::string("CNetScanner::") +
                                  (row.mode == std::string("setup") ? "ProcessSetup" : "CacheWriteOverSpare");
        const bool said =
            traced(fx.install.trace(), "MIN", scope,
                   {row.replaced != nullptr ? row.replaced : "replaced", "errno=5", "power loss"});
        EXPECT_EQ(said, row.replaced != nullptr) << fx.install.trace();
    }
}

// The temporary file a report to a file is written to: a run killed before
// the end leaves nothing behind (or, where it cannot, a named temporary that
// a later report removes), and a file system without files that have no name
// still gets its report.
#include "Harness.h"
#include "TraceLines.h"

#include "NetScanner.h"

#include <algorithm>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

const std::string kSetup =
    "<QelCli><NetSignatures><NetSignature guid=\"g\" name=\"/bin/a\"/></NetSignatures></QelCli>";

// A file system without files that have no name (O_TMPFILE), as the shim
// makes one.
const char* const kNoUnnamed = "tmpfile:/:1:EOPNOTSUPP";

std::vector<std::string> entries(const std::string& directory)
{
    std::vector<std::string> names;
    if (DIR* dir = opendir(directory.c_str()))
    {
        while (const dirent* entry = readdir(dir))
            if (std::string(entry->d_name) != "." && std::string(entry->d_name) != ".." &&
                std::string(entry->d_name) != "faults.log")
                names.emplace_back(entry->d_name);
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The names in directory that the report's temporaries of out.xml take.
std::vector<std::string> temporaries(const std::string& directory)
{
    std::vector<std::string> out;
    for (const std::string& name : entries(directory))
        if (name.rfind(".out.xml.", 0) == 0)
            out.push_back(name);
    return out;
}

void age(const std::string& path, int seconds)
{
    struct timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= seconds;
    times[1] = times[0];
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class ReportTemporary : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(install.setup(kSetup).exitCode, 0) << install.trace();
        storeRecords();
        writeFile(output, "old report");
    }

    // One record, as a snapshot would have left it.
    void storeRecords()
    {
        CNetScanner scanner;
        CNetStatTimestamps t;
        t.m_ullStartTime = 1;
        t.m_ullEndTime = 2;
        t.m_strProtocolState = String("LISTEN");
        scanner
            .m_mapNetStat[CNetStatKey(String("g"), String("root"), String("/bin/a"), String(L"127.0.0.1"),
                                      8080, String(L"10.0.0.2"), 0, String(L"TCP"), 4, 1, 100, String(L""))] =
            t;
        CNetSerializer out;
        ASSERT_EQ(out.Open(install.cacheFile("netstat.dat").c_str(), "wb"), eNetOk);
        ASSERT_EQ(scanner.SerializeNetStat(out), eNetOk);
        ASSERT_EQ(out.Close(), eNetOk);
    }

    // A report to out.xml with the shim's faults (none when empty).
    RunResult report(bool zip, const std::string& faults = "") const
    {
        RunOptions options;
        if (!faults.empty())
            preloadFault(options, faults, install.dir() / "faults.log");
        std::vector<std::string> args = {"report", "-o", output};
        if (zip)
            args.push_back("-zip");
        return install.run(args, options);
    }

    std::string reportText(bool zip) const { return zip ? gunzip(output) : readFile(output); }
    std::string faultLog() const { return readFile(install.dir() / "faults.log"); }

    Install install;
    const std::string output = install.dir() / "out.xml";
};

} // namespace

// Killed while the report is written or synced: not a byte of it is left
// in the directory, and the records stay for the next report.
TEST_F(ReportTemporary, KilledReportLeavesNoNewEntry)
{
    if (!unnamedFilesIn(install.dir().path()))
        GTEST_SKIP() << "the file system of " << install.dir().path() << " has no files without a name: "
                     << "the named temporary that a killed report leaves there is tested by "
                        "NamedTemporaryOfAKilledRunIsRemovedOnceStale";
    const struct
    {
        const char* faults;
        bool zip;
    } rows[] = {
        {"fsync: (deleted):1:kill", false},
        {"fsync: (deleted):1:kill", true},
        {"write: (deleted):1:kill", true},
    };
    const std::string records = readFile(install.cacheFile("netstat.dat"));
    for (const auto& row : rows)
    {
        SCOPED_TRACE(std::string(row.faults) + (row.zip ? " -zip" : ""));
        const std::vector<std::string> before = entries(install.dir().path());
        RunResult r = report(row.zip, row.faults);
        EXPECT_EQ(r.exitCode, 128 + SIGKILL);
        EXPECT_NE(faultLog().find(" (deleted)"), std::string::npos) << "the kill did not hit";
        EXPECT_EQ(entries(install.dir().path()), before);
        EXPECT_EQ(readFile(output), "old report");
        EXPECT_EQ(readFile(install.cacheFile("netstat.dat")), records);
        ::remove((install.dir() / "faults.log").c_str());
    }
}

// A run killed once its temporary has a name (between naming it and
// renaming it over the output, or anywhere on a file system without files
// that have no name) leaves that temporary. A later report leaves it while
// it is young, for it may be another run's still under way, and removes it
// once it is older than a minute.
TEST_F(ReportTemporary, NamedTemporaryOfAKilledRunIsRemovedOnceStale)
{
    const struct
    {
        std::string faults;
        bool zip;
    } rows[] = {
        {"rename:out.xml:1:kill", false},
        {"rename:out.xml:1:kill", true},
        {std::string(kNoUnnamed) + ";fsync:.out.xml.:1:kill", false},
        {std::string(kNoUnnamed) + ";write:.out.xml.:1:kill", true},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.faults + (row.zip ? " -zip" : ""));
        RunResult r = report(row.zip, row.faults);
        ASSERT_EQ(r.exitCode, 128 + SIGKILL);
        const std::vector<std::string> left = temporaries(install.dir().path());
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(readFile(output), "old report");

        // Young: another run's, perhaps. It stays, and the report is made.
        install.clearTrace();
        r = report(row.zip);
        EXPECT_EQ(r.exitCode, 0) << install.trace();
        EXPECT_NE(reportText(row.zip).find("srcPort=\"8080\""), std::string::npos);
        EXPECT_EQ(temporaries(install.dir().path()), left);

        age(install.dir() / left[0], 120);
        storeRecords();
        install.clearTrace();
        r = report(row.zip);
        EXPECT_EQ(r.exitCode, 0) << install.trace();
        EXPECT_TRUE(temporaries(install.dir().path()).empty());
        EXPECT_TRUE(traced(install.trace(), "MID", "CNetReport::OpenReport", {"removed", left[0]}))
            << install.trace();
        EXPECT_NE(reportText(row.zip).find("srcPort=\"8080\""), std::string::npos);

        storeRecords();
        writeFile(output, "old report");
        ::remove((install.dir() / "faults.log").c_str());
    }
}

// Only what the report's own naming makes for this output, a regular file
// of the running user, is ever removed.
TEST_F(ReportTemporary, OnlyItsOwnStaleTemporariesAreRemoved)
{
    const std::string dir = install.dir().path();
    const std::vector<std::string> kept = {
        ".out.xml.ABCDEF",   ".out.xml.swp",   ".out.xml.1234567", ".out.xml.12345",
        ".other.xml.abc123", "out.xml.abc123", ".out.xmlabc123",   ".out.xml.aaaaaa" /* young */,
        ".out.xml.cccccc" /* another user's */};
    for (const std::string& name : kept)
        writeFile(dir + "/" + name, "not ours");
    ASSERT_EQ(mkdir((dir + "/.out.xml.dddddd").c_str(), 0700), 0);
    ASSERT_EQ(symlink("/etc/hostname", (dir + "/.out.xml.eeeeee").c_str()), 0);
    ASSERT_EQ(lchown((dir + "/.out.xml.cccccc").c_str(), 65534, 65534), 0);
    writeFile(dir + "/.out.xml.bbbbbb", "stale");
    for (const std::string& name : kept)
        if (name != ".out.xml.aaaaaa")
            age(dir + "/" + name, 120);
    for (const char* name : {"/.out.xml.dddddd", "/.out.xml.eeeeee", "/.out.xml.bbbbbb"})
        age(dir + name, 120);
    std::vector<std::string> expected = entries(dir);
    expected.erase(std::find(expected.begin(), expected.end(), ".out.xml.bbbbbb"));

    RunResult r = report(false);
    EXPECT_EQ(r.exitCode, 0) << install.trace();
    EXPECT_EQ(entries(dir), expected);
    EXPECT_EQ(readFile(dir + "/.out.xml.ABCDEF"), "not ours");
}

// Without files that have no name, a report goes through a named temporary
// as private as the rest, and leaves nothing beside the output.
TEST_F(ReportTemporary, WithoutUnnamedFilesTheReportStillWorks)
{
    const struct
    {
        bool zip;
        int existing; // the old file's mode, -1: no old file
        mode_t expected;
    } rows[] = {{false, -1, 0600}, {true, -1, 0600}, {false, 0640, 0640}, {true, 0604, 0604}};
    for (const auto& row : rows)
    {
        SCOPED_TRACE(std::string(row.zip ? "-zip" : "plain") + ", old mode " + std::to_string(row.existing));
        ::remove(output.c_str());
        if (row.existing >= 0)
        {
            writeFile(output, "old report");
            ASSERT_EQ(chmod(output.c_str(), static_cast<mode_t>(row.existing)), 0);
        }
        const mode_t oldMask = umask(0);
        RunResult r = report(row.zip, kNoUnnamed);
        umask(oldMask);
        EXPECT_EQ(r.exitCode, 0) << install.trace();
        EXPECT_NE(faultLog().find("tmpfile"), std::string::npos) << "the refusal did not hit";
        EXPECT_NE(reportText(row.zip).find("srcPort=\"8080\""), std::string::npos);
        struct stat st
        {
        };
        ASSERT_EQ(stat(output.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, row.expected);
        EXPECT_TRUE(temporaries(install.dir().path()).empty());
        EXPECT_FALSE(fileExists(install.cacheFile("netstat.dat")));
        storeRecords();
        ::remove((install.dir() / "faults.log").c_str());
    }
}

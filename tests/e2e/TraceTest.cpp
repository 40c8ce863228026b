// Trace lines as an operator reads them, configured through
// QelTrace.properties beside the configuration file.
#include "Harness.h"
#include "Run.h"
#include "TraceLines.h"

#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

namespace
{

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// The text after "<function> <kind> " of a trace line.
std::string textAfter(const std::string& line, const std::string& marker)
{
    std::size_t at = line.find(marker);
    return at == std::string::npos ? std::string() : line.substr(at + marker.size());
}

struct Traced
{
    RunResult run;
    std::vector<std::string> log;
};

Traced runTraced(const TempDir& dir, const std::string& level, const std::vector<std::string>& args)
{
    writeFile(dir / "brenquil.conf",
              "# test configuration\nbrenquil.cache_dir = " + dir.path() + "/cache/\n");
    writeFile(dir / "QelTrace.properties", "trace.level = " + level + "\ntrace.file = trace.log\n");
    mkdir((dir / "cache").c_str(), 0700);
    ::remove((dir / "trace.log").c_str());
    RunOptions options;
    options.env["BRENQUIL_CONFIG"] = dir / "brenquil.conf";
    std::vector<std::string> argv{launcherPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    Traced t;
    t.run = runProgram(launcherPath(), argv, options);
    t.log = lines(readFile(dir / "trace.log"));
    return t;
}

} // namespace

TEST(Trace, EntryAndExitOfMainWithTheConstructionLine)
{
    TempDir dir;
    Traced t = runTraced(dir, "MAX", {"clean", "-id", "x"});
    ASSERT_EQ(t.run.exitCode, 0) << t.run.err;
    ASSERT_GE(t.log.size(), 2u);
    const std::string& first = t.log.front();
    const std::string& last = t.log.back();
    EXPECT_NE(first.find(" MID main.cpp:"), std::string::npos) << first;
    EXPECT_NE(first.find(" main() entry"), std::string::npos) << first;
    EXPECT_NE(last.find(" main() exit"), std::string::npos) << last;
    // Both lines carry the line where the scope was opened.
    auto where = [](const std::string& line) { return line.substr(line.find("main.cpp:"), 14); };
    EXPECT_EQ(where(first), where(last));
}

TEST(Trace, LongTextIsCutAndPercentIsData)
{
    TempDir dir;
    std::string longArg = "z" + std::string(1999, 'y');
    Traced t = runTraced(dir, "MAX", {"clean", "-id", "50%done", longArg, "%s%n%d"});
    ASSERT_EQ(t.run.exitCode, 0) << t.run.err;
    bool sawId = false, sawLong = false, sawConversions = false;
    for (const std::string& line : t.log)
    {
        if (line.find("val='50%done'") != std::string::npos)
            sawId = true;
        std::string text = textAfter(line, "main() - ");
        if (text.rfind("param4 = z", 0) == 0)
        {
            sawLong = true;
            EXPECT_EQ(text.size(), 1023u);
            EXPECT_EQ(text, ("param4 = " + longArg).substr(0, 1023));
        }
        if (text == "param5 = %s%n%d")
            sawConversions = true;
    }
    EXPECT_TRUE(sawId);
    EXPECT_TRUE(sawLong);
    EXPECT_TRUE(sawConversions);
}

TEST(Trace, LevelsFilterLines)
{
    TempDir dir;
    Traced mid = runTraced(dir, "MID", {"clean", "-id", "x"});
    ASSERT_FALSE(mid.log.empty());
    for (const std::string& line : mid.log)
        EXPECT_EQ(line.find(" MAX "), std::string::npos) << line;

    Traced off = runTraced(dir, "OFF", {"clean", "-id", "x"});
    EXPECT_TRUE(off.log.empty());
}

TEST(Trace, ConfiguredCacheBaseIsUsed)
{
    TempDir dir;
    Traced t = runTraced(dir, "MAX", {"clean", "-id", "abc"});
    bool saw = false;
    for (const std::string& line : t.log)
        if (line.find("Cache directory='" + dir.path() + "/cache/abc'") != std::string::npos)
            saw = true;
    EXPECT_TRUE(saw);
}

// A log that cannot be kept: one line on standard error naming the file,
// however many traces are lost, and the run's outcome as without a log.
TEST(Trace, LogThatCannotBeKeptIsToldOnce)
{
    struct Case
    {
        const char* name;
        const char* file; // trace.file; none: QelTrace.properties is a directory
        std::string mode;
        int exitValue;
        const char* named; // the path the line names, under the scratch directory unless absolute
    };
    const Case cases[] = {
        {"full disk", "/dev/full", "clean", 0, "/dev/full"},
        {"full disk in a failed run", "/dev/full", "snapshot", 51, "/dev/full"},
        {"directory gone", "gone/trace.log", "clean", 0, "gone/trace.log"},
        {"properties not readable", nullptr, "clean", 0, "QelTrace.properties"},
        {"log kept", "trace.log", "snapshot", 51, nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TempDir dir;
        writeFile(dir / "brenquil.conf", "brenquil.cache_dir = " + dir.path() + "/cache/\n");
        if (c.file != nullptr)
            writeFile(dir / "QelTrace.properties",
                      std::string("trace.level = MAX\ntrace.file = ") + c.file + "\n");
        else
            mkdir((dir / "QelTrace.properties").c_str(), 0755);
        RunOptions options;
        options.env["BRENQUIL_CONFIG"] = dir / "brenquil.conf";
        RunResult r = runProgram(launcherPath(), {launcherPath(), c.mode, "-id", "x"}, options);
        EXPECT_EQ(r.exitCode, c.exitValue);
        EXPECT_EQ(r.out, "");
        if (c.named == nullptr)
        {
            EXPECT_EQ(r.err, "");
            continue;
        }
        const std::string path = c.named[0] == '/' ? std::string(c.named) : dir / c.named;
        EXPECT_EQ(r.err.rfind("brenquil: ", 0), 0u) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        EXPECT_NE(r.err.find(path + ":"), std::string::npos) << r.err;
    }
}

// At MIN a snapshot writes its result line and nothing for the sockets it
// walked: the log of a quiet installation does not grow with them.
TEST(Trace, MinLevelWritesTheResultAndNothingPerSocket)
{
    Install install;
    ProcTree tree(install.dir() / "proc");
    const std::string exe = install.dir() / "app";
    writeFile(exe, "app");
    std::vector<unsigned long long> inodes;
    for (unsigned k = 0; k < 20; ++k)
    {
        char remote[32];
        std::snprintf(remote, sizeof remote, "0200000A:%04X", 40000 + k);
        tree.tcp4("0100007F:1F90", remote, "01", 0, 5000 + k);
        inodes.push_back(5000 + k);
    }
    tree.process(7, exe, inodes);
    ASSERT_EQ(install.setup(signatures(sig("g", exe))).exitCode, 0);
    writeFile(install.dir() / "QelTrace.properties", "trace.level = MIN\ntrace.file = trace.log\n");
    install.clearTrace();

    RunOptions options;
    options.env["BRENQUIL_PROC_ROOT"] = tree.root();
    RunResult r = install.run({"snapshot"}, options);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(loadRecords(install).size(), 20u);
    std::vector<std::string> log = lines(install.trace());
    ASSERT_EQ(log.size(), 1u) << install.trace();
    EXPECT_TRUE(traced(log[0], "MIN", "CNetScanner::Process", {"snapshot", "eNetOk", "exit value 0"}))
        << log[0];
}

namespace
{

// The MID lines of a log, each without its time and pid, and the instant a
// snapshot takes without its value.
std::vector<std::string> midLines(const std::string& log)
{
    std::vector<std::string> out;
    for (const std::string& line : lines(log))
    {
        const std::size_t pid = line.find(' ');
        const std::size_t level = pid == std::string::npos ? pid : line.find(' ', pid + 1);
        if (level == std::string::npos || line.compare(level, 5, " MID ") != 0)
            continue;
        std::string masked = line.substr(level + 1);
        const std::size_t instant = masked.find("GetTimeStamp - time ");
        if (instant != std::string::npos)
            masked.resize(instant + 20);
        out.push_back(masked);
    }
    return out;
}

std::size_t countOf(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

} // namespace

// A snapshot stores its records one way at every level: the MID lines of a
// run at MID are those of the same run at MAX, which only adds lines, among
// them one for each record the run found new.
TEST(Trace, SnapshotAtMaxAddsLinesToThoseAtMid)
{
    Install install;
    ProcTree tree(install.dir() / "proc");
    const std::string exe = install.dir() / "app";
    writeFile(exe, "app");
    tree.tcp4("0100007F:1F90", "0200000A:9C40", "01", 0, 1001);
    tree.tcp4("0100007F:1F91", "0200000A:9C41", "01", 0, 1002);
    tree.process(7, exe, {1001, 1002});
    ASSERT_EQ(install.setup(signatures(sig("g1", exe) + sig("g2", exe))).exitCode, 0);
    RunOptions options;
    options.env["BRENQUIL_PROC_ROOT"] = tree.root();
    // Before: no records; then records of which the scan sees one again,
    // misses one and finds two new (one connection under both signatures).
    std::vector<std::string> before{""};
    ASSERT_EQ(install.run({"snapshot"}, options).exitCode, 0);
    before.push_back(readFile(install.cacheFile("netstat.dat")));
    tree.clearTcp4();
    tree.tcp4("0100007F:1F90", "0200000A:9C40", "01", 0, 1001);
    tree.tcp4("0100007F:1F92", "0200000A:9C42", "01", 0, 1003);
    tree.process(8, exe, {1003});
    for (std::size_t b = 0; b < before.size(); ++b)
    {
        SCOPED_TRACE(b == 0 ? "no records yet" : "records kept");
        std::vector<std::vector<std::string>> mid;
        std::string max;
        for (const char* level : {"MID", "MAX"})
        {
            if (before[b].empty())
                ::remove(install.cacheFile("netstat.dat").c_str());
            else
                writeFile(install.cacheFile("netstat.dat"), before[b]);
            writeFile(install.dir() / "QelTrace.properties",
                      std::string("trace.level = ") + level + "\ntrace.file = trace.log\n");
            install.clearTrace();
            RunResult r = install.run({"snapshot"}, options);
            ASSERT_EQ(r.exitCode, 0) << r.err;
            mid.push_back(midLines(install.trace()));
            max = install.trace();
        }
        EXPECT_GT(mid[0].size(), 10u);
        EXPECT_TRUE(mid[0] == mid[1]) << "at MID:\n"
                                      << testing::PrintToString(mid[0]) << "\nat MAX:\n"
                                      << testing::PrintToString(mid[1]);
        EXPECT_EQ(countOf(max, "There are 2 NetStat on the list"), 1u) << max;
        EXPECT_EQ(countOf(max, "Signature='g"), 4u) << max;
        EXPECT_EQ(countOf(max, "Don't find in netstat records list"), b == 0 ? 4u : 2u) << max;
        // What the records file holds is told before the instant is taken
        // and the signatures counted, as it is read.
        std::vector<std::string> order;
        if (b == 0)
            order = {"ProcessSnapshot - netstat file doesn't exist"};
        else
            order = {"ProcessSnapshot - Version=1", "ProcessSnapshot - Size=4"};
        order.push_back("GetTimeStamp - time ");
        order.push_back("Signatures count=2");
        std::size_t at = 0;
        for (const std::string& part : order)
        {
            const std::size_t found = max.find(part, at);
            EXPECT_NE(found, std::string::npos) << part << " after " << at << " in\n" << max;
            at = found == std::string::npos ? at : found;
        }
    }
}

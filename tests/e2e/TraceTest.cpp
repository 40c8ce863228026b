// Trace lines as an operator reads them, configured through
// QelTrace.properties beside the configuration file.
#include "Run.h"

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

// What a run that failed leaves in the trace log for a user to find: the
// result code, its exit value and the path concerned, and the detail of the
// failure where it arose. Wording of our own lines is free: the tests look
// for the level and the values only.
#include "Harness.h"
#include "TraceLines.h"

#include <gtest/gtest.h>

namespace
{

const std::string kInput = "<QelCli><NetSignatures><NetSignature guid=\"g\" name=\"/usr/bin/a\"/>"
                           "</NetSignatures></QelCli>";

std::vector<std::string> midLines(const std::string& trace, const std::string& function)
{
    return tracedLines(trace, "MID", function);
}

// The result line of a run, written at every level.
std::vector<std::string> resultLines(const std::string& trace)
{
    return tracedLines(trace, "MIN", "CNetScanner::Process");
}

} // namespace

TEST(Outcome, FailedRunNamesCodeExitValueAndPath)
{
    struct Case
    {
        const char* name;
        // Prepares the installation and returns the arguments of the run.
        std::vector<std::string> (*prepare)(const Install&);
        int exitValue;
        const char* code;
        // The path the line must name, under the installation's directory.
        std::string (*path)(const Install&);
    };
    const Case cases[] = {
        {"snapshot before setup", [](const Install&) { return std::vector<std::string>{"snapshot"}; }, 51,
         "eNetCacheDirDontExist", [](const Install& i) { return i.cacheDir(); }},
        {"setup of a missing input",
         [](const Install& i) {
             return std::vector<std::string>{"setup", "-i", i.dir() / "none.xml"};
         },
         5, "eNetXmlFileUnableToRead", [](const Install& i) { return i.dir() / "none.xml"; }},
        {"setup of a broken input",
         [](const Install& i)
         {
             writeFile(i.dir() / "broken.xml", "<QelCli><NetSignatures>");
             return std::vector<std::string>{"setup", "-i", i.dir() / "broken.xml"};
         },
         2, "eNetXmlFileParsingError", [](const Install& i) { return i.dir() / "broken.xml"; }},
        {"snapshot without signatures file",
         [](const Install& i)
         {
             EXPECT_EQ(i.setup(kInput).exitCode, 0);
             ::remove(i.cacheFile("signatures.dat").c_str());
             return std::vector<std::string>{"snapshot"};
         },
         51, "eNetCacheFileSignaturesDontExist",
         [](const Install& i) { return i.cacheFile("signatures.dat"); }},
        {"snapshot over a damaged records file",
         [](const Install& i)
         {
             EXPECT_EQ(i.setup(kInput).exitCode, 0);
             writeFile(i.cacheFile("netstat.dat"), std::string("\x01\x05\x00\x00\x00", 5));
             return std::vector<std::string>{"snapshot"};
         },
         4, "eNetErrOutputFileReading", [](const Install& i) { return i.cacheFile("netstat.dat"); }},
        {"report into a missing directory",
         [](const Install& i)
         {
             EXPECT_EQ(i.setup(kInput).exitCode, 0);
             return std::vector<std::string>{"report", "-o", i.dir() / "no/such/out.xml"};
         },
         18, "eNetReportUnableToOpenFile", [](const Install& i) { return i.dir() / "no/such/out.xml"; }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Install install;
        std::vector<std::string> args = c.prepare(install);
        install.clearTrace();
        RunResult r = install.run(args);
        EXPECT_EQ(r.exitCode, c.exitValue);
        std::vector<std::string> lines = resultLines(install.trace());
        ASSERT_EQ(lines.size(), 1u) << install.trace();
        EXPECT_TRUE(namesAll(lines[0], {"failed", c.code, " " + std::to_string(c.exitValue),
                                        "'" + install.exploiter() + "'", "'" + c.path(install) + "'"}))
            << lines[0];
    }

    // A run that succeeds has its result line too, one that a search for
    // failures passes over.
    Install install;
    ASSERT_EQ(install.setup(kInput).exitCode, 0);
    std::vector<std::string> lines = resultLines(install.trace());
    ASSERT_EQ(lines.size(), 1u) << install.trace();
    EXPECT_TRUE(namesAll(lines[0], {"setup", "eNetOk", "exit value 0", "'" + install.exploiter() + "'",
                                    "'" + install.cacheDir() + "'"}))
        << lines[0];
    EXPECT_EQ(lines[0].find("ailed"), std::string::npos) << lines[0];
}

// The detail at the place of the failure: where the parser stopped and why,
// and why the report output could not be opened.
TEST(Outcome, FailureDetails)
{
    Install install;
    writeFile(install.dir() / "broken.xml", "<QelCli>\n  <NetSignatures>\n</QelCli>\n");
    EXPECT_EQ(install.run({"setup", "-i", install.dir() / "broken.xml"}).exitCode, 2);
    std::vector<std::string> setup = midLines(install.trace(), "CNetScanner::LoadXmlConfig");
    ASSERT_EQ(setup.size(), 2u) << install.trace();
    EXPECT_NE(setup[0].find("Xml parser returned 1 error(s)"), std::string::npos) << setup[0];
    EXPECT_TRUE(namesAll(setup[1], {"line 3", "column 3", "mismatched tag"})) << setup[1];

    ASSERT_EQ(install.setup(kInput).exitCode, 0);
    install.clearTrace();
    const std::string output = install.dir() / "no/out.xml";
    EXPECT_EQ(install.run({"report", "-o", output}).exitCode, 18);
    std::vector<std::string> report = midLines(install.trace(), "CNetReport::OpenReport");
    ASSERT_EQ(report.size(), 2u) << install.trace();
    EXPECT_NE(report[0].find("unable to open file (errno=2)"), std::string::npos) << report[0];
    EXPECT_TRUE(namesAll(report[1], {output, "errno=2"})) << report[1];
}

// A state name outside the table is kept, as any name is, and the log says
// that it matches no socket; a known name in another case is not reported.
TEST(Outcome, UnknownConnectionStateIsAcceptedAndTraced)
{
    Install install;
    const std::string xml =
        "<QelCli><NetConfig><ConnectionStatus value=\"ESTABLISH\"/>"
        "<ConnectionStatus value=\"listen\"/></NetConfig>"
        "<NetSignatures><NetSignature guid=\"g\" name=\"/usr/bin/a\"/></NetSignatures></QelCli>";
    ASSERT_EQ(install.setup(xml).exitCode, 0);
    std::vector<std::string> lines = midLines(install.trace(), "CNetScanner::ParseXmlConfig");
    ASSERT_EQ(lines.size(), 1u) << install.trace();
    EXPECT_NE(lines[0].find("'ESTABLISH'"), std::string::npos) << lines[0];
}

// A command line that cannot run ends before any mode: its reason is the
// one line of the run at MIN, found by a search for failures.
TEST(Outcome, RefusedCommandLineLeavesItsReasonAtMin)
{
    struct Case
    {
        std::vector<std::string> args; // "-id x" is appended
        int exitValue;
        const char* code;
        const char* names; // what the reason names
    } cases[] = {
        {{"setup", "snapshot"}, 1, "eNetErrMultipleMode", "'snapshot'"},
        {{"clean", "-id", ".."}, 1, "eNetErrWrongParams", "'..'"},
        {{"report", "-zip"}, 1, "eNetErrWrongParams", "mode"},
        {{"-o", "out", "report"}, 1, "eNetErrWrongParams", "'-o'"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.names);
        Install install;
        writeFile(install.dir() / "QelTrace.properties", "trace.level = MIN\ntrace.file = trace.log\n");
        EXPECT_EQ(install.run(c.args).exitCode, c.exitValue);
        std::vector<std::string> lines = tracedLines(install.trace(), "MIN", "main()");
        ASSERT_EQ(lines.size(), 1u) << install.trace();
        EXPECT_TRUE(namesAll(lines[0], {"failed", c.code, "exit value 1", c.names})) << lines[0];
    }
}

// The command line as a user meets it: exit value, stream and exact text,
// through the real launcher and module.
#include "platform/QelCfg.h"
#include "Run.h"
#include "TraceLines.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Compared byte for byte with what the program prints, so each space, blank line and spelling here
// is part of the expected text.
const char* const kUsage = "\n"
                           "Usage:\n"
                           "\n"
                           "  brenquil setup    -id <expoliter_id> -i <input>\n"
                           "  brenquil snapshot -id <expoliter_id>\n"
                           "  brenquil report   -id <expoliter_id> [-o <output>] [-zip]\n"
                           "  brenquil clean    -id <expoliter_id>\n"
                           "\nwhere:\n"
                           "    -id <expoliter_id>   [required] specifies the id of expoilter\n"
                           "\n"
                           "    -o <output>          specifies the name of the output file\n"
                           "\n"
                           "    -i <input>           specifies the name of the configuration file;\n"
                           "                         it must comply with the qelcli.xsd schema definition\n"
                           "\n"
                           "    -zip                 compress output file\n"
                           "\n"
                           "\n";

// A name's position in the array is its code: eNetErrInternal at index 1 gives "Code 1 -
// eNetErrInternal". These codes are not the exit values, as the table below expects exit value 51
// while this list ends at 23.
std::string codeList()
{
    const char* names[] = {"eNetOk",
                           "eNetErrInternal",
                           "eNetErrMultipleMode",
                           "eNetErrWrongParams",
                           "eNetErrOutputFileWriting",
                           "eNetErrOutputFileReading",
                           "eNetCacheDirDontExist",
                           "eNetCacheFileSignaturesDontExist",
                           "eNetCacheFileNetConfigDontExist",
                           "eNetXmlFileUnableToRead",
                           "eNetXmlFileParsingError",
                           "eNetXmlFileIllegalOption",
                           "eNetXmlFileInvalidAttribute",
                           "eNetXmlFileEmptyElement",
                           "eNetSerializeUnknownVersion",
                           "eNetSerializeUnableToOpenFile",
                           "eNetSerializeUnableToCloseFile",
                           "eNetReportUnableToOpenFile",
                           "eNetUnableToDeleteFile",
                           "eNetSkippingProcess",
                           "eNetPrerequisiteFail",
                           "eNetNotSupported",
                           "eNetCanNotGetuser",
                           "eNetOpenFileFailed"};
    std::string text = "\n";
    // The bound must equal the number of names: a larger one reads past the array, and a smaller
    // one drops the last codes from the expected text.
    for (int k = 0; k < 24; ++k)
        text += "Code " + std::to_string(k) + " - " + names[k] + "\n";
    return text + "\n";
}

// Which text a run must print and on which stream. The test checks both streams in each case, so
// output on the wrong one fails too.
enum class Out
{
    Usage,    // usage text on standard output, nothing on standard error
    UsageErr, // usage text on standard error, nothing on standard output
    List,     // result-code list on standard output
    Nothing,  // the mode ran: nothing printed at all
    Refused,  // one line naming the refused id (the last argument), then the usage text, on standard error
};

// One command line and its outcome. For example {"-id", "-zip", "snapshot"} expects 51 and no
// output, the same as a snapshot with the id x: the word after -id is the id even when it looks
// like an option. An empty id does not count as given, so "-id", "", "-id", "x" runs, while two
// ids x and y give the usage text.
struct Case
{
    // The arguments after the program name; the test puts the launcher's path in front. In a
    // Refused row the refused id must come last, because the check looks for the last argument.
    std::vector<std::string> args;
    int exitValue;
    Out out;
};

// Mode runs happen against a cache base with no exploiter directory, and a
// missing input file, so each outcome is known without any setup.
const Case kCases[] = {
    {{}, 1, Out::UsageErr},
    {{"-h"}, 0, Out::Usage},
    {{"/h"}, 0, Out::Usage},
    {{"\\h"}, 0, Out::Usage},
    {{"h"}, 0, Out::Usage},
    {{"-?"}, 0, Out::Usage},
    {{"-H"}, 1, Out::UsageErr},
    {{"-??"}, 0, Out::List},
    {{"snapshot", "-id", "x", "-??"}, 0, Out::List},
    {{"-id", "x", "-snapshot"}, 51, Out::Nothing},
    {{"snapshot", "/id", "x"}, 51, Out::Nothing},
    {{"-i", "in.xml", "setup", "-id", "x"}, 1, Out::UsageErr},
    {{"setup", "-id", "x", "-i", "missing.xml"}, 5, Out::Nothing},
    {{"report", "-id", "x", "-zip"}, 1, Out::UsageErr},
    {{"-zip", "report", "-id", "x", "-o", "out"}, 51, Out::Nothing},
    {{"snapshot", "-id", "x", "-zip"}, 51, Out::Nothing},
    {{"setup", "snapshot", "-id", "x"}, 1, Out::UsageErr},
    {{"setup", "snapshot"}, 1, Out::UsageErr},
    {{"-id", "-zip", "snapshot"}, 51, Out::Nothing},
    {{"snapshot", "-id", "", "-id", "x"}, 51, Out::Nothing},
    {{"snapshot", "-id", "x", "-id", "y"}, 1, Out::UsageErr},
    {{"snapshot", "--id", "x"}, 1, Out::UsageErr},
    {{"-o", "out", "-h"}, 1, Out::UsageErr},
    {{"report", "-id", "x", "-o", "a", "-o", "b"}, 1, Out::UsageErr},
    {{"setup", "-id", "x", "-i"}, 1, Out::UsageErr},
    {{"snapshot", "-id"}, 1, Out::UsageErr},
    {{"report", "-id", "x", "-i", "in.xml"}, 1, Out::UsageErr},
    {{"", "clean", "", "-id", "x"}, 0, Out::Nothing},
    {{"clean", "-id", "x", "extra", "words"}, 0, Out::Nothing},
    // Ids that are not one plain directory name are refused, and say so.
    {{"clean", "-id", "../x"}, 1, Out::Refused},
    {{"clean", "-id", ".."}, 1, Out::Refused},
    {{"clean", "-id", "."}, 1, Out::Refused},
    {{"clean", "-id", "/"}, 1, Out::Refused},
    {{"clean", "-id", "a/b"}, 1, Out::Refused},
    {{"clean", "-id", "", "-id", ".."}, 1, Out::Refused},
    {{"clean", "-id", "..."}, 0, Out::Nothing},
    // A second id is refused for being second, whatever it holds.
    {{"clean", "-id", "x", "-id", ".."}, 1, Out::UsageErr},
};

// Quotes each argument so that empty ones show in a failure message: {"", "clean"} becomes "''
// 'clean' ".
std::string describe(const Case& c)
{
    std::string text;
    for (const auto& a : c.args)
        text += "'" + a + "' ";
    return text;
}

} // namespace

// Runs the rows in order against one shared cache base. A row that left a directory for the id x
// behind could change the 51 that later rows expect.
TEST(CommandLine, TableOfCommandLines)
{
    TempDir dir;
    writeFile(dir / "brenquil.conf", "brenquil.cache_dir = " + dir.path() + "/cache/\n");
    // The base exists but holds no directory for x, which is why snapshot and report rows expect
    // 51 while clean rows expect 0.
    mkdir((dir / "cache").c_str(), 0700);
    RunOptions options;
    options.env["BRENQUIL_CONFIG"] = dir / "brenquil.conf";

    for (const Case& c : kCases)
    {
        std::vector<std::string> argv{launcherPath()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult r = runProgram(launcherPath(), argv, options);
        SCOPED_TRACE(describe(c));
        EXPECT_EQ(r.exitCode, c.exitValue);
        switch (c.out)
        {
        case Out::Usage:
            EXPECT_EQ(r.out, kUsage);
            EXPECT_EQ(r.err, "");
            break;
        case Out::UsageErr:
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, kUsage);
            break;
        case Out::List:
            EXPECT_EQ(r.out, codeList());
            EXPECT_EQ(r.err, "");
            break;
        case Out::Nothing:
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "");
            break;
        case Out::Refused:
        {
            EXPECT_EQ(r.out, "");
            // Finds where the usage text must begin, counting back from the end. The min keeps the
            // subtraction from wrapping: for an error text shorter than the usage text the result
            // is 0, so substr stays in range and the comparison fails normally.
            const std::size_t usageAt = r.err.size() - std::min(r.err.size(), std::strlen(kUsage));
            EXPECT_EQ(r.err.substr(usageAt), kUsage);
            const std::string line = r.err.substr(0, usageAt);
            // rfind with position 0 can match at the start alone, so this is a test for the
            // prefix.
            EXPECT_EQ(line.rfind("brenquil: ", 0), 0u) << line;
            // The first newline is also the last character, so the text is exactly one line. For
            // an empty text both sides are npos and this passes; the prefix check above catches
            // that case.
            EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
            EXPECT_NE(line.find("'" + c.args.back() + "'"), std::string::npos) << line;
            break;
        }
        }
    }
}

TEST(CommandLine, RunsWithoutAnyConfigurationFile)
{
    struct stat st;
    // The test needs the default configuration to be absent. An existing one could change what is
    // printed, so the test is skipped there instead of failing.
    if (lstat(QelCfg::kDefaultPath, &st) == 0)
        GTEST_SKIP() << "this machine has " << QelCfg::kDefaultPath;
    RunOptions options;
    options.env["BRENQUIL_CONFIG"] = ""; // unset: the default path, absent here
    RunResult r = runProgram(launcherPath(), {launcherPath(), "-h"}, options);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, kUsage);
}

// A configuration named by the environment but unreadable must stop the run with one line naming
// it, without falling back to defaults.
TEST(CommandLine, ConfigurationThatCannotBeReadFailsTheRun)
{
    TempDir dir;
    // A directory exists under its name, yet reading it as a file fails, which makes it a
    // different case from the absent name.
    mkdir((dir / "dir.conf").c_str(), 0755);
    for (const std::string& name : {std::string("absent.conf"), std::string("dir.conf")})
    {
        SCOPED_TRACE(name);
        RunOptions options;
        options.env["BRENQUIL_CONFIG"] = dir / name;
        // An id of its own: a run that fell back to the built-in base would
        // set up /tmp/<id>.
        const std::string id = "config-failure-" + std::to_string(getpid());
        // The input file exists, so the failure cannot come from a missing input, for which the
        // table above expects 5 and not 8.
        writeFile(dir / "in.xml", "<NetSignatures/>");
        RunResult r =
            runProgram(launcherPath(), {launcherPath(), "setup", "-id", id, "-i", dir / "in.xml"}, options);
        EXPECT_EQ(r.exitCode, 8);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        // Also catches an empty error text, for which the newline check above compares npos with
        // npos and passes.
        EXPECT_NE(r.err.find(dir / name), std::string::npos) << r.err;
        struct stat st;
        EXPECT_NE(lstat(("/tmp/" + id).c_str(), &st), 0);
    }
}

// Mistakes in brenquil.conf that would pass without a word: one line each
// on standard error naming the file, the same text at MIN in the trace log,
// and the run goes on as before. "@" in a text stands for the scratch
// directory.
TEST(CommandLine, ConfigurationMistakesAreTold)
{
    // Local to this test and hides the Case above: it adds the configuration text and lists the
    // expected lines by the texts they name instead of one exact output.
    struct Case
    {
        const char* name;
        std::string conf;
        std::vector<std::string> args;
        int exitValue;
        // One entry per line expected, each the texts that line names.
        std::vector<std::vector<std::string>> lines;
    };
    // A valid cache base for rows whose mistake lies elsewhere, so that the expected lines tell of
    // that mistake alone.
    const std::string base = "brenquil.cache_dir = @/cache/\n";
    const Case cases[] = {
        {"clean",
         base + "brenquil.changepriority = Low\nconfig_dir = @\n# brenquil.cachedir = x\n\n",
         {"clean"},
         0,
         {}},
        {"misspelt key", base + "brenquil.cachedir = /var/x/\n", {"clean"}, 0, {{"'brenquil.cachedir'"}}},
        {"no '=' in a line", "brenquil.cache_dir: /var/x/\n" + base, {"clean"}, 0, {{"line 1 "}}},
        {"relative cache base",
         "brenquil.cache_dir = cache/\n",
         {"snapshot"},
         51,
         {{"'cache/'", "relative"}}},
        {"empty cache base", "brenquil.cache_dir =\n", {"clean"}, 0, {{"''", "relative"}}},
        {"unknown priority", base + "brenquil.changepriority = lowest\n", {"clean"}, 0, {{"'lowest'"}}},
        {"events keys", base + "brenquil.events = ON\nbrenquil.events_ring_kib = 4096\n", {"clean"}, 0, {}},
        {"events neither on nor off",
         base + "brenquil.events = yes\n",
         {"clean"},
         0,
         {{"'yes'", "stay off"}}},
        {"events ring out of range",
         base + "brenquil.events_ring_kib = 2\n",
         {"clean"},
         0,
         {{"brenquil.events_ring_kib '2'", "32768 KiB"}}},
        {"help with two mistakes",
         "brenquil.cache_dir = c/\nconfigdir = @\n",
         {"-h"},
         0,
         {{"'configdir'"}, {"'c/'", "relative"}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto expand = [&dir](std::string text)
        {
            // Each round searches from the start again, so the loop ends just when the scratch
            // path itself holds no "@".
            for (std::size_t at; (at = text.find('@')) != std::string::npos;)
                text.replace(at, 1, dir.path());
            return text;
        };
        writeFile(dir / "brenquil.conf", expand(c.conf));
        // At level MIN the trace must still hold the mistakes, which is what the last check of the
        // loop relies on.
        writeFile(dir / "QelTrace.properties", "trace.level = MIN\ntrace.file = trace.log\n");
        mkdir((dir / "cache").c_str(), 0700);
        RunOptions options;
        options.env["BRENQUIL_CONFIG"] = dir / "brenquil.conf";
        // An id of its own: the relative bases point into the working directory.
        std::vector<std::string> argv{launcherPath()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.insert(argv.end(), {"-id", "config-mistake-" + std::to_string(getpid())});
        RunResult r = runProgram(launcherPath(), argv, options);
        // The exit value is the one the mode gives anyway: 51 for a snapshot without a cache
        // directory, 0 for clean and for help. A mistake adds a line but does not fail the run.
        EXPECT_EQ(r.exitCode, c.exitValue);

        std::vector<std::string> got;
        std::istringstream err(r.err);
        // getline makes no extra entry for the final newline, but a blank line in the middle would
        // count and break the size check.
        for (std::string line; std::getline(err, line);)
            got.push_back(line);
        const std::string trace = readFile(dir / "trace.log");
        // Must be an ASSERT: the loop below indexes c.lines with positions in got, so the two
        // sizes have to agree. For a clean configuration both are 0 and nothing may have been
        // printed.
        ASSERT_EQ(got.size(), c.lines.size()) << r.err;
        for (std::size_t k = 0; k < got.size(); ++k)
        {
            EXPECT_EQ(got[k].rfind("brenquil: ", 0), 0u) << got[k];
            // Copied because the row is const; the configuration file's path is added here since
            // each line has to name it.
            std::vector<std::string> names = c.lines[k];
            names.push_back(dir / "brenquil.conf");
            EXPECT_TRUE(namesAll(got[k], names)) << got[k];
            // The trace holds the message without the "brenquil: " prefix, so the prefix is cut
            // off before the search.
            EXPECT_TRUE(traced(trace, "MIN", "main()", {got[k].substr(std::strlen("brenquil: "))})) << trace;
        }
    }
}

// Runs a copy of the launcher from a scratch bin directory, first without a module under that
// directory and then with a broken one. The -h argument gives exit value 0 and the usage text in a
// working install, so a failure here comes from the module and not from the command line.
TEST(Launcher, MissingModuleIsOneClearLine)
{
    TempDir dir;
    mkdir((dir / "bin").c_str(), 0755);
    std::string copy = dir / "bin/brenquil";
    writeFile(copy, readFile(launcherPath()));
    // writeFile is given the contents but no mode, so the copy is made executable here.
    chmod(copy.c_str(), 0755);
    RunResult r = runProgram(copy, {copy, "-h"});
    EXPECT_NE(r.exitCode, 0);
    EXPECT_EQ(r.out, "");
    // An ASSERT, because the next check would pass on an empty text: find gives npos, and size() -
    // 1 wraps to the same value.
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_NE(r.err.find("libbrenquil.so"), std::string::npos) << r.err;

    // A file that is no module at all fails the same way.
    mkdir((dir / "lib").c_str(), 0755);
    mkdir((dir / "lib/brenquil").c_str(), 0755);
    writeFile(dir / "lib/brenquil/libbrenquil.so", "not a shared object\n");
    r = runProgram(copy, {copy, "-h"});
    EXPECT_NE(r.exitCode, 0);
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
}

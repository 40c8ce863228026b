// Report mode through the real binary: the exact text, its outputs, and
// that records are only given up once they reached the output.
#include "Harness.h"
#include "TraceLines.h"

#include "NetScanner.h"

#include <algorithm>
#include <dirent.h>
#include <expat.h>
#include <gtest/gtest.h>
#include <iostream>
#include <sys/mount.h>
#include <unistd.h>

namespace
{

// Each test writes a record file the way a snapshot would, starts the real launcher in report
// mode, and then checks the exit value, the text and what is left in the cache. The fixture runs
// setup first, because a report without stored signatures fails. Records go in through the
// scanner's own serializer, while the expected text is put together by hand, so the two sides
// check each other. A report that succeeds removes the record file, so a test that reports again
// must put it back first; one that fails must leave it byte for byte.
const char* const kEmpty = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<NetRecords>\n</NetRecords>\n";

const std::string kSetup =
    "<QelCli><NetSignatures><NetSignature guid=\"g\" name=\"/bin/a\"/></NetSignatures></QelCli>";

// Only the guid, user, path and pid vary. The addresses, ports and protocol are fixed here and
// repeated as literals in recordText(), so a change to one needs the same change to the other. The
// 100 and the empty last string have no place in the expected text.
CNetStatKey key(const char* guid, const char* user, const char* path, unsigned long long pid)
{
    return CNetStatKey(String(guid), String(user), String(path), String(L"127.0.0.1"), 8080,
                       String(L"10.0.0.2"), 0, String(L"TCP"), 4, pid, 100, String(L""));
}

// Stores records as a snapshot would have left them.
void storeRecords(const Install& install,
                  const std::vector<std::pair<CNetStatKey, CNetStatTimestamps>>& records)
{
    // The records pass through the scanner's map, so their order in the vector has no effect and a
    // key given twice keeps its last times. A failed ASSERT below leaves only this helper; the
    // calling test goes on.
    CNetScanner scanner;
    for (const auto& [k, t] : records)
        scanner.m_mapNetStat[k] = t;
    CNetSerializer out;
    ASSERT_EQ(out.Open(install.cacheFile("netstat.dat").c_str(), "wb"), eNetOk);
    ASSERT_EQ(scanner.SerializeNetStat(out), eNetOk);
    ASSERT_EQ(out.Close(), eNetOk);
}

CNetStatTimestamps times(unsigned long long start, unsigned long long end, const char* state)
{
    CNetStatTimestamps t;
    t.m_ullStartTime = start;
    t.m_ullEndTime = end;
    t.m_strProtocolState = String(state);
    return t;
}

// Writes its arguments as they are, without escaping, so callers must pass strings free of
// reserved characters. The element is indented by three spaces, its attributes by six, and the
// last attribute closes the element.
std::string recordText(const char* guid, const char* user, const char* path, unsigned long long pid,
                       unsigned long long start, unsigned long long end, const char* state)
{
    return std::string("   <NetRecord guid=\"") + guid + "\"\n" + "      StartTime=\"" +
           std::to_string(start) + "\"\n" + "      EndTime=\"" + std::to_string(end) + "\"\n" +
           "      Path=\"" + path + "\"\n" + "      Pid=\"" + std::to_string(pid) + "\"\n" + "      User=\"" +
           user + "\"\n" + "      srcAddress=\"127.0.0.1\"\n" + "      srcPort=\"8080\"\n" +
           "      dstAddress=\"10.0.0.2\"\n" + "      dstPort=\"0\"\n" + "      protocolVersion=\"4\"\n" +
           "      protocolType=\"TCP\"\n" + "      protocolState=\"" + state + "\"/>\n";
}

bool wellFormed(const std::string& xml)
{
    XML_Parser parser = XML_ParserCreate(nullptr);
    // The final 1 tells expat that no more text follows, so a report cut off before its closing
    // tag fails, as does an empty one.
    bool ok = XML_Parse(parser, xml.data(), static_cast<int>(xml.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(parser);
    return ok;
}

// The names in a directory, sorted, "." and ".." aside.
std::vector<std::string> entries(const std::string& directory)
{
    std::vector<std::string> names;
    // A directory that cannot be opened gives an empty list, not an error.
    if (DIR* dir = opendir(directory.c_str()))
    {
        while (const dirent* entry = readdir(dir))
            if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
                names.emplace_back(entry->d_name);
        closedir(dir);
    }
    // readdir() promises no order; sorting lets callers compare with a literal list.
    std::sort(names.begin(), names.end());
    return names;
}

std::size_t countOf(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    // Goes on behind each match, so overlapping ones count once: "aa" is found once in "aaa". The
    // part must not be empty, or the search would stay at the same place for ever.
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

// GoogleTest builds a new fixture for each test, so each starts with its own installation and no
// records. If the setup fails, the ASSERT in SetUp() keeps the test body from running.
class Report : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(install.setup(kSetup).exitCode, 0) << install.trace(); }
    Install install;
};

} // namespace

TEST_F(Report, NoRecordsIsThreeLinesTwiceInARow)
{
    // No record file exists here, which counts as an empty list and not as a failure. The second
    // run shows that the first left nothing behind that changes the answer.
    for (int i = 0; i < 2; ++i)
    {
        RunResult r = install.run({"report"});
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, kEmpty);
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(Report, RecordsInKeyOrderToEveryOutput)
{
    // Stored with g2 first, while the expected text has g1 first: the report follows the order of
    // the keys, not that of storing.
    storeRecords(install, {{key("g2", "root", "/bin/b", 12), times(1700000000, 1700000060, "ESTABLISHED")},
                           {key("g1", "daemon", "/bin/a", 7), times(5, 9, "LISTEN")}});
    std::string expected = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<NetRecords>\n") +
                           recordText("g1", "daemon", "/bin/a", 7, 5, 9, "LISTEN") +
                           recordText("g2", "root", "/bin/b", 12, 1700000000, 1700000060, "ESTABLISHED") +
                           "</NetRecords>\n";
    // Kept as bytes, since each of the three reports below removes the file when it succeeds.
    std::string records = readFile(install.cacheFile("netstat.dat"));
    // The records before the last snapshot go with the records.
    writeFile(install.cacheFile(".netstat.dat.spare"), records);

    // The name of standard output is taken in any mix of cases shown here, and -zip has no effect
    // on it: the expected text is the plain one.
    RunResult r = install.run({"report", "-o", "StdOut", "-zip"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, expected);
    EXPECT_FALSE(fileExists(install.cacheFile("netstat.dat")));
    EXPECT_FALSE(fileExists(install.cacheFile(".netstat.dat.spare")));

    writeFile(install.cacheFile("netstat.dat"), records);
    r = install.run({"report", "-o", install.dir() / "plain.xml"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(readFile(install.dir() / "plain.xml"), expected);

    writeFile(install.cacheFile("netstat.dat"), records);
    // Here -zip comes before -o, above it came after: the options may stand in either order.
    r = install.run({"report", "-zip", "-o", install.dir() / "packed.xml.gz"});
    EXPECT_EQ(r.exitCode, 0);
    std::string packed = readFile(install.dir() / "packed.xml.gz");
    ASSERT_GE(packed.size(), 2u);
    // The two bytes that begin every gzip file. Without the cast, 0x8b would be -117 where char is
    // signed and never equal 139.
    EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(packed[1]), 0x8b);
    EXPECT_EQ(gunzip(install.dir() / "packed.xml.gz"), expected);
    EXPECT_FALSE(fileExists(install.cacheFile("netstat.dat")));
}

TEST_F(Report, ReservedCharactersKeepTheReportWellFormed)
{
    // A quote, an ampersand and a less-than sign in each of the three free texts. Being well
    // formed is not enough, as a report that dropped them would be too, so the escaped text is
    // looked for as well.
    storeRecords(install, {{key("g\"1&<", "us<er\"&", "/opt/a&b/\"x<y", 3), times(1, 2, "LISTEN")}});
    RunResult r = install.run({"report"});
    ASSERT_EQ(r.exitCode, 0);
    EXPECT_TRUE(wellFormed(r.out)) << r.out;
    EXPECT_NE(r.out.find("guid=\"g&quot;1&amp;&lt;\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Path=\"/opt/a&amp;b/&quot;x&lt;y\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("User=\"us&lt;er&quot;&amp;\""), std::string::npos) << r.out;
}

TEST_F(Report, FailuresKeepTheRecords)
{
    storeRecords(install, {{key("g", "root", "/bin/a", 1), times(1, 2, "LISTEN")}});
    const std::string records = readFile(install.cacheFile("netstat.dat"));

    // Output in a missing directory: nothing is written anywhere.
    RunResult r = install.run({"report", "-o", install.dir() / "missing/out.xml"});
    // An output that cannot be opened gives 18; one that opens but then refuses the data gives 4,
    // as in the next two cases.
    EXPECT_EQ(r.exitCode, 18);
    EXPECT_FALSE(fileExists(install.dir() / "missing"));
    EXPECT_EQ(readFile(install.cacheFile("netstat.dat")), records);

    // A reader that went away: a write failure, not a success.
    RunOptions closed;
    closed.closeStdout = true;
    r = install.run({"report"}, closed);
    EXPECT_EQ(r.exitCode, 4) << install.trace();
    EXPECT_EQ(readFile(install.cacheFile("netstat.dat")), records);

    // A full device.
    r = install.run({"report", "-o", "/dev/full"});
    // /dev/full opens like any file and fails each write with "no space left", so the error comes
    // only after the output was opened.
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_EQ(readFile(install.cacheFile("netstat.dat")), records);

    // No signatures: nothing is written, the records stay.
    writeFile(install.cacheFile("netstat.dat"), records);
    ::remove(install.cacheFile("signatures.dat").c_str());
    r = install.run({"report"});
    EXPECT_EQ(r.exitCode, 51);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(readFile(install.cacheFile("netstat.dat")), records);

    // No cache directory at all.
    Install other("nobody");
    r = other.run({"report"});
    EXPECT_EQ(r.exitCode, 51);
}

// A record file that fails its check gives no report at all: an empty one
// would tell its reader "no connections". Nothing on standard output, no
// output file, and the file stays byte for byte for clean to remove.
TEST_F(Report, DamagedRecordsFileGivesNoReport)
{
    // Two records, so that the count can be lowered to 1 and still describe a whole, valid first
    // record with bytes left over behind it.
    storeRecords(install, {{key("g1", "root", "/bin/a", 1), times(1, 2, "LISTEN")},
                           {key("g2", "root", "/bin/a", 2), times(3, 4, "LISTEN")}});
    const std::string records = readFile(install.cacheFile("netstat.dat"));
    std::string lowered = records;
    const unsigned int one = 1; // the count, 2 in the file
    // Byte 0 is the file's version and the next four are the count in the machine's byte order, so
    // the first key begins at byte 5.
    lowered.replace(1, sizeof one, reinterpret_cast<const char*>(&one), sizeof one);
    std::string badRecord = records;
    badRecord[5] = 0; // the first key's record version
    // The row with another file version gives its length, 5, because a string made from the
    // literal alone would end at the first zero byte. The stray byte is added as a character for
    // the same reason.
    const struct
    {
        const char* what;
        std::string file;
        int exitCode;
        const char* code;
    } files[] = {
        {"a record version of 0", badRecord, 4, "eNetErrOutputFileReading"},
        {"cut short", records.substr(0, records.size() - 3), 4, "eNetErrOutputFileReading"},
        {"another file version", std::string("\x02\x00\x00\x00\x00", 5), 26, "eNetSerializeUnknownVersion"},
        {"a count lowered by one", lowered, 4, "eNetErrOutputFileReading"},
        {"a stray byte after the records", records + '\0', 4, "eNetErrOutputFileReading"},
    };
    const std::string output = install.dir() / "report.xml";
    const std::vector<std::vector<std::string>> outputs = {
        {"report"}, {"report", "-o", "stdout"}, {"report", "-o", output}, {"report", "-o", output, "-zip"}};
    for (const auto& f : files)
        for (const std::vector<std::string>& args : outputs)
        {
            std::string line = f.what;
            for (const std::string& word : args)
                line += " " + word;
            SCOPED_TRACE(line);
            // Written anew for each of the 20 runs, so that no run depends on what the one before
            // left.
            writeFile(install.cacheFile("netstat.dat"), f.file);
            install.clearTrace();
            RunResult r = install.run(args);
            EXPECT_EQ(r.exitCode, f.exitCode);
            EXPECT_EQ(r.out, "");
            EXPECT_FALSE(fileExists(output));
            EXPECT_EQ(readFile(install.cacheFile("netstat.dat")), f.file);
            // Exit value 4 also stands for a failed write of the output; the code in the trace
            // shows that it was the reading that failed.
            EXPECT_NE(install.trace().find(std::string("Loading netstat records failed code=") + f.code),
                      std::string::npos);
        }
}

// An output that takes no more (a full file system, a full device, a pipe
// whose reader went away), plain or compressed: exit value 4, the records
// kept, and on the file system the old report as it was, nothing beside it.
TEST_F(Report, UnwritableOutputFailsWithTheRecordsKept)
{
    storeRecords(install, {{key("g", "root", "/bin/a", 1), times(1, 2, "LISTEN")}});
    const std::string records = readFile(install.cacheFile("netstat.dat"));
    std::string mnt = install.dir() / "small";
    mkdir(mnt.c_str(), 0700);
    // Mounting needs privileges, hence the skip. With pages of 4 KiB the file system holds a
    // single one, which the old report takes, so it has to be written before the filler.
    if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=4k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    writeFile(mnt + "/report.xml", "old report");
    // Fill it up; the writes that do not fit are expected to fail.
    if (FILE* filler = fopen((mnt + "/filler").c_str(), "wb"))
    {
        std::string block(4096, 'f');
        // The flush hands each block to the file system at once instead of leaving it in the stdio
        // buffer. Four blocks are 16 KiB, four times what the mount can hold.
        for (int i = 0; i < 4 && fwrite(block.data(), 1, block.size(), filler) == block.size(); ++i)
            fflush(filler);
        fclose(filler);
    }
    // The pipe by the name people give it; a root without the links that
    // udev makes (a bare VM's) reaches it through the link /dev/stdout is.
    std::string standardOutput = "/dev/stdout";
    if (access(standardOutput.c_str(), F_OK) != 0)
    {
        std::cout << "no /dev/stdout here: the pipe is named /proc/self/fd/1\n";
        standardOutput = "/proc/self/fd/1";
    }
    const struct
    {
        std::string output;
        bool zip;
        bool closedPipe;
    } rows[] = {
        {mnt + "/report.xml", false, false}, {mnt + "/report.xml", true, false}, {"/dev/full", false, false},
        {"/dev/full", true, false},          {standardOutput, false, true},      {standardOutput, true, true},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.output + (row.zip ? " -zip" : "") + (row.closedPipe ? ", reader gone" : ""));
        std::vector<std::string> args = {"report", "-o", row.output};
        if (row.zip)
            args.push_back("-zip");
        RunOptions options;
        // Only the rows that name standard output lose their reader; the others fail through the
        // output itself.
        options.closeStdout = row.closedPipe;
        install.clearTrace();
        RunResult r = install.run(args, options);
        EXPECT_EQ(r.exitCode, 4);
        EXPECT_TRUE(traced(install.trace(), "MIN", "CNetScanner::Process", {"eNetErrOutputFileWriting"}));
        // The records are stored once, before the loop, so each failed run must leave them whole
        // for the next row too.
        EXPECT_EQ(readFile(install.cacheFile("netstat.dat")), records);
        // The filler has its name here even if none of its data fitted. A temporary file left by
        // the report would show up as a third name.
        EXPECT_EQ(entries(mnt), (std::vector<std::string>{"filler", "report.xml"}));
        EXPECT_EQ(readFile(mnt + "/report.xml"), "old report");
    }
    // The checks in the loop are EXPECTs, so a failed one still gets here. A directory cannot be
    // removed while something is mounted on it.
    umount(mnt.c_str());
}

// A compressed report of some thousand records under an address-space
// limit: whatever allocation fails, on the writer's thread or on a
// compression thread, the run ends with a result and keeps every record.
TEST_F(Report, CompressedReportOutOfMemoryKeepsTheRecords)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's runtime needs more address space than these limits; "
                    "the unit tests of the report fail its allocations one by one instead";
#endif
    std::vector<std::pair<CNetStatKey, CNetStatTimestamps>> many;
    // The pid alone tells the 4000 keys apart.
    for (unsigned long long pid = 1; pid <= 4000; ++pid)
        many.push_back({key("guid-of-a-signature", "root", "/usr/local/bin/agent", pid),
                        times(1700000000 + pid, 1700000100 + pid, "ESTABLISHED")});
    storeRecords(install, many);
    const std::string records = readFile(install.cacheFile("netstat.dat"));
    const std::string output = install.dir() / "r.xml.gz";
    unsigned failed = 0;
    // Where memory runs out depends on the machine, so each limit may end in success or in
    // failure; the check after the loop asks that at least one failed.
    for (int mib : {12, 16, 20, 24, 28, 34})
    {
        SCOPED_TRACE(std::to_string(mib) + " MiB");
        writeFile(install.cacheFile("netstat.dat"), records);
        ::remove(output.c_str());
        install.clearTrace();
        RunOptions options;
        options.env["BRENQUIL_CONFIG"] = install.dir() / "brenquil.conf";
        // prlimit sets the limit on itself and then becomes the launcher, so the test's own
        // process stays unlimited. 12 MiB is passed as 12 << 20 = 12582912 bytes. As install.run()
        // is not used, the configuration and the id are given by hand.
        const std::vector<std::string> argv = {"/usr/bin/prlimit",
                                               "--as=" + std::to_string(mib << 20),
                                               "--",
                                               launcherPath(),
                                               "report",
                                               "-o",
                                               output,
                                               "-zip",
                                               "-id",
                                               install.exploiter()};
        RunResult r = runProgram(argv[0], argv, options);
        // A run ended by a signal has an exit value above 128, so a crash or an abort is caught
        // here.
        ASSERT_TRUE(r.exitCode == 0 || r.exitCode == 8) << "exit " << r.exitCode << ": " << r.err;
        if (r.exitCode == 0)
        {
            const std::string text = gunzip(output);
            // The space after the name keeps the enclosing <NetRecords> out of the count.
            EXPECT_EQ(countOf(text, "<NetRecord "), 4000u);
            // The closing tag is 13 characters and its newline the 14th: the report is whole to
            // its end.
            EXPECT_EQ(text.substr(text.size() - 14), "</NetRecords>\n");
            EXPECT_FALSE(fileExists(install.cacheFile("netstat.dat")));
            continue;
        }
        ++failed;
        const std::string trace = install.trace();
        // The failure may strike while the output is opened, while the report is finished or
        // elsewhere in the run, and each place traces its own line.
        EXPECT_TRUE(traced(trace, "MID", "CNetReport::FinishReport", {"out of memory", output}) ||
                    traced(trace, "MID", "CNetReport::OpenReport", {"out of memory", output}) ||
                    traced(trace, "MIN", "CNetScanner::Process", {"out of memory"}))
            << trace;
        EXPECT_TRUE(traced(trace, "MIN", "CNetScanner::Process", {"eNetErrInternal", "exit value 8"}));
        EXPECT_EQ(readFile(install.cacheFile("netstat.dat")), records);
        EXPECT_FALSE(fileExists(output));
        EXPECT_EQ(entries(install.dir().path()),
                  (std::vector<std::string>{"QelTrace.properties", "brenquil.conf", "cache", "input.xml",
                                            "trace.log"}));
    }
    EXPECT_GT(failed, 0u) << "no limit was tight enough to fail the report";
}

namespace
{

// The file creation mask of this process, and so of the runs it starts.
class Umask
{
public:
    // umask() sets the new mask and returns the old one, which the destructor puts back however
    // the scope is left.
    explicit Umask(mode_t mask) : m_oldMask(umask(mask)) {}
    ~Umask() { umask(m_oldMask); }
    // A copy would put the old mask back when it is destroyed, while the original is still meant
    // to hold.
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;

private:
    mode_t m_oldMask;
};

struct ModeRow
{
    mode_t mask;
    int existing; // the old file's mode, -1: no old file
    bool zip;
    mode_t expected;
};

mode_t modeOf(const std::string& path)
{
    struct stat st
    {
    };
    // Keeps the permission bits with setuid, setgid and sticky, and drops the file type. A missing
    // file gives 0, which no row expects.
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

} // namespace

// A new report holds what the cache files hold: its user's only, whatever
// the mask. A report that replaces one keeps the mode its user gave it.
TEST_F(Report, NewReportFileIsPrivateAReplacedOneKeepsItsMode)
{
    // The mask 0277 would cut 0600 down to 0400, and 0077 would cut 0644 down to 0600; the
    // expected modes show that neither happens. The last row replaces a report that even its owner
    // may only read.
    const ModeRow rows[] = {
        {0000, -1, false, 0600},   {0022, -1, true, 0600},    {0077, -1, false, 0600},
        {0277, -1, true, 0600},    {0022, 0644, false, 0644}, {0077, 0644, true, 0644},
        {0000, 0640, false, 0640}, {0022, 0604, true, 0604},  {0022, 0400, false, 0400},
    };
    for (const ModeRow& row : rows)
    {
        // The modes appear in decimal here: mask 0022 reads as 18, old mode 0644 as 420.
        SCOPED_TRACE("mask " + std::to_string(row.mask) + ", old mode " + std::to_string(row.existing) +
                     (row.zip ? ", -zip" : ""));
        storeRecords(install, {{key("g", "root", "/bin/a", 1), times(1, 2, "LISTEN")}});
        const std::string output = install.dir() / "report.xml";
        ::remove(output.c_str());
        if (row.existing >= 0)
        {
            writeFile(output, "old report");
            // chmod() ignores the mask, so the old file has exactly the row's mode.
            ASSERT_EQ(chmod(output.c_str(), static_cast<mode_t>(row.existing)), 0);
        }
        RunResult r;
        {
            // The mask holds for the run alone; the files that the test itself writes are made
            // under its usual one.
            Umask mask(row.mask);
            std::vector<std::string> args = {"report", "-o", output};
            if (row.zip)
                args.push_back("-zip");
            r = install.run(args);
        }
        EXPECT_EQ(r.exitCode, 0) << install.trace();
        EXPECT_EQ(modeOf(output), row.expected);
        const std::string text = row.zip ? gunzip(output) : readFile(output);
        // The old report has no guid, so finding one proves that the file was replaced and not
        // just left with its mode.
        EXPECT_NE(text.find("guid=\"g\""), std::string::npos) << text;
    }
}

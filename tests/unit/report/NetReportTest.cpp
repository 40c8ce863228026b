/*
 * Drives CNetReport through OpenReport, AddRecord and FinishReport and compares the outcome with
 * hand-written XML. The output goes to plain files, gzip files and standard output, and also to
 * targets that cannot take it: a path in a missing directory, a full device and a closed pipe. The
 * text cases share one table of records with their expected strings. A file report takes effect at
 * FinishReport, whereas one dropped earlier must leave its target alone, so several tests end the
 * report's life in an inner block before they look at the result.
 */
#include "NetReport.h"

#include "ReportTestSupport.h"
#include "support/Run.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <expat.h>

#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

// The arguments of one AddRecord call, in that call's order. The constants below fill it by
// position, so moving a field means reordering each of them.
struct Record
{
    const wchar_t* guid;
    const wchar_t* user;
    const wchar_t* path;
    const wchar_t* srcAddress;
    unsigned int srcPort;
    const wchar_t* dstAddress;
    unsigned int dstPort;
    const wchar_t* protocolType;
    unsigned int protocolVersion;
    const wchar_t* protocolState;
    unsigned long long startTime;
    unsigned long long endTime;
    unsigned long long pid;
};

void add(CNetReport& report, const Record& r)
{
    report.AddRecord(String(r.guid), String(r.user), String(r.path), String(r.srcAddress), r.srcPort,
                     String(r.dstAddress), r.dstPort, String(r.protocolType), r.protocolVersion,
                     String(r.protocolState), r.startTime, r.endTime, r.pid);
}

const std::string kHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<NetRecords>\n";
const std::string kTail = "</NetRecords>\n";

const Record kCurl = {
    L"{0A1B-guid}", L"root",       L"/usr/bin/curl", L"127.0.0.1", 0, L"10.1.2.3", 443, L"TCP", 4,
    L"ESTABLISHED", 1700000000ull, 1700000123ull,    1234ull};
// The attributes are expected in the report's own order, not the order of AddRecord's arguments:
// the two times come straight after guid, and Path and Pid before User.
const std::string kCurlText = "   <NetRecord guid=\"{0A1B-guid}\"\n"
                              "      StartTime=\"1700000000\"\n"
                              "      EndTime=\"1700000123\"\n"
                              "      Path=\"/usr/bin/curl\"\n"
                              "      Pid=\"1234\"\n"
                              "      User=\"root\"\n"
                              "      srcAddress=\"127.0.0.1\"\n"
                              "      srcPort=\"0\"\n"
                              "      dstAddress=\"10.1.2.3\"\n"
                              "      dstPort=\"443\"\n"
                              "      protocolVersion=\"4\"\n"
                              "      protocolType=\"TCP\"\n"
                              "      protocolState=\"ESTABLISHED\"/>\n";

// Values that need escaping, and numbers past the signed range: the formats
// print them as signed.
const Record kOdd = {L"a\"b&c<d",
                     L"o'neil",
                     L"/opt/caf\x00E9 & <x>",
                     L"::1",
                     4294967295u,
                     L"",
                     65535,
                     L"UDP",
                     6,
                     L"",
                     9223372036854775808ull,
                     18446744073709551615ull,
                     0ull};
// The source port 4294967295 comes out as -1, the start time 9223372036854775808 (2 to the 63rd)
// as its negative, and the end time, all bits set, as -1; 65535 is within range and stays. The
// character U+00E9 becomes the two UTF-8 bytes C3 A9, and the space after it also ends the hex
// escape in the literal.
const std::string kOddText = "   <NetRecord guid=\"a&quot;b&amp;c&lt;d\"\n"
                             "      StartTime=\"-9223372036854775808\"\n"
                             "      EndTime=\"-1\"\n"
                             "      Path=\"/opt/caf\xC3\xA9 &amp; &lt;x&gt;\"\n"
                             "      Pid=\"0\"\n"
                             "      User=\"o&apos;neil\"\n"
                             "      srcAddress=\"::1\"\n"
                             "      srcPort=\"-1\"\n"
                             "      dstAddress=\"\"\n"
                             "      dstPort=\"65535\"\n"
                             "      protocolVersion=\"6\"\n"
                             "      protocolType=\"UDP\"\n"
                             "      protocolState=\"\"/>\n";

struct TextCase
{
    const char* name;
    std::vector<Record> records;
    std::string expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of a dump
// of its bytes.
void PrintTo(const TextCase& c, std::ostream* os)
{
    *os << c.name;
}

// Copies the strings and records above while the program starts, so they must stay defined before
// it: objects of one source file are initialised in the order of their definitions.
const TextCase kTextCases[] = {
    {"NoRecords", {}, kHead + kTail},
    {"OneRecord", {kCurl}, kHead + kCurlText + kTail},
    {"SeveralRecordsInCallOrder", {kOdd, kCurl, kOdd}, kHead + kOddText + kCurlText + kOddText + kTail},
};

class NetReportText : public ::testing::TestWithParam<TextCase>
{
};

// Writes a finished report and returns the file's raw bytes, still compressed when zip is set. The
// checks are EXPECT because ASSERT can be used only in functions returning void. The inner block
// destroys the report before the file is read, so anything the destructor wrote would show up in
// the comparison.
std::string writeReport(const std::string& path, bool zip, const std::vector<Record>& records)
{
    {
        CNetReport report;
        EXPECT_EQ(eNetOk, report.OpenReport(String(path.c_str()), zip));
        for (const Record& r : records)
            add(report, r);
        EXPECT_EQ(eNetOk, report.FinishReport());
    }
    return readFile(path);
}

// Names in the directory without "." and "..", in no particular order; a directory that cannot be
// opened gives an empty list.
std::vector<std::string> entriesOf(const std::string& directory)
{
    std::vector<std::string> names;
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr)
        return names;
    while (const dirent* entry = readdir(dir))
        if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
            names.emplace_back(entry->d_name);
    closedir(dir);
    return names;
}

// A report given up before it is finished (a failed run) leaves the file as
// it was, or no file, and no temporary beside it.
TEST(NetReport, UnfinishedFileReportLeavesTheOldFile)
{
    for (bool zip : {false, true})
        for (bool existed : {true, false})
        {
            SCOPED_TRACE(std::string(zip ? "compressed" : "plain") + (existed ? ", old file" : ", no file"));
            TempDir dir;
            const std::string path = dir / "report.xml";
            if (existed)
                writeFile(path, "old report");
            {
                // Goes out of scope without FinishReport, which is what giving a report up means
                // here.
                CNetReport report;
                ASSERT_EQ(eNetOk, report.OpenReport(String(path.c_str()), zip));
                add(report, kCurl);
            }
            EXPECT_EQ(existed, access(path.c_str(), F_OK) == 0);
            if (existed)
            {
                EXPECT_EQ("old report", readFile(path));
            }
            // The one entry allowed is the old file itself; a leftover temporary would make it
            // two, or one where no file existed.
            EXPECT_EQ(existed ? 1u : 0u, entriesOf(dir.path()).size());
        }
}

TEST_P(NetReportText, FileHoldsExactlyTheReport)
{
    TempDir dir;
    EXPECT_EQ(GetParam().expected, writeReport(dir / "report.xml", false, GetParam().records));
}

TEST_P(NetReportText, CompressedFileHoldsTheSameText)
{
    TempDir dir;
    std::string compressed = writeReport(dir / "report.xml.gz", true, GetParam().records);
    // Stops here if the file is too short to hold the two bytes that open every gzip stream,
    // compared next.
    ASSERT_GE(compressed.size(), 2u);
    EXPECT_EQ("\x1f\x8b", compressed.substr(0, 2));
    EXPECT_EQ(GetParam().expected, gunzip(compressed));
}

TEST_P(NetReportText, FinishReportCompletesItOnce)
{
    TempDir dir;
    std::string path = dir / "report.xml";
    {
        CNetReport report;
        ASSERT_EQ(eNetOk, report.OpenReport(String(path.c_str()), false));
        for (const Record& r : GetParam().records)
            add(report, r);
        EXPECT_EQ(eNetOk, report.FinishReport());
        EXPECT_EQ(GetParam().expected, readFile(path)) << "complete before the destructor runs";
        // The second call must repeat the first answer. The comparison after the block then shows
        // that neither it nor the destructor added another closing line.
        EXPECT_EQ(eNetOk, report.FinishReport());
    }
    EXPECT_EQ(GetParam().expected, readFile(path)) << "the destructor adds nothing";
}

INSTANTIATE_TEST_SUITE_P(Report, NetReportText, ::testing::ValuesIn(kTextCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

class NetReportStdout : public ::testing::TestWithParam<const char*>
{
};

// Asks for compression yet expects plain text. FinishReport is not called: on standard output the
// destructor must still write the closing line, while an unfinished file report is thrown away.
// The report's block therefore has to end before capture.stop() reads the text.
TEST_P(NetReportStdout, GoesToStandardOutputUncompressed)
{
    StdoutCapture capture;
    {
        CNetReport report;
        EXPECT_EQ(eNetOk, report.OpenReport(String(GetParam()), true));
        add(report, kCurl);
    }
    EXPECT_EQ(kHead + kCurlText + kTail, capture.stop());
    EXPECT_NE(0, access(GetParam(), F_OK)) << "no file of that name";
}

// GoogleTest does not accept an empty test name, so the empty parameter is called "Empty".
INSTANTIATE_TEST_SUITE_P(Report, NetReportStdout, ::testing::Values("", "stdout", "STDOUT", "StdOut"),
                         [](const auto& tc) { return std::string(*tc.param == '\0' ? "Empty" : tc.param); });

// Collects the attributes of every NetRecord as expat reads them.
std::vector<std::map<std::string, std::string>> parseRecords(const std::string& document, std::string& error)
{
    // expat calls back through a plain function pointer, so the handler is static and gets its
    // State back through the user data pointer.
    struct State
    {
        std::vector<std::map<std::string, std::string>> records;
        static void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char** attributes)
        {
            if (std::string(name) != "NetRecord")
                return;
            auto* self = static_cast<State*>(data);
            self->records.emplace_back();
            // expat passes names and values alternately in one array that ends with a null name,
            // hence the step of two.
            for (const XML_Char** a = attributes; a[0] != nullptr; a += 2)
                self->records.back()[a[0]] = a[1];
        }
    } state;
    XML_Parser parser = XML_ParserCreate(nullptr);
    XML_SetUserData(parser, &state);
    XML_SetStartElementHandler(parser, State::onStart);
    // XML_TRUE marks this as the last piece of input, so a document that breaks off early is an
    // error too. The caller's error string is written only on failure and must come in empty.
    if (XML_Parse(parser, document.data(), static_cast<int>(document.size()), XML_TRUE) != XML_STATUS_OK)
        error = XML_ErrorString(XML_GetErrorCode(parser));
    XML_ParserFree(parser);
    return state.records;
}

TEST(NetReport, ReservedCharactersInValuesParseBack)
{
    // An XML parser turns a literal tab or line break inside an attribute into a space, so these
    // values come back intact only if they were written as character references. The value "&amp;"
    // must return as those five characters, which needs its ampersand escaped again.
    const Record hostile = {L"g\"&<>'", L"us\ter\n", L"/tmp/a b&\"c\"<d>\r",
                            L"1.2.3.4", 1,           L"5.6.7.8",
                            2,          L"TCP",      4,
                            L"&amp;",   1ull,        2ull,
                            3ull};
    TempDir dir;
    std::string text = writeReport(dir / "report.xml", false, {hostile, kCurl});
    std::string error;
    auto records = parseRecords(text, error);
    ASSERT_EQ("", error) << text;
    ASSERT_EQ(2u, records.size());
    EXPECT_EQ(String(hostile.guid).toUtf8(), records[0]["guid"]);
    EXPECT_EQ(String(hostile.user).toUtf8(), records[0]["User"]);
    EXPECT_EQ(String(hostile.path).toUtf8(), records[0]["Path"]);
    EXPECT_EQ(String(hostile.protocolState).toUtf8(), records[0]["protocolState"]);
    // One attribute for each argument of AddRecord; a value that broke out of its quotes could
    // change the count.
    EXPECT_EQ(13u, records[0].size());
    EXPECT_EQ("1234", records[1]["Pid"]);
}

// The report is destroyed at the end of each pass, before capture.stop(), so a closing line from
// the destructor would be caught as well. The last check shows that the missing directory was not
// created on the way.
TEST(NetReport, UnopenableOutputFailsWithoutWritingAnything)
{
    TempDir dir;
    std::string path = dir / "missing/report.xml";
    StdoutCapture capture;
    for (bool zip : {false, true})
    {
        CNetReport report;
        EXPECT_EQ(eNetReportUnableToOpenFile, report.OpenReport(String(path.c_str()), zip));
    }
    EXPECT_EQ("", capture.stop()) << "neither a header nor a closing line";
    EXPECT_NE(0, access((dir / "missing").c_str(), F_OK));
}

class NetReportFullDevice : public ::testing::TestWithParam<bool>
{
};

// Linux lets /dev/full be opened but fails writes to it with "no space left", so the loss shows up
// in FinishReport and not in OpenReport. Asking again must not turn the failure into success.
TEST_P(NetReportFullDevice, FinishReportTellsTheReportWasLost)
{
    CNetReport report;
    ASSERT_EQ(eNetOk, report.OpenReport(String("/dev/full"), GetParam()));
    add(report, kCurl);
    EXPECT_EQ(eNetErrOutputFileWriting, report.FinishReport());
    EXPECT_EQ(eNetErrOutputFileWriting, report.FinishReport());
}

INSTANTIATE_TEST_SUITE_P(Report, NetReportFullDevice, ::testing::Bool(),
                         [](const auto& tc) { return std::string(tc.param ? "Gzip" : "Plain"); });

TEST(NetReport, ClosedStandardOutputFailsFinishReport)
{
    // Needed before the report writes: the pipe has no reader, and by default the SIGPIPE from
    // such a write would end the test program.
    IgnoreSigpipe ignore;
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    ::close(fds[0]);
    // Sends out what is already buffered, which would otherwise end up in the broken pipe.
    std::fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
    eNetResult result;
    {
        CNetReport report;
        EXPECT_EQ(eNetOk, report.OpenReport(String("stdout"), false));
        add(report, kCurl);
        // Kept in a variable and compared after standard output is back, because GoogleTest prints
        // its failures there.
        result = report.FinishReport();
    }
    dup2(saved, STDOUT_FILENO);
    ::close(saved);
    // The error flag that a failed write sets on stdout would otherwise stay set for the tests
    // that follow.
    clearerr(stdout);
    EXPECT_EQ(eNetErrOutputFileWriting, result);
}

} // namespace

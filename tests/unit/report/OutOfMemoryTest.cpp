// Allocations that fail while a report is written, on the writer's thread
// and on the compression threads: the stream and the report say so, and the
// old file stays as it was with nothing beside it.
#include "NetReport.h"
#include "platform/zipofstream.h"

#include "FailingAllocation.h"
#include "ReportTestSupport.h"
#include "support/Run.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <new>
#include <string>
#include <vector>

namespace
{

// Text that compresses like a report but not to nothing: several pieces.
std::string sampleText(std::size_t bytes)
{
    std::string out;
    for (unsigned i = 0; out.size() < bytes; ++i)
        out += "      srcPort=\"" + std::to_string((i * 2654435761u) % 65536) + "\"\n";
    out.resize(bytes);
    return out;
}

std::size_t entryCount(const std::string& directory)
{
    std::size_t n = 0;
    if (DIR* dir = opendir(directory.c_str()))
    {
        while (const dirent* entry = readdir(dir))
            n += std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0;
        closedir(dir);
    }
    return n;
}

// The most compression threads for the scope.
class Threads
{
public:
    explicit Threads(unsigned count) { zipofstream::setCompressionThreads(count); }
    ~Threads() { zipofstream::setCompressionThreads(4); }
    Threads(const Threads&) = delete;
    Threads& operator=(const Threads&) = delete;
};

struct AllocationCase
{
    const char* name;
    unsigned threads;
    AllocationFault fault;
    bool opens;
    std::vector<const char*> words; // what failureText names
};

void PrintTo(const AllocationCase& c, std::ostream* os)
{
    *os << c.name;
}

// Sizes: a piece's buffer and its compressed form are past 256 KiB, zlib's
// tables 64 KiB each, nothing else of the stream comes near.
const AllocationCase kAllocationCases[] = {
    {"ThreadRoomForOutput",
     2,
     {eAllocationOtherThreads, 200000, 1, 1},
     true,
     {"compression thread", "out of memory", "room for the compressed piece"}},
    {"ThreadZlibTables",
     2,
     {eAllocationOtherThreads, 60000, 1, UINT_MAX},
     true,
     {"compression thread", "out of memory", "deflateInit2"}},
    // Without threads: the stream's first buffer, the next piece's buffer,
    // then zlib's first table when the writer compresses the first piece.
    {"WriterZlibTables", 0, {eAllocationThisThread, 60000, 3, 1}, true, {"by the writer", "deflateInit2"}},
    {"WriterRoomForOutput",
     0,
     {eAllocationThisThread, 200000, 3, 1},
     true,
     {"by the writer", "room for the compressed piece"}},
    {"WriterNextBuffer",
     2,
     {eAllocationThisThread, 200000, 2, 1},
     true,
     {"out of memory", "handing piece 1"}},
    {"OpeningBuffer", 2, {eAllocationThisThread, 200000, 1, 1}, false, {"out of memory", "opening"}},
};

class ZipOfStreamOutOfMemory : public ::testing::TestWithParam<AllocationCase>
{
};

TEST_P(ZipOfStreamOutOfMemory, IsTheStreamsFailureAndKeepsTheOldFile)
{
    const AllocationCase& c = GetParam();
    const std::string text = sampleText(1500000);
    TempDir dir;
    const std::string path = dir / "report.xml.gz";
    writeFile(path, "old report");
    Threads threads(c.threads);
    {
        FailingAllocation failing(c.fault);
        errno = 0;
        zipofstream stream(path.c_str(), true);
        EXPECT_EQ(c.opens, stream.is_open());
        if (!c.opens)
        {
            EXPECT_EQ(ENOMEM, errno);
        }
        stream.write(text.data(), text.size());
        EXPECT_FALSE(stream.close());
        EXPECT_EQ(zipofstream::eFailureMemory, stream.failure());
        EXPECT_EQ(ENOMEM, stream.error());
        for (const char* word : c.words)
            EXPECT_NE(nullptr, std::strstr(stream.failureText(), word)) << stream.failureText();
        EXPECT_GE(FailingAllocation::hits(), 1u) << "the fault found no allocation to fail";
    }
    EXPECT_EQ("old report", readFile(path));
    EXPECT_EQ(1u, entryCount(dir.path()));
}

INSTANTIATE_TEST_SUITE_P(Report, ZipOfStreamOutOfMemory, ::testing::ValuesIn(kAllocationCases),
                         [](const auto& tc) { return std::string(tc.param.name); });

void addRecord(CNetReport& report, const std::wstring& path, unsigned long long pid)
{
    report.AddRecord(String(L"{guid}"), String(L"root"), String(path.c_str()), String(L"127.0.0.1"), 80,
                     String(L"10.0.0.1"), 443, String(L"TCP"), 4, String(L"ESTABLISHED"), 1700000000ull,
                     1700000100ull, pid);
}

// Writes the report of records; false when an allocation of the caller's
// own failed (the report is then dropped unfinished).
bool writeReport(const std::string& path, unsigned records, eNetResult& result)
{
    try
    {
        // One long value: its record's text outgrows the writer's room.
        const std::wstring longPath = L"/opt/" + std::wstring(5000, L'p');
        CNetReport report;
        result = report.OpenReport(String(path.c_str()), true);
        if (result != eNetOk)
            return true;
        for (unsigned pid = 1; pid <= records; ++pid)
            addRecord(report, pid == 2 ? longPath : L"/usr/bin/agent", pid);
        result = report.FinishReport();
        return true;
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
}

struct SweepCase
{
    const char* name;
    eAllocationThreads where;
    unsigned threads;
};

void PrintTo(const SweepCase& c, std::ostream* os)
{
    *os << c.name;
}

class NetReportOutOfMemory : public ::testing::TestWithParam<SweepCase>
{
};

// Every larger allocation in turn fails, one per run: the report is whole,
// or it fails as the report's own failure and the old file stays.
TEST_P(NetReportOutOfMemory, EveryFailedAllocationFailsTheWholeReport)
{
    const SweepCase& c = GetParam();
    const unsigned kRecords = 2500;
    TempDir expectedDir;
    eNetResult result = eNetErrInternal;
    {
        Threads threads(c.threads);
        ASSERT_TRUE(writeReport(expectedDir / "report.xml.gz", kRecords, result));
    }
    ASSERT_EQ(eNetOk, result);
    const std::string expected = gunzip(readFile(expectedDir / "report.xml.gz"));

    unsigned failures = 0;
    for (unsigned nth = 1;; ++nth)
    {
        ASSERT_LT(nth, 500u) << "the sweep does not end";
        SCOPED_TRACE("allocation " + std::to_string(nth));
        TempDir dir;
        const std::string path = dir / "report.xml.gz";
        writeFile(path, "old report");
        Threads threads(c.threads);
        result = eNetErrInternal;
        bool reported;
        unsigned hits;
        {
            FailingAllocation failing({c.where, 4096, nth, 1});
            reported = writeReport(path, kRecords, result);
            hits = FailingAllocation::hits();
        }
        if (hits == 0)
        {
            EXPECT_EQ(eNetOk, result);
            EXPECT_EQ(expected, gunzip(readFile(path)));
            break;
        }
        if (reported && result == eNetOk)
        {
            // An allocation that the stream could do without.
            EXPECT_EQ(expected, gunzip(readFile(path)));
            continue;
        }
        ++failures;
        if (reported)
        {
            EXPECT_EQ(eNetErrInternal, result);
        }
        EXPECT_EQ("old report", readFile(path));
        EXPECT_EQ(1u, entryCount(dir.path()));
    }
    EXPECT_GT(failures, 0u);
}

INSTANTIATE_TEST_SUITE_P(Report, NetReportOutOfMemory,
                         ::testing::Values(SweepCase{"Writer", eAllocationThisThread, 0},
                                           SweepCase{"WriterBesideThreads", eAllocationThisThread, 2},
                                           SweepCase{"Threads", eAllocationOtherThreads, 2}),
                         [](const auto& tc) { return std::string(tc.param.name); });

} // namespace

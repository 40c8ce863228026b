// The report writer at 10^4..10^6 records, plain and gzip, beside what the
// same bytes cost with a bare fwrite and a bare zlib gzwrite (level 6, the
// level the report stream uses). Every variant ends with fsync, as the
// report stream does, so the comparisons are like for like.
#include "NetReport.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace
{

// Times the report writer on generated records, plain and gzip, and then pushes the same report
// text through fwrite and gzwrite as a baseline. Records and report text are made once per record
// count and kept in static maps, so repeated runs of a benchmark reuse them. All output goes into
// one temporary directory, created on first use and removed by a static object at normal exit.
// Byte rates count the uncompressed text in every variant, gzip included.
const std::string& scratchDir()
{
    static const std::string dir = []
    {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array, not a
        // pointer to a literal.
        char path[] = "/tmp/brenquil-report-bench-XXXXXX";
        if (mkdtemp(path) == nullptr)
            std::abort();
        return std::string(path);
    }();
    return dir;
}

struct Cleanup
{
    // Made first, so the directory's name outlives this object.
    Cleanup() { scratchDir(); }
    // Runs during static destruction after main returns. The std::abort calls in this code skip
    // it, so a failed run leaves its directory behind.
    ~Cleanup()
    {
        std::string cmd = "rm -rf '" + scratchDir() + "'";
        if (std::system(cmd.c_str()) != 0)
            std::fprintf(stderr, "could not remove %s\n", scratchDir().c_str());
    }
} cleanup;

// Values are held ready as String, so the timed loop pays for no conversion. benchRecords fills
// the struct by position, so reordering fields means reordering that initializer too.
struct BenchRecord
{
    String strGuid, strUser, strPath, strSrcAddress, strDstAddress, strProtocolType, strProtocolState;
    unsigned int nSrcPort, nDstPort, nProtocolVersion;
    unsigned long long ullStartTime, ullEndTime, ullPid;
};

// Records shaped like a busy host's: a handful of programs and users, many
// addresses, ports and processes. Built once per size, as report mode holds
// its records in memory before it writes them.
const std::vector<BenchRecord>& benchRecords(long records)
{
    // A std::map keeps its elements in place when others are added, so a returned reference stays
    // valid after another size is built.
    static std::map<long, std::vector<BenchRecord>> made;
    auto found = made.find(records);
    if (found != made.end())
        return found->second;
    static const wchar_t* const kPaths[] = {L"/usr/sbin/nginx", L"/usr/bin/curl", L"/opt/agent/bin/agentd",
                                            L"/usr/lib/firefox/firefox"};
    static const wchar_t* const kUsers[] = {L"root", L"www-data", L"alice"};
    static const wchar_t* const kStates[] = {L"ESTABLISHED", L"LISTEN", L"TIME_WAIT", L"CLOSE_WAIT"};
    std::vector<BenchRecord> out;
    out.reserve(static_cast<std::size_t>(records));
    char src[64];
    char dst[64];
    for (long i = 0; i < records; ++i)
    {
        auto n = static_cast<unsigned long>(i);
        // The source address spells out the low 24 bits of n: 70000 gives 10.1.17.112. The
        // destination depends only on the low 8 bits, so its 256 addresses repeat.
        std::snprintf(src, sizeof src, "10.%lu.%lu.%lu", (n >> 16) & 255, (n >> 8) & 255, n & 255);
        std::snprintf(dst, sizeof dst, "192.168.%lu.%lu", (n * 7) & 255, (n * 13) & 255);
        // Differing moduli mix the columns. Record 5 is alice running curl, UDP, LISTEN, port 1029
        // to 80, pid 1005. Path and state share n % 4, so a given path always comes with the same
        // state.
        out.push_back({String(L"{6F1C2A4E-9B1D-4C7A-8E2F-0D3B5A7C9E11}"), String(kUsers[n % 3]),
                       String(kPaths[n % 4]), String(src), String(dst), String(n % 5 == 0 ? L"UDP" : L"TCP"),
                       String(kStates[n % 4]), static_cast<unsigned>(1024 + n % 60000),
                       n % 2 == 0 ? 443u : 80u, 4u, 1700000000ull + n, 1700003600ull + n,
                       1000ull + n % 30000});
    }
    return made[records] = std::move(out);
}

// What report mode does with them: every value copied into AddRecord.
void writeReport(const std::string& path, bool zip, long records)
{
    const std::vector<BenchRecord>& list = benchRecords(records);
    CNetReport report;
    if (report.OpenReport(String(path.c_str()), zip) != eNetOk)
        std::abort();
    for (const BenchRecord& r : list)
        report.AddRecord(r.strGuid, r.strUser, r.strPath, r.strSrcAddress, r.nSrcPort, r.strDstAddress,
                         r.nDstPort, r.strProtocolType, r.nProtocolVersion, r.strProtocolState,
                         r.ullStartTime, r.ullEndTime, r.ullPid);
    if (report.FinishReport() != eNetOk)
        std::abort();
}

// The exact text of the report of n records, made once per size.
const std::string& reportText(long records)
{
    static std::map<long, std::string> texts;
    auto found = texts.find(records);
    if (found != texts.end())
        return found->second;
    // The text comes from the report writer itself, so the baselines follow any change in its
    // output without being edited.
    std::string path = scratchDir() + "/text.xml";
    writeReport(path, false, records);
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    unlink(path.c_str());
    return texts[records] = ss.str();
}

// Called after the timed loop, because the first reportText call for a size writes and reads back
// a whole report.
void setCounters(benchmark::State& state, long records)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(reportText(records).size()));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * records);
}

void BM_ReportPlain(benchmark::State& state)
{
    // Builds the records before timing starts; the lookup inside writeReport then only finds them
    // in the map.
    benchRecords(state.range(0));
    std::string path = scratchDir() + "/report.xml";
    for (auto _ : state)
        writeReport(path, false, state.range(0));
    setCounters(state, state.range(0));
    unlink(path.c_str());
}

void BM_ReportGzip(benchmark::State& state)
{
    benchRecords(state.range(0));
    std::string path = scratchDir() + "/report.xml.gz";
    for (auto _ : state)
        writeReport(path, true, state.range(0));
    setCounters(state, state.range(0));
    unlink(path.c_str());
}

void BM_FwriteSameBytes(benchmark::State& state)
{
    const std::string& text = reportText(state.range(0));
    std::string path = scratchDir() + "/fwrite.xml";
    for (auto _ : state)
    {
        FILE* file = std::fopen(path.c_str(), "wb");
        // The order matters: fflush hands stdio's buffer to the kernel, and only then can fsync
        // push those bytes to the device.
        if (file == nullptr || std::fwrite(text.data(), 1, text.size(), file) != text.size() ||
            std::fflush(file) != 0 || fsync(fileno(file)) != 0 || std::fclose(file) != 0)
            std::abort();
    }
    setCounters(state, state.range(0));
    unlink(path.c_str());
}

void BM_GzwriteSameText(benchmark::State& state)
{
    const std::string& text = reportText(state.range(0));
    std::string path = scratchDir() + "/gzwrite.xml.gz";
    for (auto _ : state)
    {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        // gzclose closes the descriptor that gzdopen was given. The duplicate goes to zlib, so fd
        // stays open for the fsync afterwards.
        int dupFd = fd < 0 ? -1 : dup(fd);
        gzFile gz = dupFd < 0 ? nullptr : gzdopen(dupFd, "wb6");
        if (gz == nullptr)
            std::abort();
        std::size_t at = 0;
        while (at < text.size())
        {
            // gzwrite takes an unsigned length and returns an int, so pieces of at most 1 MiB fit
            // both. A text of 2500000 bytes goes out as 1048576, 1048576 and 402848.
            unsigned chunk = static_cast<unsigned>(std::min<std::size_t>(text.size() - at, 1u << 20));
            if (gzwrite(gz, text.data() + at, chunk) != static_cast<int>(chunk))
                std::abort();
            at += chunk;
        }
        // gzclose writes the remaining compressed data and the trailer, so an fsync before it
        // would miss them.
        if (gzclose(gz) != Z_OK || fsync(fd) != 0 || ::close(fd) != 0)
            std::abort();
    }
    setCounters(state, state.range(0));
    unlink(path.c_str());
}

// Wall time is used because waiting in fsync costs hardly any CPU time and would otherwise vanish
// from the rates.
void sizes(benchmark::internal::Benchmark* b)
{
    b->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();
}

} // namespace

// Each report variant is registered next to its baseline, so their results appear together.
BENCHMARK(BM_ReportPlain)->Apply(sizes);
BENCHMARK(BM_FwriteSameBytes)->Apply(sizes);
BENCHMARK(BM_ReportGzip)->Apply(sizes);
BENCHMARK(BM_GzwriteSameText)->Apply(sizes);

BENCHMARK_MAIN();

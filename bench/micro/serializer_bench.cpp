// Storing and loading the connection records through netstat.dat, beside a
// plain fwrite and fread of the same number of bytes in the same run.

#include "NetScanner.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

// Measures storing a scanner's record map through CNetSerializer and loading it back, both
// together and apart, and compares that with stdio moving the same number of bytes. fillRecords
// builds the map outside the timed loops, and each load goes into a fresh scanner whose record
// count is checked against the number stored. Files live in one temporary directory, made on the
// first call here. Failures inside the timed loops are reported through SkipWithError.
std::string scratchPath(const char* name)
{
    static std::string dir = []
    {
        // BRENQUIL_BENCH_DIR picks the file system (default /tmp).
        const char* parent = std::getenv("BRENQUIL_BENCH_DIR");
        std::string tmpl = std::string(parent != nullptr ? parent : "/tmp") + "/brenquil-bench-XXXXXX";
        if (mkdtemp(&tmpl[0]) == nullptr)
            std::abort();
        return tmpl;
    }();
    return dir + "/" + name;
}

// Records as a busy host produces them: a few dozen programs with guids,
// users and paths of ordinary length, many connections each.
void fillRecords(CNetScanner& scanner, std::size_t count)
{
    // Starting from an empty map matters, since the load checks expect exactly count records.
    scanner.m_mapNetStat.clear();
    for (std::size_t i = 0; i < count; ++i)
    {
        // Guid, path, user and size all derive from this number, so they stay consistent per
        // program. Record 36 has a guid ending in 0024, the path agent-36 and the user root.
        const unsigned program = static_cast<unsigned>(i % 37);
        wchar_t guid[64];
        // swprintf takes its limit in wide characters, not bytes. The guid needs 36 plus the
        // terminator.
        std::swprintf(guid, 64, L"3f2504e0-4f89-11d3-9a0c-0305e82c%04x", program);
        wchar_t path[64];
        std::swprintf(path, 64, L"/usr/lib/vendor/agent-%02u/bin/service", program);
        wchar_t src[48];
        // The source address carries the low 24 bits of i, so no two keys hold the same values
        // below 16777216 records. Record 300000 gets 10.4.147.224.
        std::swprintf(src, 48, L"10.%u.%u.%u", static_cast<unsigned>((i >> 16) & 255),
                      static_cast<unsigned>((i >> 8) & 255), static_cast<unsigned>(i & 255));
        wchar_t dst[48];
        std::swprintf(dst, 48, L"192.168.%u.%u", static_cast<unsigned>((i >> 8) & 255),
                      static_cast<unsigned>(i & 255));
        // Sixteen neighbouring records share a pid: 0 to 15 have 1000, and 16 starts 1001. Source
        // ports run from 32768 to 60767.
        CNetStatKey key(String(guid), String(program % 3 == 0 ? L"root" : L"www-data"), String(path),
                        String(src), static_cast<unsigned>(32768 + i % 28000), String(dst), 443,
                        String(L"TCP"), 4, 1000 + i / 16, 1843200 + program, String(L""));
        CNetStatTimestamps times;
        times.m_ullStartTime = 1700000000 + i;
        times.m_ullEndTime = 1700000600 + i;
        times.m_strProtocolState = i % 5 == 0 ? L"TIME_WAIT" : L"ESTABLISHED";
        scanner.m_mapNetStat.emplace(std::move(key), std::move(times));
    }
}

// Gives 0 when stat fails, so a missing file shows up as a zero size and not as an error.
off_t fileSize(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

void BM_StoreAndLoadNetStat(benchmark::State& state)
{
    const std::size_t count = static_cast<std::size_t>(state.range(0));
    CNetScanner writer;
    fillRecords(writer, count);
    const std::string path = scratchPath("netstat.dat");
    for (auto _ : state)
    {
        {
            CNetSerializer s;
            if (s.Open(path.c_str(), "wb") != eNetOk || writer.SerializeNetStat(s) != eNetOk ||
                s.Close() != eNetOk)
                state.SkipWithError("store failed");
        }
        // Declared outside the inner scope, so the loaded map outlives the serializer and can be
        // counted and then released with the timer paused.
        CNetScanner reader;
        {
            CNetSerializer s;
            if (s.Open(path.c_str(), "rb") != eNetOk || reader.DeSerializeNetStat(s) != eNetOk)
                state.SkipWithError("load failed");
        }
        if (reader.m_mapNetStat.size() != count)
            state.SkipWithError("records lost");
        // Releasing the loaded map is the caller's business, not the load's.
        state.PauseTiming();
        // Clearing here leaves the reader's destructor an empty map; it runs at the end of the
        // body, when the timer is going again.
        reader.m_mapNetStat.clear();
        state.ResumeTiming();
    }
    const off_t bytes = fileSize(path);
    // Doubled because an iteration writes the file once and reads it once: 3 iterations over 1000
    // bytes count as 6000.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * bytes);
    state.counters["file_bytes"] = static_cast<double>(bytes);
    std::remove(path.c_str());
}

// The two halves on their own, to see which one a change moves.
void BM_StoreNetStat(benchmark::State& state)
{
    CNetScanner writer;
    fillRecords(writer, static_cast<std::size_t>(state.range(0)));
    const std::string path = scratchPath("store.dat");
    for (auto _ : state)
    {
        CNetSerializer s;
        if (s.Open(path.c_str(), "wb") != eNetOk || writer.SerializeNetStat(s) != eNetOk ||
            s.Close() != eNetOk)
            state.SkipWithError("store failed");
    }
    std::remove(path.c_str());
}

void BM_LoadNetStat(benchmark::State& state)
{
    const std::size_t count = static_cast<std::size_t>(state.range(0));
    const std::string path = scratchPath("load.dat");
    {
        // The file is written once before timing, and the inner scope frees the writer's records
        // before the first load.
        CNetScanner writer;
        fillRecords(writer, count);
        CNetSerializer s;
        s.Open(path.c_str(), "wb");
        writer.SerializeNetStat(s);
    }
    for (auto _ : state)
    {
        CNetScanner reader;
        {
            CNetSerializer s;
            // The chain stops at the first failure, so the record count is looked at only after a
            // successful load.
            if (s.Open(path.c_str(), "rb") != eNetOk || reader.DeSerializeNetStat(s) != eNetOk ||
                reader.m_mapNetStat.size() != count)
                state.SkipWithError("load failed");
        }
        state.PauseTiming();
        reader.m_mapNetStat.clear();
        state.ResumeTiming();
    }
    std::remove(path.c_str());
}

// The same number of bytes through stdio with nothing to encode or decode.
void BM_PlainWriteAndRead(benchmark::State& state)
{
    const std::size_t count = static_cast<std::size_t>(state.range(0));
    // Found by storing the same records in a probe file and measuring it, so the plain run follows
    // any change in the file layout.
    std::size_t bytes;
    {
        CNetScanner writer;
        fillRecords(writer, count);
        const std::string probe = scratchPath("probe.dat");
        CNetSerializer s;
        s.Open(probe.c_str(), "wb");
        writer.SerializeNetStat(s);
        // Must come before fileSize, because stat sees only what has reached the file, not bytes
        // still held in a buffer.
        s.Close();
        bytes = static_cast<std::size_t>(fileSize(probe));
        std::remove(probe.c_str());
    }
    // Both vectors are filled on construction, so their memory has already been touched when
    // timing starts.
    std::vector<char> out(bytes, 'x');
    std::vector<char> in(bytes);
    const std::string path = scratchPath("plain.dat");
    for (auto _ : state)
    {
        FILE* f = std::fopen(path.c_str(), "wb");
        if (f == nullptr || std::fwrite(out.data(), 1, bytes, f) != bytes || std::fclose(f) != 0)
            state.SkipWithError("write failed");
        f = std::fopen(path.c_str(), "rb");
        if (f == nullptr || std::fread(in.data(), 1, bytes, f) != bytes)
            state.SkipWithError("read failed");
        if (f != nullptr)
            std::fclose(f);
        // Makes the buffer count as used, so the compiler cannot treat the read as having no
        // effect.
        benchmark::DoNotOptimize(in.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * static_cast<int64_t>(bytes));
    state.counters["file_bytes"] = static_cast<double>(bytes);
    std::remove(path.c_str());
}

} // namespace

// Without UseRealTime, the library bases iteration counts and byte rates on CPU time, so time
// spent waiting for the disk is mostly left out.
BENCHMARK(BM_StoreAndLoadNetStat)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreNetStat)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadNetStat)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainWriteAndRead)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

// Cache files that hold more than their counts say, or claim more than
// they hold, through the real binary: the run fails as for any damaged
// file, stores and delivers nothing, keeps the file, and takes no room for
// what the file only claims.
#include "Harness.h"

#include "NetScanner.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

// Two signed programs with a connection each in a small /proc tree.
class DamagedCache : public ::testing::Test
{
protected:
    DamagedCache() : tree(install.dir() / "proc")
    {
        exe = install.dir() / "app";
        writeFile(exe, "app");
        other = install.dir() / "other";
        writeFile(other, "other");
        tree.tcp4("0100007F:1F90", "0200000A:9C40", "01", 0, 1001);
        tree.tcp4("0100007F:0016", "00000000:0000", "0A", 0, 1002);
        tree.process(7, exe, {1001});
        tree.process(9, other, {1002});
    }

    RunResult snapshot() const
    {
        RunOptions options;
        options.env["BRENQUIL_PROC_ROOT"] = tree.root();
        return install.run({"snapshot"}, options);
    }

    Install install;
    ProcTree tree;
    std::string exe, other;
};

} // namespace

// Every cache file ends right after its counted records: a count lowered
// below them, or a byte after them, is damage, at every trace level. The run
// fails as for any damaged file, and stores nothing: netstat.dat stays byte
// for byte.
TEST_F(DamagedCache, CacheFileLongerThanItsCountIsDamage)
{
    ASSERT_EQ(install.setup(signatures(sig("g1", exe) + sig("g2", other))).exitCode, 0);
    ASSERT_EQ(snapshot().exitCode, 0) << install.trace();
    ASSERT_EQ(loadRecords(install).size(), 2u);
    const std::string records = readFile(install.cacheFile("netstat.dat"));
    const std::string sigs = readFile(install.cacheFile("signatures.dat"));
    const std::string config = readFile(install.cacheFile("netconfig.dat"));
    const auto lowered = [](std::string bytes)
    {
        unsigned int count = 0;
        std::memcpy(&count, &bytes[1], sizeof count);
        --count;
        std::memcpy(&bytes[1], &count, sizeof count);
        return bytes;
    };
    const struct
    {
        const char* file;
        std::string damaged;
        const char* trace;
    } rows[] = {
        {"netstat.dat", lowered(records), "Loading netstat records failed code=eNetErrOutputFileReading"},
        {"netstat.dat", records + '\0', "Loading netstat records failed code=eNetErrOutputFileReading"},
        {"signatures.dat", lowered(sigs), "Loading signatures failed code=eNetErrOutputFileReading"},
        {"signatures.dat", sigs + '\0', "Loading signatures failed code=eNetErrOutputFileReading"},
        {"netconfig.dat", config + '\0', "Loading NetConfig failed code=eNetErrOutputFileReading"},
    };
    for (const char* level : {"MAX", "OFF"})
        for (const auto& row : rows)
        {
            SCOPED_TRACE(std::string(level) + ", " + row.file + " of " + std::to_string(row.damaged.size()) +
                         " bytes");
            writeFile(install.dir() / "QelTrace.properties",
                      std::string("trace.level = ") + level + "\ntrace.file = trace.log\n");
            install.clearTrace();
            writeFile(install.cacheFile("netstat.dat"), records);
            writeFile(install.cacheFile("signatures.dat"), sigs);
            writeFile(install.cacheFile("netconfig.dat"), config);
            writeFile(install.cacheFile(row.file), row.damaged);
            EXPECT_EQ(snapshot().exitCode, 4);
            EXPECT_EQ(readFile(install.cacheFile(row.file)), row.damaged);
            if (row.file != std::string("netstat.dat"))
            {
                EXPECT_EQ(readFile(install.cacheFile("netstat.dat")), records);
            }
            if (std::string(level) == "MAX")
            {
                EXPECT_NE(install.trace().find(row.trace), std::string::npos);
            }
        }
}

// A sparse file of 1 GiB whose first text claims 2^28 characters: more than
// the file holds, or just what it holds, leaving no room for the rest of
// the record. Snapshot and report fail at once, keep the file, and take no
// more memory than any run.
TEST_F(DamagedCache, SparseRecordsFileFailsWithoutTakingItsSize)
{
    ASSERT_EQ(install.setup(signatures(sig("g1", exe))).exitCode, 0);
    const std::string path = install.cacheFile("netstat.dat");
    for (unsigned long long chars : {1ull << 28, (1ull << 28) - 4})
        for (const char* level : {"OFF", "MAX"})
        {
            writeFile(install.dir() / "QelTrace.properties",
                      std::string("trace.level = ") + level + "\ntrace.file = trace.log\n");
            std::string header;
            header += '\x01';
            const unsigned int count = 1;
            header.append(reinterpret_cast<const char*>(&count), sizeof count);
            header += '\x01';
            header.append(reinterpret_cast<const char*>(&chars), sizeof chars);
            for (const std::vector<std::string>& args : {std::vector<std::string>{"snapshot"},
                                                         {"report"},
                                                         {"report", "-o", install.dir() / "out.xml"}})
            {
                SCOPED_TRACE(std::to_string(chars) + " characters, " + level + ", " + args.back());
                writeFile(path, header);
                ASSERT_EQ(truncate(path.c_str(), 1ll << 30), 0);
                RunOptions options;
                options.env["BRENQUIL_PROC_ROOT"] = tree.root();
                RunResult r = install.run(args, options);
                EXPECT_EQ(r.exitCode, 4);
                EXPECT_EQ(r.out, "");
                EXPECT_LT(r.maxRssKiB, 64 * 1024) << "KiB at the peak";
                struct stat st
                {
                };
                ASSERT_EQ(stat(path.c_str(), &st), 0);
                EXPECT_EQ(st.st_size, 1ll << 30);
                std::string start(header.size(), '\0');
                FILE* in = fopen(path.c_str(), "rb");
                ASSERT_NE(in, nullptr);
                EXPECT_EQ(fread(&start[0], 1, start.size(), in), start.size());
                fclose(in);
                EXPECT_EQ(start, header);
            }
        }
}

#include "NetScanner.h"

#include "unit/cache/CacheSupport.h"
#include "unit/model/ModelSupport.h"

#include <arpa/inet.h>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

CNetSignature signature(const wchar_t* guid, const wchar_t* name, unsigned long long size)
{
    CNetSignature s;
    s.m_strGuid = guid;
    s.m_strName = name;
    s.m_strPartition = L"global";
    s.m_ullSize = size;
    return s;
}

CNetStatKey key(unsigned long long pid, const wchar_t* src)
{
    return CNetStatKey(L"3f2504e0-4f89-11d3-9a0c-0305e82c3301", L"root", L"/usr/sbin/daemon", src, 40000,
                       L"10.20.30.40", 443, L"TCP", 4, pid, 123456, L"");
}

CNetStatTimestamps times(unsigned long long start, unsigned long long end, const wchar_t* state)
{
    CNetStatTimestamps t;
    t.m_ullStartTime = start;
    t.m_ullEndTime = end;
    t.m_strProtocolState = state;
    return t;
}

// The expected file: version, then what the record operators write.
std::string fileBytes(const std::function<void(CNetSerializer&)>& body)
{
    return Bytes().u8(1).data + written(body);
}

// netstat.dat into the record map, through the load the modes use.
eNetResult loadNetStat(CNetScanner& s)
{
    eNetStatFile file = eNetStatFileAbsent;
    return s.LoadNetStat(true, file);
}

// The record reader alone over netstat.dat, without the first pass: what it
// keeps of a damaged file.
eNetResult readNetStat(CNetScanner& s)
{
    CNetSerializer in;
    eNetResult result = s.CacheOpenRead(kCacheFileNetStat, in);
    return result != eNetOk ? result : s.DeSerializeNetStat(in);
}

using Writer = eNetResult (CNetScanner::*)(CNetSerializer&);
using Loader = std::function<eNetResult(CNetScanner&)>;

struct FileCase
{
    const char* name;                       // cache file name
    std::function<void(CNetScanner&)> fill; // the state to store
    std::function<std::string()> expected;  // its bytes
    Writer writer;
    Loader load;
    // Whether the loaded scanner holds what fill put in.
    std::function<bool(const CNetScanner&)> holds;
};

void fillSignatures(CNetScanner& s)
{
    s.m_listSignatures.push_back(signature(L"g2", L"/usr/bin/b", 0));
    s.m_listSignatures.push_back(signature(L"g1", L"/usr/bin/a", 4096));
}

void fillNetConfig(CNetScanner& s)
{
    s.m_oNetConfig.m_oProtocol.m_bTcp4 = true;
    in_addr a{};
    inet_pton(AF_INET, "10.0.0.1", &a);
    s.m_oNetConfig.m_listIPv4.push_back(CNetConfigIP(a, 80));
    s.m_oNetConfig.m_listStates.push_back(L"LISTEN");
}

void fillNetStat(CNetScanner& s)
{
    s.m_mapNetStat[key(200, L"10.0.0.1")] = times(10, 20, L"ESTABLISHED");
    s.m_mapNetStat[key(100, L"10.0.0.2")] = times(30, 40, L"LISTEN");
}

std::vector<FileCase> fileCases(bool filled)
{
    std::vector<FileCase> cases;
    cases.push_back({kCacheFileSignatures, filled ? fillSignatures : [](CNetScanner&) {},
                     [filled]
                     {
                         return fileBytes(
                             [filled](CNetSerializer& s)
                             {
                                 if (!filled)
                                 {
                                     s << 0u;
                                     return;
                                 }
                                 s << 2u << signature(L"g2", L"/usr/bin/b", 0)
                                   << signature(L"g1", L"/usr/bin/a", 4096);
                             });
                     },
                     &CNetScanner::SerializeSignatures, [](CNetScanner& s) { return s.LoadSignatures(); },
                     [filled](const CNetScanner& s)
                     {
                         if (!filled)
                             return s.m_listSignatures.empty();
                         return s.m_listSignatures.size() == 2 &&
                                s.m_listSignatures.front().m_strGuid.compareTo(L"g2") == 0 &&
                                s.m_listSignatures.back().m_ullSize == 4096;
                     }});
    cases.push_back({kCacheFileNetConfig, filled ? fillNetConfig : [](CNetScanner&) {},
                     [filled]
                     {
                         CNetScanner model;
                         if (filled)
                             fillNetConfig(model);
                         return fileBytes([&model](CNetSerializer& s) { s << model.m_oNetConfig; });
                     },
                     &CNetScanner::SerializeNetConfig, [](CNetScanner& s) { return s.LoadNetConfig(); },
                     [filled](const CNetScanner& s)
                     {
                         const CNetConfig& c = s.m_oNetConfig;
                         if (!filled)
                             return !c.m_oProtocol.m_bTcp4 && c.m_listIPv4.empty() && c.m_listStates.empty();
                         return c.m_oProtocol.m_bTcp4 && !c.m_oProtocol.m_bUdp4 && c.m_listIPv4.size() == 1 &&
                                c.m_listIPv4.front().m_nPort == 80 && c.m_listStates.size() == 1;
                     }});
    cases.push_back({kCacheFileNetStat, filled ? fillNetStat : [](CNetScanner&) {},
                     [filled]
                     {
                         return fileBytes(
                             [filled](CNetSerializer& s)
                             {
                                 if (!filled)
                                 {
                                     s << 0u;
                                     return;
                                 }
                                 // Key order: pid 100 before pid 200.
                                 s << 2u << key(100, L"10.0.0.2") << times(30, 40, L"LISTEN")
                                   << key(200, L"10.0.0.1") << times(10, 20, L"ESTABLISHED");
                             });
                     },
                     &CNetScanner::SerializeNetStat, loadNetStat,
                     [filled](const CNetScanner& s)
                     {
                         if (!filled)
                             return s.m_mapNetStat.empty();
                         return s.m_mapNetStat.size() == 2 && s.m_mapNetStat.begin()->first.m_ullPid == 100 &&
                                s.m_mapNetStat.begin()->second.m_ullEndTime == 40;
                     }});
    return cases;
}

} // namespace

TEST(CacheFiles, GoldenBytesAndRoundTrips)
{
    for (bool filled : {false, true})
        for (const FileCase& c : fileCases(filled))
        {
            SCOPED_TRACE(std::string(c.name) + (filled ? " filled" : " empty"));
            CacheFixture fx;
            ASSERT_EQ(fx.open(), eNetOk);
            c.fill(fx.scanner);
            ASSERT_EQ(fx.scanner.CacheWriteFile(c.name, c.writer), eNetOk);
            std::string bytes = readFile(fx.file(c.name));
            EXPECT_EQ(bytes, c.expected());

            CNetScanner reader;
            reader.m_strCacheDir = fx.scanner.m_strCacheDir;
            reader.SetExploiter(String(L"x"));
            fx.scanner.CacheCloseDir();
            ASSERT_EQ(reader.CacheOpenDir(false), eNetOk);
            EXPECT_EQ(c.load(reader), eNetOk);
            EXPECT_TRUE(c.holds(reader));
        }
}

TEST(CacheFiles, SmallestFiles)
{
    CacheFixture fx;
    ASSERT_EQ(fx.open(), eNetOk);
    ASSERT_EQ(fx.scanner.CacheWriteFile(kCacheFileSignatures, &CNetScanner::SerializeSignatures), eNetOk);
    ASSERT_EQ(fx.scanner.CacheWriteFile(kCacheFileNetStat, &CNetScanner::SerializeNetStat), eNetOk);
    ASSERT_EQ(fx.scanner.CacheWriteFile(kCacheFileNetConfig, &CNetScanner::SerializeNetConfig), eNetOk);
    EXPECT_EQ(readFile(fx.file(kCacheFileSignatures)).size(), 5u);
    EXPECT_EQ(readFile(fx.file(kCacheFileNetStat)).size(), 5u);
    EXPECT_EQ(readFile(fx.file(kCacheFileNetConfig)).size(), 38u);

    // A record with every text empty is the smallest there is, and the room
    // a record count must leave is no more than it takes: files of such
    // records, nothing but the records, load.
    EXPECT_EQ(written([](CNetSerializer& s) { s << CNetStatKey() << CNetStatTimestamps(); }).size(),
              kNetStatEntryMinBytes);
    fx.scanner.m_listSignatures.assign(3, CNetSignature());
    fx.scanner.m_mapNetStat[CNetStatKey()] = CNetStatTimestamps();
    ASSERT_EQ(fx.scanner.CacheWriteFile(kCacheFileSignatures, &CNetScanner::SerializeSignatures), eNetOk);
    ASSERT_EQ(fx.scanner.CacheWriteFile(kCacheFileNetStat, &CNetScanner::SerializeNetStat), eNetOk);
    EXPECT_EQ(readFile(fx.file(kCacheFileNetStat)).size(), 5 + kNetStatEntryMinBytes);
    CNetScanner& s = fx.scanner;
    s.m_listSignatures.clear();
    s.m_mapNetStat.clear();
    EXPECT_EQ(s.LoadSignatures(), eNetOk);
    EXPECT_EQ(s.m_listSignatures.size(), 3u);
    EXPECT_EQ(loadNetStat(s), eNetOk);
    EXPECT_EQ(s.m_mapNetStat.size(), 1u);
    EXPECT_EQ(s.LoadNetConfig(), eNetOk);
}

TEST(CacheFiles, EveryCutShortOfCompleteFailsToRead)
{
    for (const FileCase& c : fileCases(true))
    {
        SCOPED_TRACE(c.name);
        const std::string whole = c.expected();
        CacheFixture fx;
        ASSERT_EQ(fx.open(), eNetOk);
        fx.scanner.CacheCloseDir();
        for (std::size_t cut = 0; cut < whole.size(); ++cut)
        {
            writeFile(fx.file(c.name), whole.substr(0, cut));
            CNetScanner reader;
            reader.m_strCacheDir = fx.scanner.m_strCacheDir;
            reader.SetExploiter(String(L"x"));
            ASSERT_EQ(reader.CacheOpenDir(false), eNetOk);
            EXPECT_EQ(c.load(reader), eNetErrOutputFileReading) << "cut " << cut;
        }
    }
}

TEST(CacheFiles, VersionBytes)
{
    for (const FileCase& c : fileCases(true))
    {
        SCOPED_TRACE(c.name);
        const std::string whole = c.expected();
        // The file's own version byte, then the first record's version byte
        // (right after the 4-byte count where there is one).
        const std::size_t recordVersionAt = c.name == std::string(kCacheFileNetConfig) ? 1 : 5;
        struct Damage
        {
            std::size_t at;
            char value;
            eNetResult expected;
        };
        for (Damage d : {Damage{0, 2, eNetSerializeUnknownVersion}, Damage{0, 0, eNetSerializeUnknownVersion},
                         Damage{recordVersionAt, 0, eNetErrOutputFileReading},
                         Damage{recordVersionAt, 2, eNetErrOutputFileReading}})
        {
            TraceCapture trace;
            CacheFixture fx;
            ASSERT_EQ(fx.open(), eNetOk);
            std::string damaged = whole;
            damaged[d.at] = d.value;
            writeFile(fx.file(c.name), damaged);
            EXPECT_EQ(c.load(fx.scanner), d.expected) << "byte " << d.at << " = " << int(d.value);
            if (d.at == 0)
            {
                EXPECT_TRUE(trace.has("Version=" + std::to_string(int(d.value))));
                EXPECT_FALSE(trace.has("Size=")) << "nothing is read after the version";
            }
        }
    }
}

// A count the file has no room for fails before any record is read; one it
// may hold fails in the last record that is there, before the room that the
// missing ones need is given to a text of it. The records read whole stay.
TEST(CacheFiles, CountLargerThanRecordsKeepsWhatWasRead)
{
    struct Case
    {
        const char* name;
        std::string bytes;
        Loader load;
        std::function<std::size_t(const CNetScanner&)> held;
        std::size_t expectedHeld;
    };
    const std::vector<Case> cases = {
        {kCacheFileSignatures,
         fileBytes([](CNetSerializer& s)
                   { s << 3u << signature(L"g1", L"/a", 0) << signature(L"g2", L"/b", 0); }),
         [](CNetScanner& s) { return s.LoadSignatures(); },
         [](const CNetScanner& s) { return s.m_listSignatures.size(); }, 1},
        {kCacheFileSignatures,
         fileBytes([](CNetSerializer& s) { s << 0x80000000u << signature(L"g1", L"/a", 0); }),
         [](CNetScanner& s) { return s.LoadSignatures(); },
         [](const CNetScanner& s) { return s.m_listSignatures.size(); }, 0},
        {kCacheFileNetStat,
         fileBytes(
             [](CNetSerializer& s)
             {
                 s << 3u << key(1, L"10.0.0.1") << times(1, 2, L"LISTEN") << key(2, L"10.0.0.1")
                   << times(1, 2, L"LISTEN");
             }),
         readNetStat, [](const CNetScanner& s) { return s.m_mapNetStat.size(); }, 1},
        // A count near 2^32 with nothing behind it: one failed read, no room
        // taken for the records it claims.
        {kCacheFileNetStat, Bytes().u8(1).u32(0xFFFFFFFFu).data, loadNetStat,
         [](const CNetScanner& s) { return s.m_mapNetStat.size(); }, 0},
        {kCacheFileNetStat,
         fileBytes([](CNetSerializer& s) { s << 2u << key(1, L"10.0.0.1") << times(1, 2, L"LISTEN"); }),
         readNetStat, [](const CNetScanner& s) { return s.m_mapNetStat.size(); }, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CacheFixture fx;
        ASSERT_EQ(fx.open(), eNetOk);
        writeFile(fx.file(c.name), c.bytes);
        EXPECT_EQ(c.load(fx.scanner), eNetErrOutputFileReading);
        EXPECT_EQ(c.held(fx.scanner), c.expectedHeld);
    }
}

// Every file this program writes ends right after its counted records: a
// count lowered below them, a byte after them, a second configuration are
// damage, through every reader of the file, which stays as it was.
TEST(CacheFiles, BytesAfterTheCountedRecordsAreDamage)
{
    // The count of a file that has one, one lower.
    const auto lowered = [](std::string bytes)
    {
        unsigned int count = 0;
        std::memcpy(&count, &bytes[1], sizeof count);
        --count;
        std::memcpy(&bytes[1], &count, sizeof count);
        return bytes;
    };
    CNetScanner model;
    fillNetConfig(model);
    const std::string config = written([&](CNetSerializer& s) { s << model.m_oNetConfig; });
    for (const FileCase& c : fileCases(true))
    {
        const std::string whole = c.expected();
        std::vector<std::pair<const char*, std::string>> damaged = {{"a stray byte", whole + '\0'}};
        if (c.name == std::string(kCacheFileNetConfig))
            damaged.push_back({"a second record", whole + config});
        else
            damaged.push_back({"a lowered count", lowered(whole)});
        struct Reader
        {
            const char* how;
            Loader load;
            bool traces; // the loaders say why they failed
        };
        std::vector<Reader> readers = {{"loader", c.load, true}};
        if (c.name == std::string(kCacheFileNetStat))
        {
            readers.push_back({"reader alone", readNetStat, false});
            readers.push_back({"first pass",
                               [](CNetScanner& s)
                               {
                                   eNetStatFile file = eNetStatFileAbsent;
                                   return s.LoadNetStat(false, file);
                               },
                               true});
        }
        for (const auto& [what, bytes] : damaged)
            for (const Reader& r : readers)
            {
                SCOPED_TRACE(std::string(c.name) + ", " + what + ", " + r.how);
                TraceCapture trace;
                CacheFixture fx;
                ASSERT_EQ(fx.open(), eNetOk);
                writeFile(fx.file(c.name), bytes);
                EXPECT_EQ(r.load(fx.scanner), eNetErrOutputFileReading);
                EXPECT_EQ(readFile(fx.file(c.name)), bytes);
                if (r.traces)
                {
                    EXPECT_TRUE(trace.has("failed code=eNetErrOutputFileReading")) << trace.text();
                }
            }
    }
}

TEST(CacheFiles, RepeatedKeyKeepsLaterTimesAndLoadsAddToWhatIsHeld)
{
    CacheFixture fx;
    ASSERT_EQ(fx.open(), eNetOk);
    writeFile(fx.file(kCacheFileNetStat), fileBytes(
                                              [](CNetSerializer& s)
                                              {
                                                  s << 2u << key(5, L"10.0.0.1") << times(1, 2, L"SYN_SENT")
                                                    << key(5, L"10.0.0.1") << times(3, 4, L"ESTABLISHED");
                                              }));
    // Records already in memory stay; the file's entries are merged by key.
    fx.scanner.m_mapNetStat[key(9, L"10.0.0.9")] = times(7, 8, L"LISTEN");
    ASSERT_EQ(loadNetStat(fx.scanner), eNetOk);
    ASSERT_EQ(fx.scanner.m_mapNetStat.size(), 2u);
    const CNetStatTimestamps& t = fx.scanner.m_mapNetStat[key(5, L"10.0.0.1")];
    EXPECT_EQ(t.m_ullStartTime, 3u);
    EXPECT_EQ(t.m_strProtocolState.compareTo(L"ESTABLISHED"), 0);

    // Signatures are appended to the list already held, without a duplicate check.
    writeFile(fx.file(kCacheFileSignatures),
              fileBytes([](CNetSerializer& s) { s << 1u << signature(L"g1", L"/a", 0); }));
    fx.scanner.m_listSignatures.push_back(signature(L"g1", L"/a", 0));
    ASSERT_EQ(fx.scanner.LoadSignatures(), eNetOk);
    EXPECT_EQ(fx.scanner.m_listSignatures.size(), 2u);
}

TEST(CacheFiles, LoadersOnMissingAndUnreadableFiles)
{
    struct Case
    {
        const char* name;
        Loader load;
        eNetResult missing;
        const char* missingTrace;
        const char* openTrace;
    };
    const Case cases[] = {
        {kCacheFileSignatures, [](CNetScanner& s) { return s.LoadSignatures(); },
         eNetCacheFileSignaturesDontExist, "Signatures file doesn't exist",
         "Opening signatures file failed code=eNetSerializeUnableToOpenFile"},
        {kCacheFileNetConfig, [](CNetScanner& s) { return s.LoadNetConfig(); },
         eNetCacheFileNetConfigDontExist, "NetConfig file doesn't exist",
         "Opening NetConfig file failed code=eNetSerializeUnableToOpenFile"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CacheFixture fx;
        ASSERT_EQ(fx.open(), eNetOk);
        {
            TraceCapture trace;
            EXPECT_EQ(c.load(fx.scanner), c.missing);
            EXPECT_TRUE(trace.has(c.missingTrace));
            EXPECT_FALSE(trace.has("CacheOpenRead")) << "nothing is opened";
        }
        // A link in place of the file is never followed, even to a valid file.
        CacheFixture good;
        ASSERT_EQ(good.open(), eNetOk);
        ASSERT_EQ(good.scanner.CacheWriteFile(c.name, c.name == std::string(kCacheFileSignatures)
                                                          ? &CNetScanner::SerializeSignatures
                                                          : &CNetScanner::SerializeNetConfig),
                  eNetOk);
        ASSERT_EQ(symlink(good.file(c.name).c_str(), fx.file(c.name).c_str()), 0);
        {
            TraceCapture trace;
            EXPECT_EQ(c.load(fx.scanner), eNetSerializeUnableToOpenFile);
            EXPECT_TRUE(trace.has("unable to open file (errno=")) << trace.text();
            EXPECT_TRUE(trace.has(c.openTrace)) << trace.text();
        }
        // A FIFO is refused at once instead of holding the run.
        ASSERT_EQ(unlink(fx.file(c.name).c_str()), 0);
        ASSERT_EQ(mkfifo(fx.file(c.name).c_str(), 0600), 0);
        EXPECT_EQ(c.load(fx.scanner), eNetSerializeUnableToOpenFile);
    }
}

TEST(CacheFiles, WriterFailureLeavesPreviousFileAndNoTemporary)
{
    // A writer that puts out some bytes and then fails, as a full disk would.
    struct FailingScanner : CNetScanner
    {
        eNetResult HalfWrite(CNetSerializer& s)
        {
            s << String(L"partial");
            return eNetErrOutputFileWriting;
        }
    };
    CacheFixture fx;
    ASSERT_EQ(fx.open(), eNetOk);
    fillNetStat(fx.scanner);
    ASSERT_EQ(fx.scanner.CacheWriteFile(kCacheFileNetStat, &CNetScanner::SerializeNetStat), eNetOk);
    const std::string before = readFile(fx.file(kCacheFileNetStat));

    FailingScanner failing;
    failing.m_strCacheDir = fx.scanner.m_strCacheDir;
    failing.SetExploiter(String(L"x"));
    fx.scanner.CacheCloseDir();
    ASSERT_EQ(failing.CacheOpenDir(false), eNetOk);
    auto writer = static_cast<Writer>(&FailingScanner::HalfWrite);
    EXPECT_EQ(failing.CacheWriteFile(kCacheFileNetStat, writer), eNetErrOutputFileWriting);
    EXPECT_EQ(readFile(fx.file(kCacheFileNetStat)), before);
    EXPECT_EQ(entriesOf(fx.dir()), std::set<std::string>{kCacheFileNetStat});

    // Where there was no file, there is none after the failure.
    EXPECT_EQ(failing.CacheWriteFile(kCacheFileSignatures, writer), eNetErrOutputFileWriting);
    EXPECT_EQ(entriesOf(fx.dir()), std::set<std::string>{kCacheFileNetStat});
}

// The new file replaces a link, not its target, and is its user's alone
// whatever the mask.
TEST(CacheFiles, WriteReplacesLinkNotItsTargetWithPrivateMode)
{
    for (mode_t mask : {00, 022, 077, 0277})
    {
        SCOPED_TRACE(mask);
        CacheFixture fx;
        ASSERT_EQ(fx.open(), eNetOk);
        writeFile(fx.base / "canary", "canary");
        ASSERT_EQ(symlink((fx.base / "canary").c_str(), fx.file(kCacheFileNetStat).c_str()), 0);
        mode_t old = umask(mask);
        EXPECT_EQ(fx.scanner.CacheWriteFile(kCacheFileNetStat, &CNetScanner::SerializeNetStat), eNetOk);
        umask(old);
        EXPECT_EQ(readFile(fx.base / "canary"), "canary");
        struct stat st;
        ASSERT_EQ(lstat(fx.file(kCacheFileNetStat).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(readFile(fx.file(kCacheFileNetStat)).size(), 5u);
    }
}

TEST(CacheFiles, FullFileSystemFailsAndKeepsPreviousFile)
{
    TempDir mnt;
    if (mount("tmpfs", mnt.path().c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "mounting a tmpfs is not permitted here";
    struct Unmount
    {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{mnt.path()};

    CNetScanner scanner;
    scanner.m_strCacheDir = String((mnt.path() + "/").c_str());
    scanner.SetExploiter(String(L"x"));
    ASSERT_EQ(scanner.CacheOpenDir(true), eNetOk);
    fillNetStat(scanner);
    ASSERT_EQ(scanner.CacheWriteFile(kCacheFileNetStat, &CNetScanner::SerializeNetStat), eNetOk);
    const std::string dir = mnt / "x";
    const std::string before = readFile(dir + "/" + kCacheFileNetStat);

    // Far more records than 64 KiB hold; sizes on both sides of the stream
    // buffer, so the failure shows in a write and in the final flush.
    for (unsigned long long records : {400ull, 4000ull})
    {
        SCOPED_TRACE(records);
        for (unsigned long long pid = 1000; pid < 1000 + records; ++pid)
            scanner.m_mapNetStat[key(pid, L"192.168.100.200")] = times(pid, pid, L"ESTABLISHED");
        EXPECT_EQ(scanner.CacheWriteFile(kCacheFileNetStat, &CNetScanner::SerializeNetStat),
                  eNetErrOutputFileWriting);
        EXPECT_EQ(readFile(dir + "/" + kCacheFileNetStat), before);
        EXPECT_EQ(entriesOf(dir), std::set<std::string>{kCacheFileNetStat});
    }
    scanner.CacheCloseDir();
}

TEST(CacheFiles, TemporariesOfInterruptedRunsAreRemoved)
{
    // What a run killed in the middle of a write leaves, and look-alikes
    // that are not the temporaries of a cache file.
    const std::vector<std::string> stale = {".netstat.dat.0a1b2c", ".signatures.dat.ffffff",
                                            ".netconfig.dat.000000"};
    const std::set<std::string> kept = {".netstat.dat.0a1b2", ".netstat.dat.0A1B2C", "netstat.dat.0a1b2c",
                                        ".netstat.dat.0a1b2c7", ".other.dat.0a1b2c"};
    CacheFixture fx;
    ASSERT_EQ(fx.open(), eNetOk);
    for (const std::string& name : stale)
        writeFile(fx.file(name), "partial");
    for (const std::string& name : kept)
        writeFile(fx.file(name), "keep");

    // A write sweeps the temporaries of its own file only.
    fillNetStat(fx.scanner);
    ASSERT_EQ(fx.scanner.CacheWriteFile(kCacheFileNetStat, &CNetScanner::SerializeNetStat), eNetOk);
    std::set<std::string> expected = kept;
    expected.insert({kCacheFileNetStat, stale[1], stale[2]});
    EXPECT_EQ(entriesOf(fx.dir()), expected);

    // Clean removes the rest of the stored state with them.
    fx.scanner.CacheCloseDir();
    EXPECT_EQ(fx.scanner.ProcessClean(), eNetOk);
    EXPECT_EQ(entriesOf(fx.dir()), kept);
}

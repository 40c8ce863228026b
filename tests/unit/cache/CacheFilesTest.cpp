/*
 * Tests the cache files as a whole: exact bytes, loading back, merging with records in memory,
 * refused inputs, and writes that fail or were interrupted. Most tests open a fixture's directory,
 * write through CacheWriteFile with a serializer member, and then compare the file or the
 * directory listing. Listings are compared as complete sets, so a forgotten temporary fails a test
 * as surely as a missing file. Tests that need a second scanner give it the same base and
 * exploiter and close the first one's directory before opening it there.
 */
#include "NetScanner.h"

#include "unit/cache/CacheFileCases.h"
#include "unit/cache/CacheSupport.h"
#include "unit/model/ModelSupport.h"

#include <functional>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Checks the written bytes against the table first and then loads them, so that a matching mistake
// in writer and reader cannot hide itself.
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

            // A new scanner starts without the filled state, so whatever holds finds must have
            // come from the file.
            CNetScanner reader;
            reader.m_strCacheDir = fx.scanner.m_strCacheDir;
            reader.SetExploiter(String(L"x"));
            fx.scanner.CacheCloseDir();
            // false is enough here, because the directory was already made by the fixture.
            ASSERT_EQ(reader.CacheOpenDir(false), eNetOk);
            EXPECT_EQ(c.load(reader), eNetOk);
            EXPECT_TRUE(c.holds(reader));
        }
}

// Pins the sizes of the empty files, then checks that records of minimum size pass the loaders'
// check of the record count.
TEST(CacheFiles, SmallestFiles)
{
    CacheFixture fx;
    ASSERT_EQ(fx.open(), eNetOk);
    ASSERT_EQ(fx.scanner.CacheWriteFile(kCacheFileSignatures, &CNetScanner::SerializeSignatures), eNetOk);
    ASSERT_EQ(fx.scanner.CacheWriteFile(kCacheFileNetStat, &CNetScanner::SerializeNetStat), eNetOk);
    ASSERT_EQ(fx.scanner.CacheWriteFile(kCacheFileNetConfig, &CNetScanner::SerializeNetConfig), eNetOk);
    // One version byte and a four-byte count of zero.
    EXPECT_EQ(readFile(fx.file(kCacheFileSignatures)).size(), 5u);
    EXPECT_EQ(readFile(fx.file(kCacheFileNetStat)).size(), 5u);
    EXPECT_EQ(readFile(fx.file(kCacheFileNetConfig)).size(), 38u);

    // A record with every text empty is the smallest there is, and the room
    // a record count must leave is no more than it takes: files of such
    // records, nothing but the records, load.
    EXPECT_EQ(written([](CNetSerializer& s) { s << CNetStatKey() << CNetStatTimestamps(); }).size(),
              kNetStatEntryMinBytes);
    // Three equal, empty records: they must come back as three, since signatures are not merged.
    fx.scanner.m_listSignatures.assign(3, CNetSignature());
    fx.scanner.m_mapNetStat[CNetStatKey()] = CNetStatTimestamps();
    ASSERT_EQ(fx.scanner.CacheWriteFile(kCacheFileSignatures, &CNetScanner::SerializeSignatures), eNetOk);
    ASSERT_EQ(fx.scanner.CacheWriteFile(kCacheFileNetStat, &CNetScanner::SerializeNetStat), eNetOk);
    EXPECT_EQ(readFile(fx.file(kCacheFileNetStat)).size(), 5 + kNetStatEntryMinBytes);
    CNetScanner& s = fx.scanner;
    // The loaders add to what is held, so without clearing, the sizes below would count the old
    // records too.
    s.m_listSignatures.clear();
    s.m_mapNetStat.clear();
    EXPECT_EQ(s.LoadSignatures(), eNetOk);
    EXPECT_EQ(s.m_listSignatures.size(), 3u);
    EXPECT_EQ(loadNetStat(s), eNetOk);
    EXPECT_EQ(s.m_mapNetStat.size(), 1u);
    EXPECT_EQ(s.LoadNetConfig(), eNetOk);
}

TEST(CacheFiles, RepeatedKeyKeepsLaterTimesAndLoadsAddToWhatIsHeld)
{
    CacheFixture fx;
    ASSERT_EQ(fx.open(), eNetOk);
    // Written by hand because a map cannot hold the same key twice, so the scanner's own writer
    // could not produce this file.
    writeFile(fx.file(kCacheFileNetStat), fileBytes(
                                              [](CNetSerializer& s)
                                              {
                                                  s << 2u << key(5, L"10.0.0.1") << times(1, 2, L"SYN_SENT")
                                                    << key(5, L"10.0.0.1") << times(3, 4, L"ESTABLISHED");
                                              }));
    // Records already in memory stay; the file's entries are merged by key.
    fx.scanner.m_mapNetStat[key(9, L"10.0.0.9")] = times(7, 8, L"LISTEN");
    ASSERT_EQ(loadNetStat(fx.scanner), eNetOk);
    // The two records for pid 5 become one entry, next to pid 9 from memory.
    ASSERT_EQ(fx.scanner.m_mapNetStat.size(), 2u);
    const CNetStatTimestamps& t = fx.scanner.m_mapNetStat[key(5, L"10.0.0.1")];
    // The second record in the file wins: 3 replaces the start time 1.
    EXPECT_EQ(t.m_ullStartTime, 3u);
    EXPECT_EQ(t.m_strProtocolState.compareTo(L"ESTABLISHED"), 0);

    // Signatures are appended to the list already held, without a duplicate check.
    writeFile(fx.file(kCacheFileSignatures),
              fileBytes([](CNetSerializer& s) { s << 1u << signature(L"g1", L"/a", 0); }));
    fx.scanner.m_listSignatures.push_back(signature(L"g1", L"/a", 0));
    ASSERT_EQ(fx.scanner.LoadSignatures(), eNetOk);
    EXPECT_EQ(fx.scanner.m_listSignatures.size(), 2u);
}

// Keeps two failures apart: a missing file has its own code for each loader, while an entry that
// exists but cannot be opened as a regular file gives eNetSerializeUnableToOpenFile.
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
            // The inner block ends this capture before the next one starts, so that each sees the
            // trace of its own load.
            TraceCapture trace;
            EXPECT_EQ(c.load(fx.scanner), c.missing);
            EXPECT_TRUE(trace.has(c.missingTrace));
            EXPECT_FALSE(trace.has("CacheOpenRead")) << "nothing is opened";
        }
        // A link in place of the file is never followed, even to a valid file.
        CacheFixture good;
        ASSERT_EQ(good.open(), eNetOk);
        // The conversion to std::string makes this a comparison of text; comparing the two
        // pointers would not be reliable.
        ASSERT_EQ(good.scanner.CacheWriteFile(c.name, c.name == std::string(kCacheFileSignatures)
                                                          ? &CNetScanner::SerializeSignatures
                                                          : &CNetScanner::SerializeNetConfig),
                  eNetOk);
        // The link points at a file that would load without error, so the refusal can only come
        // from the link itself.
        ASSERT_EQ(symlink(good.file(c.name).c_str(), fx.file(c.name).c_str()), 0);
        {
            TraceCapture trace;
            EXPECT_EQ(c.load(fx.scanner), eNetSerializeUnableToOpenFile);
            EXPECT_TRUE(trace.has("unable to open file (errno=")) << trace.text();
            EXPECT_TRUE(trace.has(c.openTrace)) << trace.text();
        }
        // A FIFO is refused at once instead of holding the run.
        ASSERT_EQ(unlink(fx.file(c.name).c_str()), 0);
        // Opening a FIFO for reading normally blocks until a writer appears; there is none here,
        // so a plain open would hang the test.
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
            // Some output goes out before the error, so there is a partial file to clean up.
            s << String(L"partial");
            return eNetErrOutputFileWriting;
        }
    };
    CacheFixture fx;
    ASSERT_EQ(fx.open(), eNetOk);
    fillNetStat(fx.scanner);
    ASSERT_EQ(fx.scanner.CacheWriteFile(kCacheFileNetStat, &CNetScanner::SerializeNetStat), eNetOk);
    // The content that has to survive the failed write below.
    const std::string before = readFile(fx.file(kCacheFileNetStat));

    FailingScanner failing;
    failing.m_strCacheDir = fx.scanner.m_strCacheDir;
    failing.SetExploiter(String(L"x"));
    fx.scanner.CacheCloseDir();
    ASSERT_EQ(failing.CacheOpenDir(false), eNetOk);
    // Converts a member of the derived class to the base class type that CacheWriteFile takes.
    // Such a pointer may be used only on an object that really is a FailingScanner, which failing
    // is.
    auto writer = static_cast<Writer>(&FailingScanner::HalfWrite);
    EXPECT_EQ(failing.CacheWriteFile(kCacheFileNetStat, writer), eNetErrOutputFileWriting);
    EXPECT_EQ(readFile(fx.file(kCacheFileNetStat)), before);
    // An exact match: a temporary left by the failed write would be an extra entry.
    EXPECT_EQ(entriesOf(fx.dir()), std::set<std::string>{kCacheFileNetStat});

    // Where there was no file, there is none after the failure.
    EXPECT_EQ(failing.CacheWriteFile(kCacheFileSignatures, writer), eNetErrOutputFileWriting);
    EXPECT_EQ(entriesOf(fx.dir()), std::set<std::string>{kCacheFileNetStat});
}

// The new file replaces a link, not its target, and is its user's alone
// whatever the mask.
TEST(CacheFiles, WriteReplacesLinkNotItsTargetWithPrivateMode)
{
    // 0277 is the telling mask: a file created with 0600 under it would end up as 0400.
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
        // lstat looks at the entry itself; stat would follow a link that was still there and
        // report the canary as a regular file.
        ASSERT_EQ(lstat(fx.file(kCacheFileNetStat).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        // The scanner holds no records, so the new file is the 5-byte empty form and clearly not
        // the canary's text.
        EXPECT_EQ(readFile(fx.file(kCacheFileNetStat)).size(), 5u);
    }
}

TEST(CacheFiles, FullFileSystemFailsAndKeepsPreviousFile)
{
    TempDir mnt;
    // Mounting needs privileges that a normal test run may not have, so the test is skipped then.
    if (mount("tmpfs", mnt.path().c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "mounting a tmpfs is not permitted here";
    // Declared after mnt and so destroyed before it: the mount is gone by the time TempDir removes
    // the directory. MNT_DETACH works even while something still has the file system open.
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
    // A small file that fits gives the later failures something to preserve.
    ASSERT_EQ(scanner.CacheWriteFile(kCacheFileNetStat, &CNetScanner::SerializeNetStat), eNetOk);
    const std::string dir = mnt / "x";
    const std::string before = readFile(dir + "/" + kCacheFileNetStat);

    // Far more records than 64 KiB hold; sizes on both sides of the stream
    // buffer, so the failure shows in a write and in the final flush.
    for (unsigned long long records : {400ull, 4000ull})
    {
        SCOPED_TRACE(records);
        // The map grows from one round to the next: with the two records from fillNetStat it holds
        // 402 and then 4002, as the second round overwrites the first 400.
        for (unsigned long long pid = 1000; pid < 1000 + records; ++pid)
            scanner.m_mapNetStat[key(pid, L"192.168.100.200")] = times(pid, pid, L"ESTABLISHED");
        EXPECT_EQ(scanner.CacheWriteFile(kCacheFileNetStat, &CNetScanner::SerializeNetStat),
                  eNetErrOutputFileWriting);
        // Reading the old bytes back shows that the failed write did not touch the file in place.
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
    // In turn: five characters after the last dot, upper-case digits, no leading dot, seven
    // characters, and a name that is no cache file. The stale names have the dot, the cache file's
    // name and six lower-case hex digits.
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
    // Writing netstat.dat sweeps stale[0]; the temporaries of the other two files stay.
    expected.insert({kCacheFileNetStat, stale[1], stale[2]});
    EXPECT_EQ(entriesOf(fx.dir()), expected);

    // Clean removes the rest of the stored state with them.
    fx.scanner.CacheCloseDir();
    // Runs with the directory closed, and must remove netstat.dat and both remaining temporaries
    // but none of the look-alikes.
    EXPECT_EQ(fx.scanner.ProcessClean(), eNetOk);
    EXPECT_EQ(entriesOf(fx.dir()), kept);
}

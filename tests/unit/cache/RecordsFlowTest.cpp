// The records flow record by record between netstat.dat and a run; the
// record map is the reference: whatever the file and the scan, the stored
// file and the report text are byte for byte what the map gives.
#include "NetReport.h"
#include "NetScanner.h"
#include "NetStatRecords.h"

#include "unit/cache/CacheSupport.h"
#include "unit/model/ModelSupport.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

using Record = std::pair<CNetStatKey, CNetStatTimestamps>;
using Records = std::vector<Record>;

const wchar_t* const kStates[] = {L"ESTABLISHED", L"SYN_SENT", L"TIME_WAIT", L"LISTEN", L"CLOSE_WAIT"};

CNetSignature signature(const wchar_t* guid, const wchar_t* name, unsigned long long size)
{
    CNetSignature s;
    s.m_strGuid = guid;
    s.m_strName = name;
    s.m_ullSize = size;
    return s;
}

// Two guids for /bin/a, so that one info gives two records; one for /bin/b.
void sign(CNetScanner& scanner)
{
    scanner.m_listSignatures = {signature(L"g2", L"/bin/a", 0), signature(L"g1", L"/bin/a", 0),
                                signature(L"g3", L"/bin/b", 100)};
}

CNetStatInfo info(unsigned long long pid, unsigned int port, const wchar_t* state,
                  const wchar_t* path = L"/bin/a")
{
    CNetStatInfo i;
    i.m_strPath = path;
    i.m_strUser = L"root";
    i.m_strSrcAddress = L"127.0.0.1";
    i.m_strDstAddress = L"10.0.0.2";
    i.m_strProtocolType = L"TCP";
    i.m_strProtocolState = state;
    i.m_ullSize = 100;
    i.m_ullPid = pid;
    i.m_nSrcPort = port;
    i.m_nDstPort = 443;
    i.m_nProtocolVersion = 4;
    return i;
}

// The records an earlier snapshot at time 1000 made of infos, in key order.
Records recordsOf(const std::vector<CNetStatInfo>& infos)
{
    CNetScanner scanner;
    sign(scanner);
    CNetStatKey scratch;
    for (const CNetStatInfo& i : infos)
        scanner.MergeNetStatInfo(i, 1000, scratch, nullptr);
    return Records(scanner.m_mapNetStat.begin(), scanner.m_mapNetStat.end());
}

std::string fileOf(const Records& records, unsigned char version = kNetStatFileVersion)
{
    return written(
        [&](CNetSerializer& s)
        {
            s << version << static_cast<unsigned int>(records.size());
            for (const Record& r : records)
                s << r.first << r.second;
        });
}

std::vector<CNetStatInfo> generated(std::mt19937& random, std::size_t count)
{
    std::vector<CNetStatInfo> infos;
    // Users of several names, so that keys of one process differ in them.
    static const wchar_t* const kUsers[] = {L"root", L"daemon", L"a", L"rootb"};
    for (std::size_t n = 0; n < count; ++n)
    {
        infos.push_back(info(random() % 40, 1000 + random() % 4, kStates[random() % 5],
                             random() % 3 == 0 ? L"/bin/b" : L"/bin/a"));
        infos.back().m_strUser = kUsers[random() % 4];
    }
    return infos;
}

// Reserved texts of odd lengths up to long: records from a few bytes to
// several kilobytes, so that records straddle the file's read buffer.
std::vector<CNetStatInfo> withLongTexts(std::mt19937& random, std::vector<CNetStatInfo> infos)
{
    for (CNetStatInfo& i : infos)
        i.m_strReserved = String(std::wstring(random() % 3000, static_cast<wchar_t>(L'a' + random() % 3)));
    return infos;
}

// A text holding a zero character, which ends the text when it is read.
String withZero(const wchar_t* before, const wchar_t* after)
{
    std::wstring text(before);
    text += L'\0';
    text += after;
    return String(std::move(text));
}

struct FlowCase
{
    const char* what;
    bool hasFile;
    std::string file; // netstat.dat
    std::vector<CNetStatInfo> scan;
    eNetStatFile expected; // how the load finds the file
};

std::vector<FlowCase> flowCases()
{
    const Records stored = recordsOf({info(10, 1, L"LISTEN"), info(20, 1, L"SYN_SENT"),
                                      info(30, 1, L"ESTABLISHED"), info(20, 2, L"TIME_WAIT", L"/bin/b")});
    Records reversed(stored.rbegin(), stored.rend());
    Records twice = stored;
    twice.insert(twice.begin() + 2, stored[2]);
    twice[3].second.m_ullStartTime = 1;
    twice[3].second.m_strProtocolState = L"CLOSED";

    std::mt19937 random(7);
    const std::vector<CNetStatInfo> earlier = generated(random, 300);
    const std::vector<CNetStatInfo> later = generated(random, 60);

    const std::vector<CNetStatInfo> around = {info(5, 1, L"LISTEN"), info(15, 1, L"LISTEN"),
                                              info(25, 9, L"LISTEN"), info(35, 1, L"LISTEN")};
    const std::vector<CNetStatInfo> again = {info(10, 1, L"TIME_WAIT"), info(20, 1, L"ESTABLISHED"),
                                             info(30, 1, L"SYN_SENT"), info(20, 2, L"LISTEN", L"/bin/b")};
    // One key through several infos, its states in every order.
    const std::vector<CNetStatInfo> equal = {info(20, 1, L"CLOSE_WAIT"),  info(20, 1, L"TIME_WAIT"),
                                             info(20, 1, L"ESTABLISHED"), info(7, 3, L"LISTEN"),
                                             info(7, 3, L"SYN_SENT"),     info(7, 3, L"CLOSE_WAIT")};
    std::vector<CNetStatInfo> mixed = around;
    mixed.insert(mixed.end(), again.begin(), again.end());
    mixed.push_back(info(99, 1, L"LISTEN", L"/bin/unsigned"));

    // Stored texts with a zero character, each read as the text before it:
    // in a key text of records not seen, in a state, in a key seen again.
    Records zeros = stored;
    zeros[0].first.m_strGuid = withZero(zeros[0].first.m_strGuid.wc_str(), L"tail");
    zeros[1].second.m_strProtocolState = withZero(L"LIS", L"TEN");
    zeros[2].first.m_strUser = withZero(L"root", L"junk");
    zeros[4].first.m_strReserved = withZero(L"", L"x");
    // Two keys in order as stored, one key once read.
    Records zeroTwice = stored;
    zeroTwice.insert(zeroTwice.begin() + 2, stored[1]);
    zeroTwice[1].first.m_strReserved = withZero(L"x", L"a");
    zeroTwice[2].first.m_strReserved = withZero(L"x", L"b");

    const Records longTexts = recordsOf(withLongTexts(random, generated(random, 300)));
    Records longReversed(longTexts.rbegin(), longTexts.rend());
    std::vector<CNetStatInfo> longLater = withLongTexts(random, generated(random, 60));
    // And stored records seen again, all through the file.
    for (std::size_t n = 0; n < longTexts.size(); n += 37)
    {
        const CNetStatKey& k = longTexts[n].first;
        longLater.push_back(info(k.m_ullPid, k.m_nSrcPort, L"CLOSED", k.m_strPath.wc_str()));
        longLater.back().m_strReserved = k.m_strReserved;
    }
    Records huge = stored;
    huge[1].first.m_strReserved = String(std::wstring(100000, L'h'));
    huge[2].first.m_strReserved = String(std::wstring(70001, L'i'));

    return {
        {"no file, new keys", false, "", around, eNetStatFileAbsent},
        {"empty file, new keys", true, fileOf({}), around, eNetStatFileStream},
        {"new keys before, between and after", true, fileOf(stored), around, eNetStatFileStream},
        {"all seen", true, fileOf(stored), again, eNetStatFileStream},
        {"none seen", true, fileOf(stored), {}, eNetStatFileStream},
        {"equal keys", true, fileOf(stored), equal, eNetStatFileStream},
        {"seen, new and unsigned", true, fileOf(stored), mixed, eNetStatFileStream},
        {"generated", true, fileOf(recordsOf(earlier)), later, eNetStatFileStream},
        {"keys out of order", true, fileOf(reversed), mixed, eNetStatFileLoaded},
        {"a key twice", true, fileOf(twice), mixed, eNetStatFileLoaded},
        {"zero characters",
         true,
         fileOf(zeros),
         {info(20, 1, L"TIME_WAIT"), info(5, 1, L"LISTEN")},
         eNetStatFileStream},
        {"a key twice up to a zero character", true, fileOf(zeroTwice), mixed, eNetStatFileLoaded},
        {"long texts of odd lengths", true, fileOf(longTexts), longLater, eNetStatFileStream},
        {"long texts out of order", true, fileOf(longReversed), longLater, eNetStatFileLoaded},
        {"texts longer than the read buffer", true, fileOf(huge), mixed, eNetStatFileStream},
    };
}

// What netstat.dat held before the last store, kept for the next one.
const std::string kSpare = std::string(".") + kCacheFileNetStat + ".spare";

// A scanner of a fresh cache with the signatures and netstat.dat of c,
// reading and writing netstat.dat of version.
struct Cache
{
    explicit Cache(const FlowCase& c, unsigned char version = kNetStatFileVersion)
    {
        fx.scanner.m_oNetStatFile = CNetStatFile(version);
        EXPECT_EQ(fx.open(), eNetOk);
        sign(fx.scanner);
        EXPECT_EQ(fx.scanner.CacheWriteFile(kCacheFileSignatures, &CNetScanner::SerializeSignatures), eNetOk);
        if (c.hasFile)
            writeFile(fx.file(kCacheFileNetStat), c.file);
    }
    // The file into the record map by the record reader alone.
    void readWhole(bool hasFile)
    {
        if (!hasFile)
            return;
        CNetSerializer in;
        ASSERT_EQ(fx.scanner.CacheOpenRead(kCacheFileNetStat, in), eNetOk);
        EXPECT_EQ(fx.scanner.DeSerializeNetStat(in), eNetOk);
    }
    CacheFixture fx;
};

// What the record map makes of the file: read whole, merged info by info.
std::string mapSnapshot(const FlowCase& c)
{
    Cache cache(c);
    CNetScanner& s = cache.fx.scanner;
    cache.readWhole(c.hasFile);
    CNetStatKey scratch;
    for (const CNetStatInfo& i : c.scan)
        s.MergeNetStatInfo(i, 2000, scratch, nullptr);
    EXPECT_EQ(s.CacheWriteFile(kCacheFileNetStat, &CNetScanner::SerializeNetStat), eNetOk);
    return readFile(cache.fx.file(kCacheFileNetStat));
}

std::string mapReport(const FlowCase& c)
{
    Cache cache(c);
    CNetScanner& s = cache.fx.scanner;
    cache.readWhole(c.hasFile);
    const std::string out = cache.fx.base / "map.xml";
    {
        CNetReport report;
        EXPECT_EQ(report.OpenReport(String(out.c_str()), false), eNetOk);
        for (const auto& [k, t] : s.m_mapNetStat)
            report.AddRecord(k.m_strGuid, k.m_strUser, k.m_strPath, k.m_strSrcAddress, k.m_nSrcPort,
                             k.m_strDstAddress, k.m_nDstPort, k.m_strProtocolType, k.m_nProtocolVersion,
                             t.m_strProtocolState, t.m_ullStartTime, t.m_ullEndTime, k.m_ullPid);
        EXPECT_EQ(report.FinishReport(), eNetOk);
    }
    return readFile(out);
}

} // namespace

TEST(RecordsFlow, SnapshotStoresWhatTheMapStores)
{
    for (const FlowCase& c : flowCases())
    {
        SCOPED_TRACE(c.what);
        const std::string expected = mapSnapshot(c);
        Cache cache(c);
        CNetScanner& s = cache.fx.scanner;
        // As a snapshot untraced: the keys of the scan merged into the file
        // as it is read; a file out of order is found out on the way.
        const eNetStatFile file = c.hasFile ? eNetStatFileStream : eNetStatFileAbsent;
        CNetStatSeen seen;
        for (const CNetStatInfo& i : c.scan)
            s.NoteNetStatInfo(i, seen);
        ASSERT_EQ(s.StoreNetStat(file, &seen, 2000), eNetOk);
        EXPECT_EQ(readFile(cache.fx.file(kCacheFileNetStat)), expected);
        // Only a file out of order goes through the map.
        EXPECT_EQ(s.m_mapNetStat.empty(), c.expected != eNetStatFileLoaded);
        // The file before stays beside, as the spare the next store writes
        // over.
        std::set<std::string> names{kCacheFileSignatures, kCacheFileNetStat};
        if (c.hasFile)
            names.insert(kSpare);
        EXPECT_EQ(entriesOf(cache.fx.dir()), names);
        if (c.hasFile)
        {
            EXPECT_EQ(readFile(cache.fx.file(kSpare)), c.file);
        }
    }
}

// The spare a store writes over: one longer than the new content ends where
// the content ends; one that is not a plain file of the scanner's own, open
// to it alone and linked once, is replaced, never written through, and the
// file it leads to stays as it was.
TEST(RecordsFlow, StoreOverTheSpare)
{
    const FlowCase c = flowCases()[3]; // all seen
    const std::string expected = mapSnapshot(c);
    struct Row
    {
        const char* what;
        std::function<void(const CacheFixture&, const std::string& outside)> make;
    };
    const Row rows[] = {
        {"longer than the new content",
         [](const CacheFixture& fx, const std::string&)
         {
             writeFile(fx.file(kSpare), std::string(3 * 1024 * 1024, 'x'));
             ASSERT_EQ(chmod(fx.file(kSpare).c_str(), 0600), 0);
         }},
        {"a link", [](const CacheFixture& fx, const std::string& outside)
         { ASSERT_EQ(symlink(outside.c_str(), fx.file(kSpare).c_str()), 0); }},
        {"a second name of another file", [](const CacheFixture& fx, const std::string& outside)
         { ASSERT_EQ(link(outside.c_str(), fx.file(kSpare).c_str()), 0); }},
        {"open to others",
         [](const CacheFixture& fx, const std::string&)
         {
             writeFile(fx.file(kSpare), "old");
             ASSERT_EQ(chmod(fx.file(kSpare).c_str(), 0644), 0);
         }},
        {"a FIFO", [](const CacheFixture& fx, const std::string&)
         { ASSERT_EQ(mkfifo(fx.file(kSpare).c_str(), 0600), 0); }},
        {"a directory", [](const CacheFixture& fx, const std::string&)
         { ASSERT_EQ(mkdir(fx.file(kSpare).c_str(), 0700), 0); }},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        Cache cache(c);
        CNetScanner& s = cache.fx.scanner;
        const std::string outside = cache.fx.base / "outside";
        writeFile(outside, "outside");
        ASSERT_EQ(chmod(outside.c_str(), 0600), 0);
        row.make(cache.fx, outside);
        CNetStatSeen seen;
        for (const CNetStatInfo& i : c.scan)
            s.NoteNetStatInfo(i, seen);
        ASSERT_EQ(s.StoreNetStat(eNetStatFileStream, &seen, 2000), eNetOk);
        EXPECT_EQ(readFile(cache.fx.file(kCacheFileNetStat)), expected);
        EXPECT_EQ(readFile(outside), "outside");
        struct stat st;
        ASSERT_EQ(stat(outside.c_str(), &st), 0);
        EXPECT_EQ(st.st_nlink, 1u);
    }
}

TEST(RecordsFlow, ReportWritesWhatTheMapWrites)
{
    for (const FlowCase& c : flowCases())
    {
        SCOPED_TRACE(c.what);
        const std::string expected = mapReport(c);
        Cache cache(c);
        CNetScanner& s = cache.fx.scanner;
        const std::string out = cache.fx.base / "report.xml";
        eNetStatFile file = eNetStatFileAbsent;
        ASSERT_EQ(s.LoadNetStat(false, file), eNetOk);
        EXPECT_EQ(file, c.expected);
        EXPECT_EQ(s.m_mapNetStat.empty(), file != eNetStatFileLoaded);
        s.m_mapNetStat.clear();

        s.m_strFilePath = String(out.c_str());
        s.CacheCloseDir();
        ASSERT_EQ(s.ProcessReport(), eNetOk);
        EXPECT_EQ(readFile(out), expected);
        EXPECT_FALSE(entryExists(cache.fx.file(kCacheFileNetStat)));
    }
}

// Cut anywhere in its last records, or holding more than its count says,
// the file fails both modes as a damaged file does: a report file is not
// written (a failed report leaves the output as it was), and the file stays
// as it was. The merge finds it out on its own, without the first pass.
TEST(RecordsFlow, FileCutInItsLastRecordsOrLongerThanItsCountFailsAndStays)
{
    const Records records = recordsOf({info(1, 1, L"LISTEN"), info(2, 1, L"LISTEN"), info(3, 1, L"LISTEN")});
    const std::string whole = fileOf(records);
    const std::string lastTwo = fileOf({records.end() - 2, records.end()});
    std::vector<std::pair<std::string, std::string>> files;
    for (std::size_t cut = whole.size() - (lastTwo.size() - 5); cut < whole.size(); ++cut)
        files.push_back({"cut at " + std::to_string(cut), whole.substr(0, cut)});
    // The count lowered, so that the last record, or the last two, follow the
    // counted ones; a stray byte after them.
    for (unsigned int count : {2u, 1u})
    {
        std::string lowered = whole;
        std::memcpy(&lowered[1], &count, sizeof count);
        files.push_back({"count " + std::to_string(count), lowered});
    }
    files.push_back({"a stray byte", whole + 'x'});
    for (const auto& [what, bytes] : files)
    {
        SCOPED_TRACE(what);
        const FlowCase c{"damaged", true, bytes, {info(1, 1, L"TIME_WAIT")}, eNetStatFileAbsent};
        Cache cache(c);
        CNetScanner& s = cache.fx.scanner;
        CNetStatSeen seen;
        s.NoteNetStatInfo(c.scan.front(), seen);
        EXPECT_EQ(s.StoreNetStat(eNetStatFileStream, &seen, 2000), eNetErrOutputFileReading);
        eNetStatFile file = eNetStatFileStream;
        EXPECT_EQ(s.LoadNetStat(false, file), eNetErrOutputFileReading);
        EXPECT_EQ(readFile(cache.fx.file(kCacheFileNetStat)), c.file);

        const std::string out = cache.fx.base / "report.xml";
        s.m_strFilePath = String(out.c_str());
        s.CacheCloseDir();
        EXPECT_EQ(s.ProcessReport(), eNetErrOutputFileReading);
        EXPECT_NE(access(out.c_str(), F_OK), 0);
        EXPECT_EQ(readFile(cache.fx.file(kCacheFileNetStat)), c.file);
        EXPECT_EQ(entriesOf(cache.fx.dir()),
                  (std::set<std::string>{kCacheFileSignatures, kCacheFileNetStat}));
    }
}

// The version of netstat.dat is one value that every reader and writer
// asks: with another one, the merge, the map's load and store, the check
// and the report all read and write that version and refuse the one before,
// and the files are otherwise the same bytes.
TEST(RecordsFlow, EveryReaderAndWriterFollowsTheFileVersion)
{
    const unsigned char other = kNetStatFileVersion + 6;
    const Records stored =
        recordsOf({info(10, 1, L"LISTEN"), info(20, 1, L"SYN_SENT"), info(30, 1, L"LISTEN")});
    const Records reversed(stored.rbegin(), stored.rend());
    const std::vector<CNetStatInfo> scan = {info(5, 1, L"LISTEN"), info(20, 1, L"ESTABLISHED")};
    for (const FlowCase& c :
         {FlowCase{"in order", true, fileOf(stored, other), scan, eNetStatFileStream},
          FlowCase{"out of order", true, fileOf(reversed, other), scan, eNetStatFileLoaded}})
    {
        SCOPED_TRACE(c.what);
        // What the program's own version gives, with the other version byte.
        FlowCase current = c;
        current.file[0] = static_cast<char>(kNetStatFileVersion);
        std::string expected = mapSnapshot(current);
        ASSERT_EQ(expected[0], static_cast<char>(kNetStatFileVersion));
        expected[0] = static_cast<char>(other);

        // Untraced: the check, then the merge (or the map, out of order).
        {
            Cache cache(c, other);
            CNetScanner& s = cache.fx.scanner;
            eNetStatFile file = eNetStatFileAbsent;
            ASSERT_EQ(s.LoadNetStat(false, file), eNetOk);
            EXPECT_EQ(file, c.expected);
            s.m_mapNetStat.clear();
            CNetStatSeen seen;
            for (const CNetStatInfo& i : c.scan)
                s.NoteNetStatInfo(i, seen);
            ASSERT_EQ(s.StoreNetStat(eNetStatFileStream, &seen, 2000), eNetOk);
            EXPECT_EQ(readFile(cache.fx.file(kCacheFileNetStat)), expected);
        }
        // Traced in full: the map loaded and stored.
        {
            Cache cache(c, other);
            CNetScanner& s = cache.fx.scanner;
            eNetStatFile file = eNetStatFileAbsent;
            ASSERT_EQ(s.LoadNetStat(true, file), eNetOk);
            CNetStatKey scratch;
            for (const CNetStatInfo& i : c.scan)
                s.MergeNetStatInfo(i, 2000, scratch, nullptr);
            ASSERT_EQ(s.StoreNetStat(file, nullptr, 2000), eNetOk);
            EXPECT_EQ(readFile(cache.fx.file(kCacheFileNetStat)), expected);
        }
        // The report of the file, as the program's own version reports it.
        {
            const std::string report = mapReport(current);
            Cache cache(c, other);
            CNetScanner& s = cache.fx.scanner;
            const std::string out = cache.fx.base / "report.xml";
            s.m_strFilePath = String(out.c_str());
            s.CacheCloseDir();
            ASSERT_EQ(s.ProcessReport(), eNetOk);
            EXPECT_EQ(readFile(out), report);
        }
        // The other version's file to this program's readers, and this
        // program's file to the other version's: unknown, and left as it was.
        for (const auto& [fileVersion, readerVersion] :
             {std::make_pair(other, kNetStatFileVersion), std::make_pair(kNetStatFileVersion, other)})
        {
            FlowCase unknown = c;
            unknown.file[0] = static_cast<char>(fileVersion);
            Cache cache(unknown, readerVersion);
            CNetScanner& s = cache.fx.scanner;
            for (bool intoMap : {false, true})
            {
                eNetStatFile file = eNetStatFileAbsent;
                EXPECT_EQ(s.LoadNetStat(intoMap, file), eNetSerializeUnknownVersion);
            }
            CNetStatSeen seen;
            s.NoteNetStatInfo(c.scan.front(), seen);
            EXPECT_EQ(s.StoreNetStat(eNetStatFileStream, &seen, 2000), eNetSerializeUnknownVersion);
            EXPECT_EQ(readFile(cache.fx.file(kCacheFileNetStat)), unknown.file);
        }
    }
}

// Untouched records go out while the rest is read and checked, not once the
// whole file is: a long file whose last record is cut short has left nearly
// all of its bytes in the new file by the time the damage shows.
TEST(RecordsFlow, MergeWritesUntouchedRecordsAsItReadsThem)
{
    std::mt19937 random(11);
    const std::string whole = fileOf(recordsOf(withLongTexts(random, generated(random, 600))));
    ASSERT_GT(whole.size(), 4u * 1024 * 1024);
    TempDir dir;
    writeFile(dir / "in", whole.substr(0, whole.size() - 1));
    CNetSerializer in;
    CNetSerializer out;
    ASSERT_EQ(in.Open((dir / "in").c_str(), "rb"), eNetOk);
    ASSERT_EQ(out.Open((dir / "out").c_str(), "wb"), eNetOk);
    bool ordered = false;
    EXPECT_EQ(CNetStatFile().Merge(&in, CNetStatSeen(), 2000, out, ordered), eNetErrOutputFileReading);
    EXPECT_TRUE(ordered);
    struct stat st;
    ASSERT_EQ(stat((dir / "out").c_str(), &st), 0);
    // All but what the read buffer and the write buffer may still hold.
    EXPECT_GT(static_cast<unsigned long long>(st.st_size), whole.size() - 1024 * 1024);
}

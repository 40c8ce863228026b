// Connections that closed between two snapshots come into the records with
// their own times: alone, beside a record an earlier snapshot made, and
// beside the scan's own sighting of the same key.
#include "NetScanner.h"
#include "NetStatRecords.h"

#include "unit/cache/CacheSupport.h"

#include <gtest/gtest.h>
#include <optional>
#include <vector>

namespace
{

// Only the port varies, so calls with the same port give the same key. The path equals the name of
// the signature the test installs.
CNetStatInfo info(unsigned int port)
{
    CNetStatInfo i;
    i.m_strPath = L"/bin/a";
    i.m_strUser = L"root";
    i.m_strSrcAddress = L"127.0.0.1";
    i.m_strDstAddress = L"10.0.0.2";
    i.m_strProtocolType = L"TCP";
    i.m_strProtocolState = L"ESTABLISHED";
    i.m_ullSize = 100;
    i.m_ullPid = 42;
    i.m_nSrcPort = port;
    i.m_nDstPort = 443;
    i.m_nProtocolVersion = 4;
    return i;
}

struct Note
{
    std::optional<CNetStatSpan> closed; // none: seen open by the scan
};

struct Case
{
    const char* what;
    std::optional<CNetStatSpan> stored; // a record an earlier snapshot made
    std::vector<Note> notes;
    unsigned long long start;
    unsigned long long end;
};

} // namespace

TEST(ClosedRecords, KeepTheirOwnTimesAndMeetTheRecordsOfTheirKey)
{
    // Later than every span in the table, so an end of 2000 can only come from an open sighting.
    const unsigned long long now = 2000;
    // The expected span runs from the earliest start to the latest end: for "closed twice",
    // 1500-1600 and 1400-1550 give 1400-1600; for "open only", the stored start 1200 stays and the
    // end moves from 1800 to 2000.
    const Case cases[] = {
        {"closed alone", std::nullopt, {{CNetStatSpan{1500, 1600}}}, 1500, 1600},
        {"seen open before, closed since",
         CNetStatSpan{1200, 1800},
         {{CNetStatSpan{1100, 1900}}},
         1100,
         1900},
        {"closed before the record last saw it",
         CNetStatSpan{1200, 1800},
         {{CNetStatSpan{1300, 1400}}},
         1200,
         1800},
        {"closed and open at once", std::nullopt, {{CNetStatSpan{1500, 1600}}, {std::nullopt}}, 1500, now},
        {"closed twice", std::nullopt, {{CNetStatSpan{1500, 1600}}, {CNetStatSpan{1400, 1550}}}, 1400, 1600},
        {"open only", CNetStatSpan{1200, 1800}, {{std::nullopt}}, 1200, now},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        CacheFixture fx;
        ASSERT_EQ(fx.open(), eNetOk);
        CNetSignature signature;
        signature.m_strGuid = L"g";
        signature.m_strName = L"/bin/a";
        // A single signature for the path, so that one info gives one record.
        fx.scanner.m_listSignatures = {signature};
        eNetStatFile file = eNetStatFileAbsent;
        if (c.stored)
        {
            CNetStatKey scratch;
            // Two merges of one key build the stored span: the first makes the record at its
            // start, say 1200, and the second moves its end to 1800.
            fx.scanner.MergeNetStatInfo(info(7), c.stored->m_ullStart, scratch, nullptr);
            fx.scanner.MergeNetStatInfo(info(7), c.stored->m_ullEnd, scratch, nullptr);
            ASSERT_EQ(fx.scanner.CacheWriteFile(kCacheFileNetStat, &CNetScanner::SerializeNetStat), eNetOk);
            // With the map emptied, the earlier record can reach the store only through the file.
            fx.scanner.m_mapNetStat.clear();
            file = eNetStatFileStream;
        }
        CNetStatSeen seen;
        // Every note has the stored record's port, 7, so all of them meet under one key.
        for (const Note& n : c.notes)
            fx.scanner.NoteNetStatInfo(info(7), seen, n.closed ? &*n.closed : nullptr);
        ASSERT_EQ(fx.scanner.StoreNetStat(file, &seen, now), eNetOk);

        // A separate scanner reads the file back, so the checks see what was stored, not what
        // fx.scanner still holds.
        CNetScanner reader;
        CNetSerializer in;
        ASSERT_EQ(in.Open(fx.file(kCacheFileNetStat).c_str(), "rb"), eNetOk);
        ASSERT_EQ(reader.DeSerializeNetStat(in), eNetOk);
        ASSERT_EQ(reader.m_mapNetStat.size(), 1u);
        EXPECT_EQ(reader.m_mapNetStat.begin()->second.m_ullStartTime, c.start);
        EXPECT_EQ(reader.m_mapNetStat.begin()->second.m_ullEndTime, c.end);
    }
}

// Cache files unlike what this program writes: cut short, of another
// version, with a count that the records do not match. Each fails to load
// as a damaged file, and stays as it was.
#include "NetScanner.h"
#include "NetStatRecords.h"

#include "unit/cache/CacheFileCases.h"
#include "unit/cache/CacheSupport.h"
#include "unit/model/ModelSupport.h"

#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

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

/*
 * Pins the binary layout of the stored records and the sort order of keys and signatures. Each
 * record case pairs a writer and a reader with bytes spelled out by hand, so a change made to both
 * operators alike still shows up. The bytes go through a real file, and are then damaged or cut to
 * check how reading fails. The order tests raise one field at a time against a base value. Records
 * nest, and each nested one brings its own version byte, which explains the repeated 1s in the
 * expected bytes.
 */
#include "NetConfig.h"
#include "NetSignature.h"
#include "NetStatFile.h"

#include "unit/model/ModelSupport.h"

#include <arpa/inet.h>
#include <functional>
#include <gtest/gtest.h>
#include <vector>

namespace
{

// The constructor takes each port right after its address, but the file holds both addresses and
// the protocol before the ports. The expected bytes of "full key" therefore do not follow the
// order of these arguments.
CNetStatKey fullKey()
{
    return CNetStatKey(L"guid-1", L"root", L"/usr/bin/prog", L"10.0.0.1", 8080, L"10.0.0.2", 443, L"TCP", 4,
                       1234, 99, L"");
}

// The parameters follow the sort order (size, name, partition, guid). The file order differs:
// size, guid, name, partition.
CNetSignature signature(unsigned long long size, const wchar_t* name, const wchar_t* partition,
                        const wchar_t* guid)
{
    CNetSignature s;
    s.m_ullSize = size;
    s.m_strName = name;
    s.m_strPartition = partition;
    s.m_strGuid = guid;
    return s;
}

// Text that is not IPv4 is taken as IPv6 without checking the result, so callers must pass a valid
// address; other text would give an all-zero IPv6 entry.
CNetConfigIP ipEntry(const char* text, unsigned int port)
{
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, text, &v4) == 1)
        return CNetConfigIP(v4, port);
    inet_pton(AF_INET6, text, &v6);
    return CNetConfigIP(v6, port);
}

// Changes something in each part of the config, so that a field lost by the writer or reader
// shows. LISTEN is stored twice because the states form a list that keeps repeats.
CNetConfig filledConfig()
{
    CNetConfig c;
    c.m_oProtocol.m_bTcp6 = true;
    c.m_oProtocol.m_bUdp4 = true;
    c.m_listIPv4.push_back(ipEntry("10.0.0.1", 80));
    c.m_listIPv4.push_back(ipEntry("10.0.0.2", 0));
    c.m_listIPv6.push_back(ipEntry("fe80::1", 22));
    c.m_listStates.push_back(L"LISTEN");
    c.m_listStates.push_back(L"LISTEN");
    c.m_oPartition.m_bReserved2 = true;
    c.m_oPartition.m_mapPartitionData[L"k"] = L"v";
    return c;
}

// Neither key sorting before the other means equal under operator<. Path and reserved are compared
// directly as well, so the check on them does not rest on that operator.
bool sameKey(const CNetStatKey& a, const CNetStatKey& b)
{
    return !(a < b) && !(b < a) && a.m_strPath == b.m_strPath && a.m_strReserved == b.m_strReserved;
}

// Both address fields are compared whatever the family, so the unused one must come back as zeros
// too.
bool sameIp(const CNetConfigIP& a, const CNetConfigIP& b)
{
    return a.m_nPort == b.m_nPort && std::memcmp(&a.m_inAddr, &b.m_inAddr, 4) == 0 &&
           std::memcmp(&a.m_in6Addr, &b.m_in6Addr, 16) == 0;
}

bool sameConfig(const CNetConfig& a, const CNetConfig& b)
{
    // The four-iterator form of std::equal also returns false when the lengths differ; with three
    // iterators a shorter second list would be read past its end.
    auto sameList = [](const std::list<CNetConfigIP>& x, const std::list<CNetConfigIP>& y)
    { return std::equal(x.begin(), x.end(), y.begin(), y.end(), sameIp); };
    const CNetConfigProtocol &p = a.m_oProtocol, &q = b.m_oProtocol;
    return p.m_bTcp4 == q.m_bTcp4 && p.m_bTcp6 == q.m_bTcp6 && p.m_bUdp4 == q.m_bUdp4 &&
           p.m_bUdp6 == q.m_bUdp6 && sameList(a.m_listIPv4, b.m_listIPv4) &&
           sameList(a.m_listIPv6, b.m_listIPv6) && a.m_listStates == b.m_listStates &&
           a.m_oPartition.m_bReserved1 == b.m_oPartition.m_bReserved1 &&
           a.m_oPartition.m_bReserved2 == b.m_oPartition.m_bReserved2 &&
           a.m_oPartition.m_mapPartitionData == b.m_oPartition.m_mapPartitionData;
}

// An entry stores both addresses, and the one passed as null stays zero. The addresses keep the
// network order of inet_pton while the port is in host order. The size is 1 + 4 + 16 + 4 = 25
// bytes.
Bytes ipBytes(const char* v4, const char* v6, unsigned int port)
{
    in_addr a{};
    in6_addr b{};
    if (v4 != nullptr)
        inet_pton(AF_INET, v4, &a);
    if (v6 != nullptr)
        inet_pton(AF_INET6, v6, &b);
    return Bytes().u8(1).raw(a).raw(b).u32(port);
}

// Hides the record type behind two functions, so that records of different types can share one
// table and one test loop.
struct RecordCase
{
    const char* name;
    std::function<void(CNetSerializer&)> write;
    std::string expected;
    // Reads one record and tells whether it equals the one written.
    std::function<bool(CNetSerializer&)> readBack;
};

// Both lambdas capture copies of the value, because they run long after the arguments of this call
// are gone.
template <typename T>
RecordCase recordCase(const char* name, T value, std::string expected,
                      std::function<bool(const T&, const T&)> same)
{
    return {name, [value](CNetSerializer& s) { s << value; }, std::move(expected),
            [value, same](CNetSerializer& s)
            {
                // Reading starts from a default object, so a field that the reader skips keeps its
                // default and differs from any other value written.
                T got;
                s >> got;
                return same(got, value);
            }};
}

std::vector<RecordCase> recordCases()
{
    std::vector<RecordCase> cases;
    // An empty string is just an 8-byte length of zero. That gives 1 version byte, nine 8-byte
    // values and three 4-byte ones: 1 + 72 + 12 = 85 bytes.
    cases.push_back(recordCase<CNetStatKey>("empty key", CNetStatKey(),
                                            Bytes()
                                                .u8(1)
                                                .u64(0)
                                                .u64(0)
                                                .u64(0)
                                                .u64(0)
                                                .u64(0)
                                                .u64(0)
                                                .u32(0)
                                                .u32(0)
                                                .u32(0)
                                                .u64(0)
                                                .u64(0)
                                                .u64(0)
                                                .data,
                                            sameKey));
    cases.push_back(recordCase<CNetStatKey>("full key", fullKey(),
                                            Bytes()
                                                .u8(1)
                                                .str(L"guid-1")
                                                .str(L"root")
                                                .str(L"/usr/bin/prog")
                                                .str(L"10.0.0.1")
                                                .str(L"10.0.0.2")
                                                .str(L"TCP")
                                                .u32(8080)
                                                .u32(443)
                                                .u32(4)
                                                .u64(1234)
                                                .u64(99)
                                                .str(L"")
                                                .data,
                                            sameKey));
    CNetStatTimestamps times;
    times.m_ullStartTime = 1700000000;
    times.m_ullEndTime = 1700000060;
    times.m_strProtocolState = L"ESTABLISHED";
    auto sameTimes = [](const CNetStatTimestamps& a, const CNetStatTimestamps& b)
    {
        return a.m_ullStartTime == b.m_ullStartTime && a.m_ullEndTime == b.m_ullEndTime &&
               a.m_strProtocolState == b.m_strProtocolState;
    };
    cases.push_back(recordCase<CNetStatTimestamps>("empty timestamps", CNetStatTimestamps(),
                                                   Bytes().u8(1).u64(0).u64(0).u64(0).data, sameTimes));
    // The state text comes before the two times in the file.
    cases.push_back(recordCase<CNetStatTimestamps>(
        "timestamps", times, Bytes().u8(1).str(L"ESTABLISHED").u64(1700000000).u64(1700000060).data,
        sameTimes));
    auto sameSig = [](const CNetSignature& a, const CNetSignature& b)
    {
        return a.m_ullSize == b.m_ullSize && a.m_strName == b.m_strName && a.m_strGuid == b.m_strGuid &&
               a.m_strPartition == b.m_strPartition;
    };
    cases.push_back(recordCase<CNetSignature>(
        "signature", signature(4096, L"/usr/bin/prog", L"global", L"g1"),
        Bytes().u8(1).u64(4096).str(L"g1").str(L"/usr/bin/prog").str(L"global").data, sameSig));
    cases.push_back(recordCase<CNetConfigIP>("ipv4 entry", ipEntry("10.0.0.1", 80),
                                             ipBytes("10.0.0.1", nullptr, 80).data, sameIp));
    cases.push_back(recordCase<CNetConfigIP>("ipv6 entry", ipEntry("fe80::1", 22),
                                             ipBytes(nullptr, "fe80::1", 22).data, sameIp));
    // After the outer version byte come the protocol part (its version and four switches), three
    // 8-byte list counts, and the partition part (its version, two flags and a 4-byte map count):
    // 1 + 5 + 24 + 3 + 4 = 37 bytes.
    cases.push_back(recordCase<CNetConfig>(
        "config without filters", CNetConfig(),
        Bytes().u8(1).bytes({1, 0, 0, 0, 0}).u64(0).u64(0).u64(0).bytes({1, 0, 0}).u32(0).data, sameConfig));
    Bytes filled;
    // The five bytes are the version of the protocol part and its switches, with TCP over IPv6 and
    // UDP over IPv4 on. The 2 is the count of the IPv4 list, whose entries follow as full records
    // with their own version bytes.
    filled.u8(1).bytes({1, 0, 1, 1, 0}).u64(2);
    filled.data += ipBytes("10.0.0.1", nullptr, 80).data + ipBytes("10.0.0.2", nullptr, 0).data;
    filled.u64(1);
    filled.data += ipBytes(nullptr, "fe80::1", 22).data;
    // The map count is 4 bytes wide while the list counts are 8, so u32 and u64 cannot be
    // exchanged here.
    filled.u64(2).str(L"LISTEN").str(L"LISTEN").bytes({1, 0, 1}).u32(1).str(L"k").str(L"v");
    cases.push_back(recordCase<CNetConfig>("config with filters", filledConfig(), filled.data, sameConfig));
    return cases;
}

} // namespace

TEST(Records, LayoutsRoundTripsAndVersions)
{
    for (const RecordCase& c : recordCases())
    {
        SCOPED_TRACE(c.name);
        std::string bytes = written(c.write);
        EXPECT_EQ(bytes, c.expected);

        ReadFixture in(bytes);
        EXPECT_TRUE(c.readBack(in.s));
        // Checks that the reader took the whole record; bytes left over would shift whatever is
        // stored after it.
        EXPECT_TRUE(in.s.Eof());

        // Any version byte but 1 stops the reader after that byte.
        for (int version : {0, 2, 255})
        {
            SCOPED_TRACE(static_cast<int>(version));
            std::string damaged = bytes;
            // Only the outermost version byte is changed; those of nested records stay 1.
            damaged[0] = static_cast<char>(version);
            ReadFixture bad(damaged);
            try
            {
                c.readBack(bad.s);
                ADD_FAILURE() << "no exception";
            }
            catch (const CNetSerializerException& e)
            {
                EXPECT_EQ(e.m_eError, eNetSerializerErrVersion);
            }
            // The reader stopped right after the version byte.
            unsigned char next = 0;
            // Reading on after the exception shows both that the serializer is still usable and
            // that no field was consumed before the version was rejected.
            bad.s >> next;
            EXPECT_EQ(next, static_cast<unsigned char>(bytes[1]));
        }

        // Every cut short of the whole record is a short read.
        for (std::size_t cut = 1; cut < bytes.size(); ++cut)
        {
            // Cuts start at 1 so that the version byte is intact and the failure has to come from
            // a later read. For the 85-byte empty key that makes 84 cuts, which fall between
            // fields as well as inside them.
            ReadFixture shortIn(bytes.substr(0, cut));
            try
            {
                c.readBack(shortIn.s);
                ADD_FAILURE() << "no exception at cut " << cut;
            }
            catch (const CNetSerializerException& e)
            {
                EXPECT_EQ(e.m_eError, eNetSerializerErrRead) << "cut " << cut;
            }
        }
    }
}

TEST(Records, GoldenSizes)
{
    // Plain numbers do not depend on sizeof, unlike the expected bytes above. If unsigned int
    // changed its width, writer and expectation could still agree there, but not here. The records
    // hold no characters, so the width of wchar_t plays no part.
    EXPECT_EQ(written([](CNetSerializer& s) { s << CNetStatKey(); }).size(), 85u);
    EXPECT_EQ(written([](CNetSerializer& s) { s << CNetStatTimestamps(); }).size(), 25u);
    EXPECT_EQ(written([](CNetSerializer& s) { s << ipEntry("10.0.0.1", 80); }).size(), 25u);
    EXPECT_EQ(written([](CNetSerializer& s) { s << CNetConfig(); }).size(), 37u);
}

TEST(Records, PartitionReaderMergesIntoMap)
{
    // A later pair with an equal key replaces the earlier value; what was in
    // the map before stays.
    ReadFixture in(Bytes().u8(1).u8(1).u8(0).u32(2).str(L"a").str(L"1").str(L"a").str(L"2").data);
    // The input holds a=1 and then a=2 under a count of 2. Together with "old" the map ends with
    // two entries, not three.
    CNetConfigPartition p;
    p.m_mapPartitionData[L"old"] = L"x";
    in.s >> p;
    EXPECT_TRUE(p.m_bReserved1);
    EXPECT_FALSE(p.m_bReserved2);
    ASSERT_EQ(p.m_mapPartitionData.size(), 2u);
    EXPECT_EQ(p.m_mapPartitionData[L"a"].compareTo(L"2"), 0);
}

TEST(Records, ConfigReaderEmptiesListsFirst)
{
    CNetConfig target = filledConfig();
    // The partition reader merges into the map, so the pair k=v would survive the read and make
    // the comparison fail. The lists, switches and flags stay filled, and the read itself has to
    // reset them.
    target.m_oPartition.m_mapPartitionData.clear();
    std::string bytes = written([](CNetSerializer& s) { s << CNetConfig(); });
    ReadFixture in(bytes);
    in.s >> target;
    EXPECT_TRUE(sameConfig(target, CNetConfig()));
}

TEST(Records, KeyOrder)
{
    // Each step changes one field of a base key; the table says whether the
    // changed key sorts after the base, and an earlier field always decides
    // over a later one.
    struct Step
    {
        const char* field;
        std::function<void(CNetStatKey&)> raise;
    };
    // The order of this table is the order under test. The values with the top bit set (pid,
    // srcPort, size) would be negative as signed numbers and sort below the base, so they also
    // prove that the comparison is unsigned.
    const std::vector<Step> fieldsInOrder = {
        {"pid", [](CNetStatKey& k) { k.m_ullPid = 0x8000000000000000ull; }},
        {"guid", [](CNetStatKey& k) { k.m_strGuid = L"guid-2"; }},
        {"user", [](CNetStatKey& k) { k.m_strUser = L"rooz"; }},
        {"srcPort", [](CNetStatKey& k) { k.m_nSrcPort = 0x80000000u; }},
        {"dstPort", [](CNetStatKey& k) { k.m_nDstPort = 444; }},
        {"version", [](CNetStatKey& k) { k.m_nProtocolVersion = 6; }},
        {"srcAddress", [](CNetStatKey& k) { k.m_strSrcAddress = L"10.0.0.9"; }},
        {"dstAddress", [](CNetStatKey& k) { k.m_strDstAddress = L"10.0.0.9"; }},
        {"protocolType", [](CNetStatKey& k) { k.m_strProtocolType = L"UDP"; }},
        {"size", [](CNetStatKey& k) { k.m_ullSize = 0xFFFFFFFFFFFFFFFFull; }},
        {"reserved", [](CNetStatKey& k) { k.m_strReserved = L"r"; }},
        {"path", [](CNetStatKey& k) { k.m_strPath = L"/usr/bin/prog2"; }},
    };
    const CNetStatKey base = fullKey();
    EXPECT_FALSE(base < base);
    for (std::size_t i = 0; i < fieldsInOrder.size(); ++i)
    {
        SCOPED_TRACE(fieldsInOrder[i].field);
        CNetStatKey higher = base;
        fieldsInOrder[i].raise(higher);
        EXPECT_TRUE(base < higher);
        EXPECT_FALSE(higher < base);
        // Raising every later field of the base cannot outweigh this one.
        CNetStatKey laterRaised = base;
        // For "pid" this raises the other eleven fields; for "path", the last one, nothing is left
        // to raise and the key equals the base.
        for (std::size_t j = i + 1; j < fieldsInOrder.size(); ++j)
            fieldsInOrder[j].raise(laterRaised);
        EXPECT_TRUE(laterRaised < higher);
    }
}

TEST(Records, SignatureOrder)
{
    struct Case
    {
        CNetSignature lower;
        CNetSignature higher;
    };
    // In the first three rows the later fields run the opposite way, so a comparison in the wrong
    // order fails: size 0 with "/z" must sort before size 1 with "/a". The last row needs an
    // unsigned comparison, since all bits set would be -1 if signed.
    const Case cases[] = {
        {signature(0, L"/z", L"z", L"z"), signature(1, L"/a", L"a", L"a")},
        {signature(5, L"/a", L"z", L"z"), signature(5, L"/b", L"a", L"a")},
        {signature(5, L"/a", L"a", L"z"), signature(5, L"/a", L"b", L"a")},
        {signature(5, L"/a", L"a", L"g1"), signature(5, L"/a", L"a", L"g2")},
        {signature(1, L"/a", L"a", L"a"), signature(0xFFFFFFFFFFFFFFFFull, L"/a", L"a", L"a")},
    };
    for (const Case& c : cases)
    {
        EXPECT_TRUE(c.lower < c.higher) << c.lower.m_strGuid.c_str() << " " << c.higher.m_strGuid.c_str();
        EXPECT_FALSE(c.higher < c.lower);
    }
    CNetSignature same = signature(5, L"/a", L"a", L"g");
    // A value must not sort before itself, or ordered containers could not recognise equal keys.
    EXPECT_FALSE(same < same);
}

/*
 * Checks how XML elements turn into signatures and filter configurations, and how the stored
 * filters then match. Nodes are built in memory by element() and handed straight to the parse
 * methods, so no XML text is involved. The tests are mainly tables of input and expected state,
 * with a fresh target object for each row. A value that is skipped still gives eNetOk, so those
 * rows read the trace log to see that the skip was noticed. The all-states flag is global and
 * outlives a config object, which makes the rows of its test depend on their order.
 */
#include "NetConfig.h"
#include "control/NetResult.h"
#include "NetSignature.h"
#include "platform/xml/Node.h"

#include "unit/model/ModelSupport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <memory>
#include <utility>
#include <vector>

namespace
{

using Attributes = std::vector<std::pair<const wchar_t*, const wchar_t*>>;

// The caller owns the node and passes only a raw pointer to the parser, so the unique_ptr has to
// stay in scope across the parse call.
std::unique_ptr<Node> element(const wchar_t* name, const Attributes& attributes)
{
    std::unique_ptr<Node> node(new Node(String(name)));
    for (const auto& a : attributes)
        node->m_mapAttributes.setEntry(String(a.first), String(a.second));
    return node;
}

struct ProtocolSwitches
{
    // The order matters: switches() and the case tables fill this struct by position, so swapping
    // two members would silently swap their meanings.
    bool tcp4, tcp6, udp4, udp6;
};

ProtocolSwitches switches(const CNetConfig& c)
{
    return {c.m_oProtocol.m_bTcp4, c.m_oProtocol.m_bTcp6, c.m_oProtocol.m_bUdp4, c.m_oProtocol.m_bUdp6};
}

// Covers the protocol switches, the states and both address lists. The partition part of the
// config is not compared.
bool sameConfigAsEmpty(const CNetConfig& c)
{
    ProtocolSwitches p = switches(c);
    return !p.tcp4 && !p.tcp6 && !p.udp4 && !p.udp6 && c.m_listStates.empty() && c.m_listIPv4.empty() &&
           c.m_listIPv6.empty();
}

} // namespace

// The size is the number as read (see the platform's toInt32), sign extended:
// a negative one stands for a size from the top of the range.
TEST(Signature, SetSizeSignExtendsTheNumberRead)
{
    // Reading stops at the first character that is no digit, and numbers outside 32 bits clamp to
    // the nearest limit. Thus -9999999999 becomes -2147483648, which widens to 0xFFFFFFFF80000000,
    // and -5 becomes 2^64 - 5 = 18446744073709551611.
    const std::pair<const wchar_t*, unsigned long long> cases[] = {
        {L"4096", 4096},
        {L"12abc", 12},
        {L"9999999999", 2147483647},
        {L"-9999999999", 0xFFFFFFFF80000000ull},
        {L"-1", 0xFFFFFFFFFFFFFFFFull},
        {L"-5", 18446744073709551611ull},
    };
    for (const auto& c : cases)
    {
        CNetSignature s;
        s.SetSize(String(c.first));
        EXPECT_EQ(s.m_ullSize, c.second) << String(c.first).c_str();
    }
}

TEST(Signature, ParseXmlSignature)
{
    struct Case
    {
        Attributes attributes;
        int result;
        const wchar_t* name;
        const wchar_t* guid;
        const wchar_t* partition;
        unsigned long long size;
        bool ok;
    };
    // A missing and an empty partition both end as "global", and unknown attributes are ignored.
    // An empty name still parses with eNetOk but leaves IsOk() false, so the return code alone
    // does not tell whether a signature is usable. With the guid missing, the name that was given
    // is not stored either.
    const Case cases[] = {
        {{{L"guid", L"g1"}, {L"name", L"/usr/bin/prog"}},
         eNetOk,
         L"/usr/bin/prog",
         L"g1",
         L"global",
         0,
         true},
        {{{L"guid", L"g1"}, {L"name", L"/p"}, {L"partition", L""}}, eNetOk, L"/p", L"g1", L"global", 0, true},
        {{{L"guid", L"g1"}, {L"name", L"/p"}, {L"partition", L"wp1"}, {L"size", L"4096"}, {L"other", L"x"}},
         eNetOk,
         L"/p",
         L"g1",
         L"wp1",
         4096,
         true},
        {{{L"guid", L"g1"}, {L"name", L""}}, eNetOk, L"", L"g1", L"global", 0, false},
        {{{L"name", L"/p"}}, eNetXmlFileInvalidAttribute, L"", L"", L"", 0, false},
        // The guid is kept when the name is what is missing.
        {{{L"guid", L"g1"}}, eNetXmlFileInvalidAttribute, L"", L"g1", L"", 0, false},
    };
    for (const Case& c : cases)
    {
        CNetSignature s;
        auto node = element(L"NetSignature", c.attributes);
        EXPECT_EQ(s.ParseXmlSignature(node.get()), c.result);
        EXPECT_EQ(s.m_strName.compareTo(c.name), 0);
        EXPECT_EQ(s.m_strGuid.compareTo(c.guid), 0);
        EXPECT_EQ(s.m_strPartition.compareTo(c.partition), 0);
        EXPECT_EQ(s.m_ullSize, c.size);
        EXPECT_EQ(s.IsOk(), c.ok);
    }
}

TEST(NetConfig, ProtocolAndVersionWords)
{
    struct Case
    {
        const wchar_t* protocol;
        const wchar_t* version;
        ProtocolSwitches expected;
        const char* skipTrace;
    };
    // Protocol words match in any letter case. The version word does so only beside TCP or UDP:
    // "TCP" with "ANY" turns on both versions, while "any" with "ANY" turns on nothing. Versions
    // are not trimmed, so " 4" is skipped. A null skipTrace means the log is not looked at for
    // that row.
    const Case cases[] = {
        {L"any", L"any", {true, true, true, true}, nullptr},
        {L"ANY", L"any", {true, true, true, true}, nullptr},
        {L"any", L"ANY", {false, false, false, false}, "Skip undefine version: ANY"},
        {L"any", L"4", {true, false, true, false}, nullptr},
        {L"any", L"6", {false, true, false, true}, nullptr},
        {L"TCP", L"any", {true, true, false, false}, nullptr},
        {L"TCP", L"ANY", {true, true, false, false}, nullptr},
        {L"tcp", L"4", {true, false, false, false}, nullptr},
        {L"TCP", L"6", {false, true, false, false}, nullptr},
        {L"UDP", L"Any", {false, false, true, true}, nullptr},
        {L"Udp", L"4", {false, false, true, false}, nullptr},
        {L"UDP", L"6", {false, false, false, true}, nullptr},
        {L"TCP", L"5", {false, false, false, false}, "Skip undefine version: 5"},
        {L"UDP", L" 4", {false, false, false, false}, "Skip undefine version:  4"},
        {L"SCTP", L"4", {false, false, false, false}, "Skip undefine protocol: SCTP"},
        {L"", L"any", {false, false, false, false}, "Skip undefine protocol: "},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(String(c.protocol).c_str() + std::string("/") + String(c.version).c_str());
        // Must exist before the parse, since the skip message is written during it. A new capture
        // for each row keeps a message of an earlier row from satisfying this one.
        TraceCapture trace;
        CNetConfig config;
        auto node = element(L"Protocol", {{L"protocol", c.protocol}, {L"version", c.version}});
        EXPECT_EQ(config.ParseXmlConfig(node.get()), eNetOk);
        ProtocolSwitches got = switches(config);
        // Compared one by one so that a failure names the switch that is wrong.
        EXPECT_EQ(got.tcp4, c.expected.tcp4);
        EXPECT_EQ(got.tcp6, c.expected.tcp6);
        EXPECT_EQ(got.udp4, c.expected.udp4);
        EXPECT_EQ(got.udp6, c.expected.udp6);
        if (c.skipTrace != nullptr)
        {
            EXPECT_TRUE(trace.has(c.skipTrace)) << trace.text();
        }
    }
}

TEST(NetConfig, ProtocolElementsAddUpAndNeverSwitchOff)
{
    // One config takes all three elements, unlike the table tests. The unknown SCTP comes last to
    // show that skipping an element leaves the switches set by earlier ones alone.
    CNetConfig config;
    for (auto words :
         {std::make_pair(L"TCP", L"4"), std::make_pair(L"UDP", L"6"), std::make_pair(L"SCTP", L"4")})
    {
        auto node = element(L"Protocol", {{L"protocol", words.first}, {L"version", words.second}});
        EXPECT_EQ(config.ParseXmlConfig(node.get()), eNetOk);
    }
    ProtocolSwitches got = switches(config);
    EXPECT_TRUE(got.tcp4 && got.udp6);
    EXPECT_FALSE(got.tcp6 || got.udp4);
}

TEST(NetConfig, MissingAttributesAndUnknownElements)
{
    // Each known element is tried with one of its attributes left out. The last two rows carry
    // complete attributes under a wrong element name: "Filter" is unknown, and "protocol" fails
    // because element names are case sensitive. They give the same error code as a missing
    // attribute.
    const std::pair<const wchar_t*, Attributes> cases[] = {
        {L"Protocol", {{L"protocol", L"TCP"}}},
        {L"Protocol", {{L"version", L"4"}}},
        {L"ConnectionStatus", {{L"name", L"LISTEN"}}},
        {L"IpFilter", {{L"ip", L"10.0.0.1"}}},
        {L"IpFilter", {{L"port", L"80"}}},
        {L"Filter", {{L"ip", L"10.0.0.1"}, {L"port", L"80"}}},
        {L"protocol", {{L"protocol", L"TCP"}, {L"version", L"4"}}},
    };
    for (const auto& c : cases)
    {
        CNetConfig config;
        auto node = element(c.first, c.second);
        EXPECT_EQ(config.ParseXmlConfig(node.get()), eNetXmlFileInvalidAttribute) << String(c.first).c_str();
        // A rejected element must not leave a half-stored entry or switch behind.
        EXPECT_TRUE(sameConfigAsEmpty(config));
    }
}

TEST(NetConfig, IpFilterPortsAndAddresses)
{
    struct Case
    {
        const wchar_t* ip;
        const wchar_t* port;
        int family; // 4, 6 or 0 for no entry
        unsigned int storedPort;
        const char* trace;
    };
    const Case cases[] = {
        {L"10.0.0.1", L"80", 4, 80, "Save ipv4: 10.0.0.1 , port: 80"},
        {L"10.0.0.1", L"abc", 4, 0, "Accept port as 0 from this string abc"},
        {L"10.0.0.1", L"", 4, 0, "Accept port as 0 from this string "},
        {L"10.0.0.1", L"0", 4, 0, "Accept port as 0 from this string 0"},
        {L"10.0.0.1", L"70000", 4, 70000, "Save ipv4"},
        {L"10.0.0.1", L"99999999999", 4, 2147483647, "Save ipv4"},
        {L"10.0.0.1", L"-1", 0, 0, "Skip unknown port: -1"},
        {L"fe80::1", L"22", 6, 22, "Save ipv6: fe80::1 , port: 22"},
        {L"::ffff:192.168.1.10", L"22", 6, 22, "Save ipv6"},
        {L"host.example", L"80", 0, 0, "Skip unknown ip: host.example"},
        {L"10.0.0", L"80", 0, 0, "Skip unknown ip: 10.0.0"},
        {L"10.0.0.256", L"80", 0, 0, "Skip unknown ip"},
        {L"", L"80", 0, 0, "ip format failed: ''"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(String(c.ip).c_str() + std::string(" ") + String(c.port).c_str());
        TraceCapture trace;
        CNetConfig config;
        auto node = element(L"IpFilter", {{L"ip", c.ip}, {L"port", c.port}});
        EXPECT_EQ(config.ParseXmlConfig(node.get()), eNetOk);
        EXPECT_EQ(config.m_listIPv4.size(), c.family == 4 ? 1u : 0u);
        EXPECT_EQ(config.m_listIPv6.size(), c.family == 6 ? 1u : 0u);
        // For family 0 this picks the IPv4 list, which the size check above expects to be empty,
        // so the port check below is then passed over.
        const std::list<CNetConfigIP>& list = c.family == 6 ? config.m_listIPv6 : config.m_listIPv4;
        if (!list.empty())
        {
            EXPECT_EQ(list.front().m_nPort, c.storedPort);
        }
        EXPECT_TRUE(trace.has(c.trace)) << trace.text();
    }
}

TEST(NetConfig, IpEntriesMatchExactEndpoints)
{
    CNetConfig config;
    // The order of these pairs fixes what front() and back() mean below: port 80 is appended
    // first, port 0 second.
    for (auto words : {std::make_pair(L"10.0.0.1", L"80"), std::make_pair(L"10.0.0.1", L"0"),
                       std::make_pair(L"::1", L"443")})
    {
        auto node = element(L"IpFilter", {{L"ip", words.first}, {L"port", words.second}});
        config.ParseXmlConfig(node.get());
    }
    // Fatal on purpose, because front() and back() on an empty list would be undefined behaviour.
    ASSERT_EQ(config.m_listIPv4.size(), 2u);
    const CNetConfigIP& port80 = config.m_listIPv4.front();
    const CNetConfigIP& port0 = config.m_listIPv4.back();
    in_addr a1{}, a2{};
    inet_pton(AF_INET, "10.0.0.1", &a1);
    inet_pton(AF_INET, "10.0.0.2", &a2);
    EXPECT_TRUE(port80.compareIPv4(a1, 80));
    EXPECT_FALSE(port80.compareIPv4(a1, 81));
    EXPECT_FALSE(port80.compareIPv4(a2, 80));
    // A stored port 0 is no wildcard; it matches only an endpoint whose port is 0.
    EXPECT_FALSE(port0.compareIPv4(a1, 80));
    EXPECT_TRUE(port0.compareIPv4(a1, 0));
    in6_addr loop{}, other{};
    inet_pton(AF_INET6, "::1", &loop);
    inet_pton(AF_INET6, "::2", &other);
    EXPECT_TRUE(config.m_listIPv6.front().compareIPv6(loop, 443));
    EXPECT_FALSE(config.m_listIPv6.front().compareIPv6(other, 443));
    EXPECT_FALSE(config.m_listIPv6.front().compareIPv6(loop, 80));
}

TEST(NetConfig, GetIPFromString)
{
    // The result is 1 for IPv4, 2 for IPv6 and 0 for neither. Host names are not resolved, and a
    // leading space is enough to make an address invalid.
    const std::pair<const char*, int> cases[] = {
        {"192.168.1.10", 1}, {"10.0.0.1", 1}, {"fe80::1", 2},    {"::1", 2}, {"::ffff:192.168.1.10", 2},
        {"localhost", 0},    {"10.0.0", 0},   {"10.0.0.256", 0}, {"", 0},    {" 10.0.0.1", 0},
    };
    for (const auto& c : cases)
    {
        in_addr v4{};
        in6_addr v6{};
        EXPECT_EQ(getIPFromString(c.first, v4, v6), c.second) << c.first;
    }
    in_addr v4{};
    in6_addr v6{};
    ASSERT_EQ(getIPFromString("192.168.1.10", v4, v6), 1);
    // An in_addr holds network byte order, so reading it as bytes gives 192 first on any host.
    // Comparing it as an integer would depend on the host.
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&v4);
    EXPECT_EQ((std::vector<int>{b[0], b[1], b[2], b[3]}), (std::vector<int>{192, 168, 1, 10}));
}

TEST(NetConfig, SearchAndCheckProtocol)
{
    CNetConfigProtocol p;
    p.m_bTcp4 = true;
    p.m_bUdp6 = true;
    // With only TCP over IPv4 and UDP over IPv6 on, protocol 2 answers from the TCP switches and 1
    // from the UDP ones. These are not IP protocol numbers: 6, which is TCP there, finds nothing.
    const struct
    {
        int protocol, version;
        bool expected;
    } cases[] = {{2, 4, true},  {2, 6, false}, {1, 4, false}, {1, 6, true},
                 {6, 4, false}, {2, 5, false}, {0, 0, false}};
    for (const auto& c : cases)
        EXPECT_EQ(p.searchProtocol(c.protocol, c.version), c.expected) << c.protocol << "/" << c.version;

    TraceCapture trace;
    // With no switch on, checkProtocol() turns on all four, so a config without protocol elements
    // covers everything.
    CNetConfig none;
    none.checkProtocol();
    EXPECT_TRUE(none.m_oProtocol.m_bTcp4 && none.m_oProtocol.m_bTcp6 && none.m_oProtocol.m_bUdp4 &&
                none.m_oProtocol.m_bUdp6);
    EXPECT_TRUE(trace.has("All protocols will be turn on."));

    // One switch is enough to count as a choice, and the other three then stay off.
    CNetConfig some;
    some.m_oProtocol.m_bUdp4 = true;
    some.checkProtocol();
    EXPECT_FALSE(some.m_oProtocol.m_bTcp4 || some.m_oProtocol.m_bTcp6 || some.m_oProtocol.m_bUdp6);
}

// The all-states flag, once set, stays set for the process: the test starts
// with it clear, takes the plain list cases first, and gives the flag back
// as it found it however it ends, so no other test sees its change.
TEST(NetConfig, ConnectionStatusAndAll)
{
    struct FlagGuard
    {
        // Reads the flag at the moment the guard is built, so the guard has to stand above the
        // line that clears the flag.
        bool saved = g_bNetConfigAllStates;
        ~FlagGuard() { g_bNetConfigAllStates = saved; }
    } guard;
    struct Case
    {
        std::vector<const wchar_t*> values;
        std::vector<const wchar_t*> expected;
    };
    // The rows depend on their order. Repeated, lower-case and unknown states are stored as given.
    // In the third row "All" drops the LISTEN already stored and keeps ESTABLISHED out, and the
    // flag it sets is what leaves the last row empty.
    const Case cases[] = {
        {{L"LISTEN", L"LISTEN"}, {L"LISTEN", L"LISTEN"}},
        {{L"ESTABLISHED", L"listen", L"NOSUCHSTATE"}, {L"ESTABLISHED", L"listen", L"NOSUCHSTATE"}},
        {{L"LISTEN", L"All", L"ESTABLISHED"}, {}},
        {{L"ALL"}, {}},
        // Set by an earlier document of the same process: the list stays empty.
        {{L"LISTEN"}, {}},
    };
    // Cleared once, ahead of the loop. Clearing it for each row would let the last row store
    // LISTEN and fail.
    g_bNetConfigAllStates = false;
    for (const Case& c : cases)
    {
        CNetConfig config;
        for (const wchar_t* v : c.values)
        {
            auto node = element(L"ConnectionStatus", {{L"value", v}});
            EXPECT_EQ(config.ParseXmlConfig(node.get()), eNetOk);
        }
        // Both sides become std::wstring so that text is compared; the expected values are
        // pointers, and comparing those would compare addresses.
        std::vector<std::wstring> got;
        for (const String& s : config.m_listStates)
            got.push_back(s.wstr());
        EXPECT_EQ(got, std::vector<std::wstring>(c.expected.begin(), c.expected.end()));
    }
}

#include "linux/text/NetStatText.h"

#include "ScanTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{

// A /proc root holding the given tables under net/.
struct TableTree
{
    // Each test declares its tree before the ScopedProcRoot that points into it, so the directory
    // outlives the root.
    TempDir dir;
    using Tables = std::vector<std::pair<std::string, std::string>>;
    // Only the tables listed are written; one left out is a missing file to the reader.
    explicit TableTree(const Tables& tables)
    {
        mkdir((dir / "net").c_str(), 0755);
        for (const auto& table : tables)
            writeFile(dir / ("net/" + table.first), table.second);
    }
};

// The store the tests read into, fresh for each reading.
std::unique_ptr<CNetStatRows> g_rows;

void freshRows()
{
    // A new store, and not just an emptied one, brings the capacity back to its first value as
    // well, which the growth cases count on.
    g_rows.reset(new CNetStatRows);
    ASSERT_TRUE(g_rows->allocate());
}

// One table of the tree's own namespace into the store.
eNetResult readTable(int protocol, int version, CNetConfig& config)
{
    // The callback stores each row that the reader hands over, and turns a failed append into an
    // error code that stops the reading.
    const CNetRowsRead read =
        readInfoNet(procRoot() + "/net", protocol, version, config,
                    [](InfoNet& row) { return g_rows->append(row) ? eNetOk : eNetErrInternal; });
    // Tells a stop by the callback from an error of the reader: a failed append shows up here even
    // when a test expects eNetErrInternal.
    EXPECT_FALSE(read.m_bStopped);
    return read.m_eResult;
}

// Rows kept so far, as their inodes in store order.
std::vector<unsigned long long> keptInodes()
{
    std::vector<unsigned long long> inodes;
    // The made-up rows of a test have different inodes, so this list shows both which lines were
    // kept and in what order.
    for (int i = 0; i < g_rows->total; ++i)
        inodes.push_back(g_rows->NetStatData[i].inode);
    return inodes;
}

class TableReaderTest : public ::testing::Test
{
protected:
    void SetUp() override { freshRows(); }
    void TearDown() override { g_rows.reset(); }
};

} // namespace

// The captured tables read through the table reader give what ss showed for
// the same sockets at the same moment.
TEST_F(TableReaderTest, CapturedTablesAgreeWithSs)
{
    TableTree tree({{"tcp", fixture("tcp")},
                    {"udp", fixture("udp")},
                    {"tcp6", fixture("tcp6")},
                    {"udp6", fixture("udp6")}});
    ScopedProcRoot root(tree.dir.path());
    CNetConfig config;
    // Pairs of protocol and IP version, where protocol 2 is TCP and 1 is UDP. All four tables go
    // into the same store, one after the other.
    const int tables[][2] = {{2, 4}, {1, 4}, {2, 6}, {1, 6}};
    for (const auto& t : tables)
        ASSERT_EQ(readTable(t[0], t[1], config), eNetOk);

    // Writes an endpoint as ss does, with brackets round an IPv6 host and * for port 0: address ::
    // with port 0 becomes [::]:*.
    auto endpoint = [](int version, const void* address, unsigned port)
    {
        std::string host = ntop(version == 6 ? AF_INET6 : AF_INET, address);
        if (version == 6)
            host = "[" + host + "]";
        return host + ":" + (port == 0 ? std::string("*") : std::to_string(port));
    };
    // The order of the lines does not matter, but equal lines must occur equally often on both
    // sides, which a plain set would hide.
    std::multiset<std::string> ours;
    for (int i = 0; i < g_rows->total; ++i)
    {
        const InfoNet& row = g_rows->NetStatData[i];
        // A state other than these three becomes "?", so that a wrong number shows up as a line
        // that ss does not have.
        const char* state = row.status == 1    ? "ESTAB"
                            : row.status == 10 ? "LISTEN"
                            : row.status == 7  ? "UNCONN"
                                               : "?";
        const void* local = row.version == 6 ? static_cast<const void*>(&row.local_addr6) : &row.local_addr;
        const void* remote =
            row.version == 6 ? static_cast<const void*>(&row.remote_addr6) : &row.remote_addr;
        ours.insert(std::string(row.protocol == 2 ? "tcp " : "udp ") + state + " " +
                    endpoint(row.version, local, row.local_port) + " " +
                    endpoint(row.version, remote, row.remote_port));
    }
    std::multiset<std::string> theirs;
    std::istringstream ss(fixture("ss-view.txt"));
    // The two queue columns are read only to get past them to the endpoints.
    for (std::string netid, state, recvq, sendq, local, peer;
         ss >> netid >> state >> recvq >> sendq >> local >> peer;)
        theirs.insert(netid + " " + state + " " + local + " " + peer);
    EXPECT_EQ(ours, theirs);
}

// The address and state filters, one table of cases over one table of rows.
TEST_F(TableReaderTest, AddressAndStateFilters)
{
    // The last argument is the inode by which the cases name a row: 101 to 104 are IPv4, 105 and
    // 106 are IPv6. Row 104 has state 13, one past the highest known number.
    const std::string tcp = std::string(tableHeader(false)) +
                            tableLine(0, "127.0.0.1", 8080, "0.0.0.0", 0, 10, 0, 101) +
                            tableLine(1, "10.0.0.5", 40000, "10.0.0.9", 443, 1, 0, 102) +
                            tableLine(2, "10.0.0.9", 443, "10.0.0.5", 40001, 1, 0, 103) +
                            tableLine(3, "127.0.0.1", 9, "0.0.0.0", 0, 13, 0, 104);
    const std::string tcp6 = std::string(tableHeader(true)) + tableLine(0, "::1", 8080, "::", 0, 10, 0, 105) +
                             tableLine(1, "fe80::1", 22, "fe80::2", 5555, 1, 0, 106);
    TableTree tree({{"tcp", tcp}, {"tcp6", tcp6}});
    ScopedProcRoot root(tree.dir.path());

    struct Endpoint
    {
        const char* address;
        unsigned port;
    };
    struct Case
    {
        const char* name;
        std::vector<Endpoint> filters; // family from the address text
        std::vector<const char*> states;
        std::vector<unsigned long long> kept;
        std::vector<const char*> traces;
    };
    const Case cases[] = {
        {"no filter keeps every line",
         {},
         {},
         {101, 102, 103, 104, 105, 106},
         {"Skip ipv4 != 8, Line =   sl"}},
        {"remote endpoint match",
         {{"10.0.0.9", 443}},
         {},
         {102, 103, 105, 106},
         {"Filtr ipv4", "Compare ipv4 remote: True 10.0.0.9: 443 10.0.0.9: 443",
          "Compare ipv4 local: True: 10.0.0.9: 443 10.0.0.9: 443"}},
        {"local endpoint match",
         {{"127.0.0.1", 8080}},
         {},
         {101, 105, 106},
         {"Compare ipv4 local: True: 127.0.0.1: 8080 127.0.0.1: 8080", "Filtr ipv4. Skip record"}},
        {"port 0 matches only port 0", {{"0.0.0.0", 0}}, {}, {101, 104, 105, 106}, {}},
        {"the port must be equal", {{"10.0.0.9", 444}}, {}, {105, 106}, {"Filtr ipv4. Skip record"}},
        {"an ipv6 filter leaves ipv4 rows alone",
         {{"fe80::2", 5555}},
         {},
         {101, 102, 103, 104, 106},
         {"Filtr ipv6", "Compare ipv6 remote: True fe80::2: 5555 fe80::2: 5555", "Filtr ipv6. Skip record"}},
        {"one entry of the list is enough", {{"10.0.0.1", 1}, {"127.0.0.1", 9}}, {}, {104, 105, 106}, {}},
        {"state names in any letter case",
         {},
         {"listen"},
         {101, 105},
         {"Filtr states", "Skip ip with state: ESTABLISHED"}},
        {"state 13 becomes UNKNOWN",
         {},
         {"Unknown"},
         {104},
         {"Error: ( NetStatData[total].status = 13 ) > 12", "Skip ip with state: LISTEN"}},
        {"address and state together", {{"10.0.0.5", 40000}}, {"ESTABLISHED", "LISTEN"}, {102, 105, 106}, {}},
        {"a state outside the table keeps nothing", {}, {"BOUND"}, {}, {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        freshRows();
        CNetConfig config;
        for (const Endpoint& e : c.filters)
        {
            in_addr v4{};
            in6_addr v6{};
            // The answer is 0 for text that is no address and 1 for IPv4; it decides which of the
            // two results is used and which list takes the filter.
            int family = getIPFromString(e.address, v4, v6);
            ASSERT_NE(family, 0) << e.address;
            if (family == 1)
                config.m_listIPv4.push_back(CNetConfigIP(v4, e.port));
            else
                config.m_listIPv6.push_back(CNetConfigIP(v6, e.port));
        }
        for (const char* state : c.states)
            config.m_listStates.push_back(String(state));

        TraceCapture traces;
        ASSERT_EQ(readTable(2, 4, config), eNetOk);
        ASSERT_EQ(readTable(2, 6, config), eNetOk);
        EXPECT_EQ(keptInodes(), c.kept);
        for (int i = 0; i < g_rows->total; ++i)
        {
            EXPECT_EQ(g_rows->NetStatData[i].protocol, 2);
            EXPECT_EQ(g_rows->NetStatData[i].version, g_rows->NetStatData[i].inode >= 105 ? 6 : 4);
            // Where row 104 is kept, its state 13 must have been stored as a number within the
            // table of states.
            EXPECT_LE(g_rows->NetStatData[i].status, 12u);
        }
        std::string log = traces.text();
        for (const char* trace : c.traces)
            EXPECT_NE(log.find(trace), std::string::npos) << trace << "\n" << log;
    }
}

// The store doubles when it is full and loses no row on the way; a line
// over 511 characters is read in pieces, each a line of its own.
TEST_F(TableReaderTest, GrowthAndLongLines)
{
    struct Case
    {
        int lines;
        int expectedSize;
    };
    // The store starts with room for 512 rows: 512 lines just fill it, 513 double it once to 1024,
    // and 3000 need three doublings, over 1024 and 2048 to 4096.
    const Case cases[] = {{512, 512}, {513, 1024}, {3000, 4096}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.lines);
        freshRows();
        std::string table = tableHeader(false);
        // Inodes count up with the lines, so a row lost, repeated or moved while the store grows
        // shows at its index. The remainders keep the ports within 16 bits: the highest local one
        // possible is 1024 + 59999 = 61023.
        for (int i = 0; i < c.lines; ++i)
            table += tableLine(i, "127.0.0.1", static_cast<unsigned>(1024 + i % 60000), "10.0.0.1",
                               static_cast<unsigned>(i % 65536), 1, 0,
                               100000ULL + static_cast<unsigned long long>(i));
        TableTree tree(TableTree::Tables{{"tcp", table}});
        ScopedProcRoot root(tree.dir.path());
        CNetConfig config;
        ASSERT_EQ(readTable(2, 4, config), eNetOk);
        ASSERT_EQ(g_rows->total, c.lines);
        EXPECT_EQ(g_rows->size, c.expectedSize);
        for (int i = 0; i < g_rows->total; ++i)
        {
            ASSERT_EQ(g_rows->NetStatData[i].inode, 100000ULL + static_cast<unsigned long long>(i)) << i;
            ASSERT_EQ(g_rows->NetStatData[i].local_port, static_cast<unsigned>(1024 + i % 60000)) << i;
        }
    }

    // The first line fills one 511-character piece exactly; what follows it
    // on the same line is read as a line of its own.
    freshRows();
    std::string first = tableLine(0, "127.0.0.1", 80, "0.0.0.0", 0, 10, 0, 11);
    // Takes off the newline, so that the padding and the row appended next stay on the same line
    // of the file.
    first.pop_back();
    first.resize(511, ' ');
    first += tableLine(1, "127.0.0.1", 82, "0.0.0.0", 0, 10, 0, 13);
    std::string table =
        std::string(tableHeader(false)) + first + tableLine(2, "127.0.0.1", 81, "0.0.0.0", 0, 10, 0, 12);
    TableTree tree(TableTree::Tables{{"tcp", table}});
    ScopedProcRoot root(tree.dir.path());
    CNetConfig config;
    ASSERT_EQ(readTable(2, 4, config), eNetOk);
    // The order is that of the file: 13 follows 11 on the first line, and 12 stands on the next.
    EXPECT_EQ(keptInodes(), (std::vector<unsigned long long>{11, 13, 12}));
}

// Tables that cannot be opened and pairs that name no table.
TEST_F(TableReaderTest, MissingTablesAndUnknownPairs)
{
    TableTree tree(TableTree::Tables{{"tcp", tableHeader(false)}});
    // A table that is there but cannot be read is no missing table.
    mkdir((tree.dir / "net/tcp6").c_str(), 0755);
    ScopedProcRoot root(tree.dir.path());
    struct Case
    {
        int protocol;
        int version;
        eNetResult result;
        const char* trace; // traced at MID; nullptr: the table opens and nothing fails
    };
    // The directory in place of tcp6 can be found but not read: errno 21 is EISDIR on Linux. It
    // therefore gives eNetErrInternal, while the absent udp and udp6 give eNetOpenFileFailed.
    // Protocol 3 and version 5 belong to no table.
    const Case cases[] = {
        {2, 4, eNetOk, nullptr},
        {1, 4, eNetOpenFileFailed, "Cannot open /proc/net/udp"},
        {2, 6, eNetErrInternal, "/net/tcp6 errno=21, "},
        {1, 6, eNetOpenFileFailed, "Cannot open /proc/net/udp6"},
        {3, 4, eNetErrInternal, "Internal error in readInfoNet: protocol=3, version=4"},
        {2, 5, eNetErrInternal, "Internal error in readInfoNet: protocol=2, version=5"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.trace != nullptr ? c.trace : "tcp over IPv4");
        CNetConfig config;
        TraceCapture traces;
        EXPECT_EQ(readTable(c.protocol, c.version, config), c.result);
        const std::string text = traces.text();
        if (c.trace == nullptr)
        {
            EXPECT_EQ(text.find("Cannot open"), std::string::npos) << text;
            EXPECT_EQ(text.find("Internal error"), std::string::npos) << text;
        }
        else
            EXPECT_NE(text.find(c.trace), std::string::npos) << text;
        // No case adds a row, as the one table that can be read has only its header, so the cases
        // can share one store.
        EXPECT_EQ(g_rows->total, 0);
    }
}

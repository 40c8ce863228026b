#include "linux/NetStatRowSource.h"

#include "control/NetLogger.h"

#include "ScanTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{

struct SourceCase
{
    const char* name;
    bool emptyTree;              // the namespace has no table at all
    bool tcp4, udp4, tcp6, udp6; // the tables selected
    eNetResult stopWith;         // what take answers to the first row
    eNetResult expected;         // the result: a stop is take's answer
    std::vector<unsigned long long> rows;
    std::vector<const char*> read;    // tables read, traced
    std::vector<const char*> notRead; // tables passed over
    std::vector<const char*> failed;  // tables traced as failed
};

} // namespace

// The source a scan chooses for a tree named in place of /proc reads the
// selected tables of a namespace from their text, in table order: one that
// is not there is traced and passed over, the namespace fails only when no
// table could be read (a table not selected counts as read), and a stop set
// by take ends the reading before the next table.
TEST(NetStatRowSource, TreeInPlaceOfProcReadsTheSelectedTextTables)
{
    TempDir root;
    mkdir((root / "net").c_str(), 0755);
    writeFile(root / "net/tcp", std::string(tableHeader(false)) +
                                    tableLine(0, "127.0.0.1", 80, "0.0.0.0", 0, 10, 0, 501) +
                                    tableLine(1, "127.0.0.1", 81, "0.0.0.0", 0, 10, 0, 502));
    writeFile(root / "net/udp",
              std::string(tableHeader(false)) + tableLine(0, "127.0.0.1", 53, "0.0.0.0", 0, 7, 0, 601));
    writeFile(root / "net/tcp6", tableHeader(true));
    // No udp6: IPv6 UDP is off in this tree.
    TempDir empty;
    mkdir((empty / "net").c_str(), 0755);

    const std::vector<SourceCase> cases = {
        {"all",
         false,
         true,
         true,
         true,
         true,
         eNetOk,
         eNetOk,
         {501, 502, 601},
         {"TCPv4", "UDPv4", "TCPv6", "UDPv6"},
         {},
         {"UDPv6"}},
        {"some",
         false,
         false,
         true,
         false,
         true,
         eNetOk,
         eNetOk,
         {601},
         {"UDPv4", "UDPv6"},
         {"TCPv4", "TCPv6"},
         {"UDPv6"}},
        {"only a missing one",
         false,
         false,
         false,
         false,
         true,
         eNetOk,
         eNetOk,
         {},
         {"UDPv6"},
         {"TCPv4", "UDPv4", "TCPv6"},
         {"UDPv6"}},
        {"none",
         false,
         false,
         false,
         false,
         false,
         eNetOk,
         eNetOk,
         {},
         {},
         {"TCPv4", "UDPv4", "TCPv6", "UDPv6"},
         {}},
        {"stopped",
         false,
         true,
         true,
         true,
         true,
         eNetCanNotGetuser,
         eNetCanNotGetuser,
         {501},
         {"TCPv4"},
         {"UDPv4", "TCPv6", "UDPv6"},
         {}},
        // A stop with the code of a table that could not be read is still
        // take's: no table is traced as failed.
        {"stopped as a broken table would be",
         false,
         true,
         true,
         true,
         true,
         eNetErrInternal,
         eNetErrInternal,
         {501},
         {"TCPv4"},
         {"UDPv4", "TCPv6", "UDPv6"},
         {}},
        {"nothing there",
         true,
         true,
         true,
         true,
         true,
         eNetOk,
         eNetOpenFileFailed,
         {},
         {"TCPv4", "UDPv4", "TCPv6", "UDPv6"},
         {},
         {"TCPv4", "UDPv4", "TCPv6", "UDPv6"}},
    };
    for (const SourceCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        TraceCapture trace;
        CNetConfig config;
        config.m_oProtocol.m_bTcp4 = c.tcp4;
        config.m_oProtocol.m_bUdp4 = c.udp4;
        config.m_oProtocol.m_bTcp6 = c.tcp6;
        config.m_oProtocol.m_bUdp6 = c.udp6;
        const std::string tree = c.emptyTree ? empty.path() : root.path();
        std::vector<unsigned long long> rows;
        CNetRowsRead read{eNetOk, false};
        {
            CNetLogger log(__LINE__, __FILE__, "test");
            std::unique_ptr<CNetRowSource> source = makeRowSource(tree);
            read = source->readNamespace(log, CNetNamespaceSource{0, tree + "/net", -1, true, 0}, config,
                                         [&](InfoNet& row)
                                         {
                                             rows.push_back(row.inode);
                                             return c.stopWith;
                                         });
        }
        const std::string traces = trace.text();
        EXPECT_EQ(read.m_eResult, c.expected);
        EXPECT_EQ(read.m_bStopped, c.stopWith != eNetOk);
        EXPECT_EQ(rows, c.rows);
        EXPECT_EQ(traces.find("sock_diag"), std::string::npos) << traces;
        const std::string from = " read from the text table in " + tree + "/net";
        for (const char* table : c.read)
            EXPECT_NE(traces.find(table + from), std::string::npos) << table << "\n" << traces;
        for (const char* table : c.notRead)
            EXPECT_EQ(traces.find(table + from), std::string::npos) << table << "\n" << traces;
        for (const char* table : c.failed)
            EXPECT_NE(traces.find(std::string("readInfoNet ") + table + " failed code="), std::string::npos)
                << table << "\n"
                << traces;
        if (c.failed.empty())
        {
            EXPECT_EQ(traces.find(" failed code="), std::string::npos) << traces;
        }
    }
}

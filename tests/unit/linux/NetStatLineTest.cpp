#include "linux/text/NetStatLine.h"

#include "ScanTestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace
{

// getline drops the newline, so it is put back: the parser gets lines that end as they do in a
// table. A last line without a newline gains one too.
std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line + "\n");
    return lines;
}

} // namespace

// Lines of all four real tables, and lines that must not count.
TEST(TableLineParser, RealAndBrokenLines)
{
    // Index 0 is the header, so sockets start at index 1; the cases below need two socket lines in
    // the tcp fixture and one in each of the others.
    const std::vector<std::string> tcp = linesOf(fixture("tcp"));
    const std::vector<std::string> tcp6 = linesOf(fixture("tcp6"));
    const std::vector<std::string> udp = linesOf(fixture("udp"));
    const std::vector<std::string> udp6 = linesOf(fixture("udp6"));
    // The newline is cut off and set again behind 600 spaces, so the fields stay at the front and
    // the padding alone passes 511 characters.
    const std::string longLine = tcp[1].substr(0, tcp[1].size() - 1) + std::string(600, ' ') + "\n";
    const std::string state13 = tableLine(7, "127.0.0.1", 9, "0.0.0.0", 0, 13, 0, 4242);

    struct Case
    {
        // The fields after counts are compared only when counts is true; the other cases fill them
        // with empty values.
        const char* name;
        std::string line;
        int version;
        bool counts;
        const char* local;
        unsigned localPort;
        const char* remote;
        unsigned remotePort;
        unsigned status;
        unsigned uid;
        unsigned long long inode;
    };
    // States are decimal here but hexadecimal in the tables: a listener's 0A is 10. The line cut
    // before " 10958" loses its last field, the inode, and so falls short of 8 conversions.
    const Case cases[] = {
        {"tcp header", tcp[0], 4, false, "", 0, "", 0, 0, 0, 0},
        {"tcp6 header", tcp6[0], 6, false, "", 0, "", 0, 0, 0, 0},
        {"udp header", udp[0], 4, false, "", 0, "", 0, 0, 0, 0},
        {"tcp listener", tcp[1], 4, true, "127.0.0.1", 36159, "0.0.0.0", 0, 10, 0, 10956},
        {"tcp established", tcp[2], 4, true, "127.0.0.1", 36159, "127.0.0.1", 50692, 1, 0, 10958},
        {"udp wide slot", udp[1], 4, true, "127.0.0.1", 56534, "0.0.0.0", 0, 7, 0, 10962},
        {"tcp6 listener", tcp6[1], 6, true, "::1", 40007, "::", 0, 10, 0, 10961},
        {"udp6 unconnected", udp6[1], 6, true, "::1", 44860, "::", 0, 7, 0, 10963},
        {"tcp line cut before the inode", tcp[2].substr(0, tcp[2].find(" 10958")), 4, false, "", 0, "", 0, 0,
         0, 0},
        {"tcp6 line cut in the address", tcp6[1].substr(0, 30), 6, false, "", 0, "", 0, 0, 0, 0},
        {"ipv4 line read as ipv6", tcp[1], 6, false, "", 0, "", 0, 0, 0, 0},
        {"line over 511 characters", longLine, 4, true, "127.0.0.1", 36159, "0.0.0.0", 0, 10, 0, 10956},
        {"state 13 is read as is", state13, 4, true, "127.0.0.1", 9, "0.0.0.0", 0, 13, 0, 4242},
        {"empty line", "\n", 4, false, "", 0, "", 0, 0, 0, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        InfoNet row;
        std::memset(&row, 0, sizeof row);
        int converted = parseInfoNetLine(c.line.c_str(), c.version, &row);
        // An IPv6 address is printed as four words where IPv4 has one, so two addresses add six
        // conversions: 8 + 6 = 14.
        ASSERT_EQ(converted == (c.version == 6 ? 14 : 8), c.counts)
            << converted << " conversions: " << c.line;
        if (!c.counts)
            continue;
        int family = c.version == 6 ? AF_INET6 : AF_INET;
        EXPECT_EQ(ntop(family, c.version == 6 ? static_cast<void*>(&row.local_addr6) : &row.local_addr),
                  c.local);
        EXPECT_EQ(ntop(family, c.version == 6 ? static_cast<void*>(&row.remote_addr6) : &row.remote_addr),
                  c.remote);
        EXPECT_EQ(row.local_port, c.localPort);
        EXPECT_EQ(row.remote_port, c.remotePort);
        EXPECT_EQ(row.status, c.status);
        EXPECT_EQ(row.uid, c.uid);
        EXPECT_EQ(row.inode, c.inode);
        // The other family's fields stay zero.
        in6_addr zero6{};
        in_addr zero4{};
        // Choosing the wrong address field for a version would show here as bytes that are no
        // longer zero.
        if (c.version == 6)
            EXPECT_EQ(std::memcmp(&row.local_addr, &zero4, sizeof zero4), 0);
        else
            EXPECT_EQ(std::memcmp(&row.local_addr6, &zero6, sizeof zero6), 0);
    }
}

// Numbers past the range of their conversion, signs and 0x prefixes come out
// as the C library's scanner reads the same line with the table's template.
TEST(TableLineParser, OutOfRangeNumbersReadAsTheCLibraryReadsThem)
{
    // The values sit at or beyond type limits: 4294967296 is 2^32, one more than 32 bits hold, and
    // -9223372036854775809 is one below the smallest long long.
    const char* const lines[] = {
        "0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 4242",
        "0: 0100007F:FFFFFFFFFFFFFFFF 00000000:0 0A 0:0 0:0 0 4294967296 0 99999999999999999999",
        "0: 1FFFFFFFF0100007F:10000000000000000 0x0:-1 +0A 0:0 0:0 0 -1 0 -9223372036854775809",
        "0: 0100007F:0x1F90 0:0 FFFFFFFFFFFFFFFFF 0:0 0:0 0 18446744073709551615 0 9223372036854775807",
    };
    for (const char* line : lines)
    {
        SCOPED_TRACE(line);
        // Zero like the row below, so a conversion that stores nothing compares equal on both
        // sides.
        unsigned long local = 0;
        unsigned long remote = 0;
        unsigned int localPort = 0;
        unsigned int remotePort = 0;
        unsigned int status = 0;
        int uid = 0;
        int timeout = 0;
        long long inode = 0;
        // The template of the IPv4 tables.
        const int expected = std::sscanf(line, "%*u: %lX:%x %lX:%x %x %*X:%*X %*x:%*X %*x %d %d %lld", &local,
                                         &localPort, &remote, &remotePort, &status, &uid, &timeout, &inode);
        InfoNet row;
        std::memset(&row, 0, sizeof row);
        ASSERT_EQ(parseInfoNetLine(line, 4, &row), expected);
        // %lX stores an unsigned long, which may be 64 bits wide; the cast keeps the low 32 bits,
        // the size of an IPv4 address.
        const uint32_t localWord = static_cast<uint32_t>(local);
        const uint32_t remoteWord = static_cast<uint32_t>(remote);
        EXPECT_EQ(std::memcmp(&row.local_addr, &localWord, sizeof localWord), 0);
        EXPECT_EQ(std::memcmp(&row.remote_addr, &remoteWord, sizeof remoteWord), 0);
        EXPECT_EQ(row.local_port, localPort);
        EXPECT_EQ(row.remote_port, remotePort);
        EXPECT_EQ(row.status, status);
        // %d reads a signed number while the row's field is compared as unsigned: -1 becomes
        // 4294967295.
        EXPECT_EQ(row.uid, static_cast<unsigned int>(uid));
        EXPECT_EQ(row.inode, static_cast<unsigned long long>(inode));
    }
}

// An address that lay in memory as the bytes B comes back as B, whatever the
// machine's byte order; the port is a plain hexadecimal number.
TEST(TableLineParser, AddressBytesSurviveTheKernelsWordOrder)
{
    const char* addresses[] = {"127.0.0.1", "10.1.2.3",  "192.168.255.1",
                               "::1",       "fe80::1:2", "2001:db8::ff00:42:8329"};
    for (const char* text : addresses)
    {
        SCOPED_TRACE(text);
        bool v6 = std::strchr(text, ':') != nullptr;
        unsigned char bytes[16] = {0};
        ASSERT_EQ(inet_pton(v6 ? AF_INET6 : AF_INET, text, bytes), 1);
        // The ports are given in hexadecimal and checked in decimal below: 0x16 is 22 and 0xC604
        // is 50692.
        std::string line = tableLine(0, text, 0x16, text, 0xC604, 1, 1000, 77);
        InfoNet row;
        std::memset(&row, 0, sizeof row);
        ASSERT_EQ(parseInfoNetLine(line.c_str(), v6 ? 6 : 4, &row), v6 ? 14 : 8) << line;
        const void* local = v6 ? static_cast<const void*>(&row.local_addr6) : &row.local_addr;
        const void* remote = v6 ? static_cast<const void*>(&row.remote_addr6) : &row.remote_addr;
        EXPECT_EQ(std::memcmp(local, bytes, v6 ? 16 : 4), 0);
        EXPECT_EQ(std::memcmp(remote, bytes, v6 ? 16 : 4), 0);
        EXPECT_EQ(row.local_port, 22u);
        EXPECT_EQ(row.remote_port, 50692u);
    }
}

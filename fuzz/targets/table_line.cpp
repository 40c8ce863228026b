// One line of a socket table, read as an IPv4 and as an IPv6 line. The line
// parser must convert exactly what the C library's scanner makes of the
// table's template, and a complete row printed in the kernel's layout must
// parse back to itself.
#include "FuzzSupport.h"
#include "linux/text/NetStatLine.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace
{

// Through variables: the templates' "%08X" is what the table reader has
// always used, and compilers warn about a 0 in a scanf width.
const char* const kTemplate4 = "%*u: %lX:%x %lX:%x %x %*X:%*X %*x:%*X %*x %d %d %lld";
const char* const kTemplate6 =
    "%*u: %08X%08X%08X%08X:%x %08X%08X%08X%08X:%x %x %*X:%*X %*x:%*X %*x %d %d %lld";

void storeWord(void* address, std::size_t index, uint32_t word)
{
    std::memcpy(static_cast<unsigned char*>(address) + 4 * index, &word, sizeof word);
}

uint32_t word(const void* address, std::size_t index)
{
    uint32_t w = 0;
    std::memcpy(&w, static_cast<const unsigned char*>(address) + 4 * index, sizeof w);
    return w;
}

void zero(InfoNet& row)
{
    std::memset(&row, 0, sizeof row);
}

bool sameRow(const InfoNet& a, const InfoNet& b)
{
    return a.inode == b.inode && std::memcmp(&a.local_addr, &b.local_addr, sizeof a.local_addr) == 0 &&
           std::memcmp(&a.remote_addr, &b.remote_addr, sizeof a.remote_addr) == 0 &&
           std::memcmp(&a.local_addr6, &b.local_addr6, sizeof a.local_addr6) == 0 &&
           std::memcmp(&a.remote_addr6, &b.remote_addr6, sizeof a.remote_addr6) == 0 &&
           a.local_port == b.local_port && a.remote_port == b.remote_port && a.protocol == b.protocol &&
           a.version == b.version && a.status == b.status && a.uid == b.uid && a.pid == b.pid &&
           a.file_size == b.file_size && a.path == b.path;
}

// What the C library makes of an IPv4 line: the count and the stored values.
int scan4(const char* line, InfoNet& row)
{
    unsigned long local = 0;
    unsigned long remote = 0;
    unsigned int localPort = 0, remotePort = 0, state = 0;
    int uid = 0, timeout = 0;
    long long inode = 0;
    int n = std::sscanf(line, kTemplate4, &local, &localPort, &remote, &remotePort, &state, &uid, &timeout,
                        &inode);
    n = n < 0 ? 0 : n;
    zero(row);
    if (n >= 1)
        storeWord(&row.local_addr, 0, static_cast<uint32_t>(local));
    if (n >= 2)
        row.local_port = localPort;
    if (n >= 3)
        storeWord(&row.remote_addr, 0, static_cast<uint32_t>(remote));
    if (n >= 4)
        row.remote_port = remotePort;
    if (n >= 5)
        row.status = state;
    if (n >= 6)
        row.uid = static_cast<unsigned int>(uid);
    if (n >= 8)
        row.inode = static_cast<unsigned long long>(inode);
    return n;
}

int scan6(const char* line, InfoNet& row)
{
    unsigned int w[8] = {};
    unsigned int localPort = 0, remotePort = 0, state = 0;
    int uid = 0, timeout = 0;
    long long inode = 0;
    int n = std::sscanf(line, kTemplate6, &w[0], &w[1], &w[2], &w[3], &localPort, &w[4], &w[5], &w[6], &w[7],
                        &remotePort, &state, &uid, &timeout, &inode);
    n = n < 0 ? 0 : n;
    zero(row);
    for (int i = 0; i < 4 && i < n; ++i)
        storeWord(&row.local_addr6, static_cast<std::size_t>(i), w[i]);
    if (n >= 5)
        row.local_port = localPort;
    for (int i = 0; i < 4 && 5 + i < n; ++i)
        storeWord(&row.remote_addr6, static_cast<std::size_t>(i), w[4 + i]);
    if (n >= 10)
        row.remote_port = remotePort;
    if (n >= 11)
        row.status = state;
    if (n >= 12)
        row.uid = static_cast<unsigned int>(uid);
    if (n >= 14)
        row.inode = static_cast<unsigned long long>(inode);
    return n;
}

// The row as the kernel prints it (slot, endpoints, state, queues, timers,
// retransmits, uid, timeout, inode), with the inode in the signed form that
// the template reads.
std::string print(const InfoNet& row, int version)
{
    char line[512];
    int n = 0;
    if (version == 4)
        n = std::snprintf(
            line, sizeof line, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lld\n", 0,
            word(&row.local_addr, 0), row.local_port, word(&row.remote_addr, 0), row.remote_port, row.status,
            0u, 0u, 0u, 0ul, 0u, row.uid, 0, static_cast<long long>(row.inode));
    else
        n = std::snprintf(
            line, sizeof line,
            "%4d: %08X%08X%08X%08X:%04X %08X%08X%08X%08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d "
            "%lld\n",
            0, word(&row.local_addr6, 0), word(&row.local_addr6, 1), word(&row.local_addr6, 2),
            word(&row.local_addr6, 3), row.local_port, word(&row.remote_addr6, 0), word(&row.remote_addr6, 1),
            word(&row.remote_addr6, 2), word(&row.remote_addr6, 3), row.remote_port, row.status, 0u, 0u, 0u,
            0ul, 0u, row.uid, 0, static_cast<long long>(row.inode));
    fuzz::check(n > 0 && static_cast<std::size_t>(n) < sizeof line, "a row does not print");
    return line;
}

void checkLine(const char* line, int version)
{
    InfoNet parsed;
    zero(parsed);
    int count = parseInfoNetLine(line, version, &parsed);
    InfoNet expected;
    int expectedCount = version == 4 ? scan4(line, expected) : scan6(line, expected);
    fuzz::check(count == expectedCount, "the line parser converts a different number of fields than sscanf");
    fuzz::check(sameRow(parsed, expected), "the line parser stores other values than sscanf");

    if (count != (version == 4 ? 8 : 14))
        return;
    std::string again = print(parsed, version);
    InfoNet reparsed;
    zero(reparsed);
    fuzz::check(parseInfoNetLine(again.c_str(), version, &reparsed) == count, "a printed row does not parse");
    fuzz::check(sameRow(parsed, reparsed), "a printed row parses to another row");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t length)
{
    // The reader hands the parser NUL-terminated text: an embedded NUL ends it.
    std::string line(reinterpret_cast<const char*>(data), length);
    checkLine(line.c_str(), 4);
    checkLine(line.c_str(), 6);
    return 0;
}

// Writes a netstat.dat of many connection records, for timing report mode.
//
//   make_records COUNT FILE
//
// The records look like a long collection period on a busy machine: a dozen
// signed programs under a few users, IPv4 and IPv6 endpoints spread over
// many hosts and ports, TCP and UDP, the usual states, restarts (new pids)
// and first/last seen times over a day. The values come from a fixed seed,
// so every run writes the same file. Prints the number of records written.

#include "NetScanner.h"
#include "NetSerializer.h"
#include "NetStat.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

namespace
{

// A fixed-seed generator: the same file on every run and machine.
class Numbers
{
public:
    // Returns a value from 0 to bound - 1; bound must not be 0, as it is the divisor. Each call
    // advances the state once, so a draw added or moved anywhere changes the records that follow.
    unsigned int next(unsigned int bound)
    {
        // Unsigned arithmetic wraps modulo 2^64 by definition, so the sequence does not depend on
        // the platform.
        m_ullState = m_ullState * 6364136223846793005ULL + 1442695040888963407ULL;
        // The low bits of such a generator repeat quickly, the lowest simply alternating, so only
        // the top 31 bits are used.
        return static_cast<unsigned int>((m_ullState >> 33) % bound);
    }

private:
    unsigned long long m_ullState = 0x2545F4914F6CDD1DULL;
};

// The three fields enter a key together, so a path always appears with the same guid and size.
struct Program
{
    const char* guid;
    const char* path;
    unsigned long long size;
};

// The pick is bounded by the table's length, so adding or removing a row alters the generated file
// well beyond that row's records.
const Program kPrograms[] = {
    {"{3F2504E0-4F89-11D3-9A0C-0305E82C3301}", "/usr/lib/firefox/firefox", 712488},
    {"{6B29FC40-CA47-1067-B31D-00DD010662DA}", "/usr/bin/ssh", 1003704},
    {"{21EC2020-3AEA-1069-A2DD-08002B30309D}", "/usr/sbin/sshd", 1269648},
    {"{7C9E6679-7425-40DE-944B-E07FC1F90AE7}", "/usr/sbin/nginx", 1285112},
    {"{16FD2706-8BAF-433B-82EB-8C7FADA847DA}", "/usr/lib/postgresql/15/bin/postgres", 9622056},
    {"{886313E1-3B8A-5372-9B90-0C9AEE199E5D}", "/usr/bin/curl", 260328},
    {"{A8098C1A-F86E-11DA-BD1A-00112444BE1E}", "/opt/agent/bin/collector", 4410312},
    {"{E902893A-9D22-3C7E-A7B8-D6E313B71D9F}", "/usr/sbin/chronyd", 342160},
    {"{1B4E28BA-2FA1-11D2-883F-0016D3CCA427}", "/usr/lib/thunderbird/thunderbird", 694312},
    {"{9C858901-8A57-4791-81FE-4C455B099BC9}", "/usr/sbin/named", 625144},
    {"{C56A4180-65AA-42EC-A945-5FD21DEC0538}", "/usr/local/bin/backup-client", 18230456},
    {"{0AB1C2D3-E4F5-4A6B-8C7D-9E0F1A2B3C4D}", "/usr/bin/python3.11", 6831704},
};

const char* const kUsers[] = {"root", "www-data", "postgres", "alice", "bob", "backup", "_chrony", "1001"};
// ESTABLISHED fills three of the nine slots, so about a third of the TCP records get it.
const char* const kStates[] = {"ESTABLISHED", "ESTABLISHED", "ESTABLISHED", "TIME_WAIT", "CLOSE_WAIT",
                               "SYN_SENT",    "LISTEN",      "FIN_WAIT2",   "LAST_ACK"};
const unsigned int kWellKnownPorts[] = {22, 53, 80, 123, 443, 993, 5432, 8080, 8443};

// Local hosts lie in 192.168.0 to 192.168.3 and end in 2 to 251. For remote ones the first number
// stays at 223 or less, below the multicast range, and the last runs from 1 to 254.
String ipv4(Numbers& n, bool local)
{
    // One draw per statement: the order of function arguments is unspecified.
    char text[32];
    if (local)
    {
        const unsigned int subnet = n.next(4);
        const unsigned int host = 2 + n.next(250);
        std::snprintf(text, sizeof text, "192.168.%u.%u", subnet, host);
    }
    else
    {
        unsigned int part[4];
        part[0] = 1 + n.next(223);
        part[1] = n.next(256);
        part[2] = n.next(256);
        part[3] = 1 + n.next(254);
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", part[0], part[1], part[2], part[3]);
    }
    return String(text);
}

// Groups are printed in hex without leading zeros: subnet 10 and host 4660 give
// 2001:db8:0:a::1234. The host part is at least 1, so no address ends in a bare "::".
String ipv6(Numbers& n, bool local)
{
    char text[64];
    if (local)
    {
        const unsigned int subnet = n.next(16);
        const unsigned int host = 1 + n.next(0xfffe);
        std::snprintf(text, sizeof text, "2001:db8:0:%x::%x", subnet, host);
    }
    else
    {
        unsigned int part[4];
        part[0] = n.next(0xffff);
        part[1] = n.next(0xffff);
        part[2] = n.next(0xffff);
        part[3] = 1 + n.next(0xfffe);
        std::snprintf(text, sizeof text, "2a00:%x:%x:%x::%x", part[0], part[1], part[2], part[3]);
    }
    return String(text);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
    {
        std::fprintf(stderr, "usage: make_records COUNT FILE\n");
        return 2;
    }
    const unsigned long count = std::strtoul(argv[1], nullptr, 10);

    CNetScanner scanner;
    Numbers n;
    const unsigned long long dayStart = 1718000000ULL;
    // The condition tests the map's size, not the number of rounds, because emplace adds nothing
    // when the key already exists. A duplicate costs another round, and the loop ends with exactly
    // count records; a count of 0 stores an empty map.
    while (scanner.m_mapNetStat.size() < count)
    {
        const Program& program = kPrograms[n.next(sizeof kPrograms / sizeof kPrograms[0])];
        // On average one record in four is IPv6, one in six is UDP and one in three has the server
        // at the local end.
        const bool v6 = n.next(4) == 0;
        const bool udp = n.next(6) == 0;
        const bool server = n.next(3) == 0;
        const unsigned int wellKnown =
            kWellKnownPorts[n.next(sizeof kWellKnownPorts / sizeof kWellKnownPorts[0])];
        // Gives 32768 to 60999, the default range Linux uses for outgoing connections.
        const unsigned int ephemeral = 32768 + n.next(28232);
        const char* user = kUsers[n.next(sizeof kUsers / sizeof kUsers[0])];
        String local = v6 ? ipv6(n, true) : ipv4(n, true);
        String remote = v6 ? ipv6(n, false) : ipv4(n, false);
        const unsigned long long pid = 300 + n.next(60000);
        // The server flag decides which end gets the well-known port. With 443 and 40000, a server
        // record is local 443 to remote 40000, and a client record is the reverse.
        CNetStatKey key(String(program.guid), String(user), String(program.path), std::move(local),
                        server ? wellKnown : ephemeral, std::move(remote), server ? ephemeral : wellKnown,
                        String(udp ? "UDP" : "TCP"), v6 ? 6u : 4u, pid, program.size, String());
        CNetStatTimestamps times;
        times.m_ullStartTime = dayStart + n.next(86400);
        // Adds 0 to 3599 seconds to the start, so a record never ends before it begins.
        times.m_ullEndTime = times.m_ullStartTime + n.next(3600);
        // UDP records take no draw for the state, so the next record starts one step earlier in
        // the sequence than after a TCP one.
        times.m_strProtocolState =
            String(udp ? "CLOSED" : kStates[n.next(sizeof kStates / sizeof kStates[0])]);
        scanner.m_mapNetStat.emplace(std::move(key), std::move(times));
    }

    CNetSerializer serializer;
    if (serializer.Open(argv[2], "wb") != eNetOk)
    {
        std::fprintf(stderr, "make_records: cannot create %s\n", argv[2]);
        return 1;
    }
    // The result of Close counts as part of the write, so the records line is printed only after
    // both calls succeeded.
    if (scanner.SerializeNetStat(serializer) != eNetOk || serializer.Close() != eNetOk)
    {
        std::fprintf(stderr, "make_records: writing %s failed\n", argv[2]);
        return 1;
    }
    std::printf("records=%zu\n", scanner.m_mapNetStat.size());
    return 0;
}

/*
 * Describes the kernel's TCP and UDP socket tables as constant rows and finds a row by configured
 * protocol and version, or by address family and IP protocol. Rows of one IP version share a line
 * layout. Searches scan in array order and return pointers into static data, or null when nothing
 * matches.
 */
#include "linux/NetStatTables.h"

#include <netinet/in.h>
#include <sys/socket.h>

// The position is the state number, so 10 is LISTEN; a name inserted in between would shift all
// those after it.
const char* const states[kNetStateCount] = {
    "UNKNOWN", "ESTABLISHED", "SYN_SENT", "SYN_RCVD", "FIN_WAIT1", "FIN_WAIT2", "TIME_WAIT",
    "CLOSED",  "CLOSE_WAIT",  "LAST_ACK", "LISTEN",   "CLOSING",   "UNKNOWN",
};

namespace
{

const CNetLineLayout kLine4{1, 0, 8, "Skip ipv4 != 8, Line = %s"};
// Two addresses of four words instead of one add six conversions to the eight of IPv4, hence 14.
const CNetLineLayout kLine6{4, 8, 14, "Skip ipv6 != 14, Line = %s"};

} // namespace

const CNetTable kNetTables[kNetTableCount] = {
    {2, 4, "TCPv4", "TCP", "/tcp", "Cannot open /proc/net/tcp", "readInfoNet TCPv4 failed code=%s", AF_INET,
     IPPROTO_TCP, &kLine4},
    {1, 4, "UDPv4", "UDP", "/udp", "Cannot open /proc/net/udp", "readInfoNet UDPv4 failed code=%s", AF_INET,
     IPPROTO_UDP, &kLine4},
    {2, 6, "TCPv6", "TCP", "/tcp6", "Cannot open /proc/net/tcp6", "readInfoNet TCPv6 failed code=%s",
     AF_INET6, IPPROTO_TCP, &kLine6},
    {1, 6, "UDPv6", "UDP", "/udp6", "Cannot open /proc/net/udp6", "readInfoNet UDPv6 failed code=%s",
     AF_INET6, IPPROTO_UDP, &kLine6},
};

int netTableIndex(int protocol, int version)
{
    for (int i = 0; i < kNetTableCount; ++i)
        if (kNetTables[i].m_nProtocol == protocol && kNetTables[i].m_nVersion == version)
            return i;
    return -1;
}

const CNetTable* netTable(int protocol, int version)
{
    const int index = netTableIndex(protocol, version);
    return index < 0 ? nullptr : &kNetTables[index];
}

const CNetTable* netTableOf(int family, int ipProtocol)
{
    for (const CNetTable& table : kNetTables)
        if (table.m_nFamily == family && table.m_nIpProtocol == ipProtocol)
            return &table;
    return nullptr;
}

const char* netProtocolType(int protocol)
{
    // Both versions of a protocol carry the same type text, so the first match is enough.
    for (const CNetTable& table : kNetTables)
        if (table.m_nProtocol == protocol)
            return table.m_szType;
    return nullptr;
}

const CNetLineLayout& netLineLayout(int version)
{
    return version == 6 ? kLine6 : kLine4;
}

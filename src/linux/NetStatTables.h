#ifndef BRENQUIL_NETSTATTABLES_H
#define BRENQUIL_NETSTATTABLES_H

// The kernel's socket tables, each described once: what names it in the
// configuration (protocol code and IP version), where its text lives, how
// the kernel's socket dump asks for it, how its lines are laid out, and the
// texts every reader traces about it. The state names and the order of the
// tables are declared with the program's interface (linux/NetStatScaner.h).

#include "linux/NetStatScaner.h"

// How one line of a text table gives its endpoints: each address in words
// of 32 bits, hexadecimal, of a fixed width or any, and what a complete
// line counts as conversions.
struct CNetLineLayout
{
    int m_nAddressWords;     // 1 for IPv4, 4 for IPv6
    int m_nWordWidth;        // digits of one word; 0: as many as there are
    int m_nConversions;      // of a complete line: 8 or 14
    const char* m_szSkipped; // the trace of a line with fewer
};

struct CNetTable
{
    int m_nProtocol;         // 2 TCP, 1 UDP, as the configuration and the rows code it
    int m_nVersion;          // 4 or 6
    const char* m_szName;    // "TCPv4"
    const char* m_szType;    // "TCP", the info's protocol type
    const char* m_szFile;    // "/tcp", in a namespace's net directory
    const char* m_szMissing; // the trace of a table that is not there
    const char* m_szFailed;  // the trace of a table that gave nothing, with the result code
    int m_nFamily;           // AF_INET or AF_INET6, for the socket dump
    int m_nIpProtocol;       // IPPROTO_TCP or IPPROTO_UDP, for the socket dump
    const CNetLineLayout* m_pLayout;
};

// In the order of netTableIndex.
extern const CNetTable kNetTables[kNetTableCount];

// The table of that pair, or null for a pair that is none.
const CNetTable* netTable(int protocol, int version);
// The table of a kernel socket by its address family and IP protocol
// (AF_INET6, IPPROTO_UDP), or null for a socket in none.
const CNetTable* netTableOf(int family, int ipProtocol);
// The protocol type text ("TCP", "UDP") of a protocol code, or null.
const char* netProtocolType(int protocol);
// The line layout of version 6, and of IPv4 for any other version.
const CNetLineLayout& netLineLayout(int version);

// The name of a state number, "UNKNOWN" past the last one.
inline const char* netStateName(unsigned int state)
{
    return states[state < kNetStateCount ? state : 0];
}

#endif

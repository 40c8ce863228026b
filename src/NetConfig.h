#ifndef BRENQUIL_NETCONFIG_H
#define BRENQUIL_NETCONFIG_H

#include "NetSerializer.h"
#include "platform/String.h"

#include <list>
#include <map>
#include <netinet/in.h>

class CNetLogger;
class Node;
class StringMap;

// One address-and-port endpoint filter.
class CNetConfigIP
{
public:
    CNetConfigIP() {}
    CNetConfigIP(in_addr& addr, unsigned int port);
    CNetConfigIP(in6_addr& addr, unsigned int port);

    bool compareIPv4(const in_addr& addr, unsigned int port) const;
    bool compareIPv6(const in6_addr& addr, unsigned int port) const;

    unsigned int m_nPort = 0;
    in_addr m_inAddr{};
    in6_addr m_in6Addr{};
};

CNetSerializer& operator<<(CNetSerializer& s, const CNetConfigIP& ip);
CNetSerializer& operator>>(CNetSerializer& s, CNetConfigIP& ip);

// 1 for IPv4 (ipv4 filled), 2 for IPv6 (ipv6 filled), 0 for neither.
int getIPFromString(const char* text, in_addr& ipv4, in6_addr& ipv6);

class CNetConfigProtocol
{
public:
    bool searchProtocol(int protocol, int version) const;

    bool m_bTcp4 = false;
    bool m_bTcp6 = false;
    bool m_bUdp4 = false;
    bool m_bUdp6 = false;
};

CNetSerializer& operator<<(CNetSerializer& s, const CNetConfigProtocol& protocol);
CNetSerializer& operator>>(CNetSerializer& s, CNetConfigProtocol& protocol);

struct CNetStringLess
{
    bool operator()(const String& a, const String& b) const { return a.compareTo(b, 0) < 0; }
};

class CNetConfigPartition
{
public:
    int setPartitionData();

    bool m_bReserved1 = false;
    bool m_bReserved2 = false;
    std::map<String, String, CNetStringLess> m_mapPartitionData;
};

CNetSerializer& operator<<(CNetSerializer& s, const CNetConfigPartition& partition);
CNetSerializer& operator>>(CNetSerializer& s, CNetConfigPartition& partition);

// Set by the first ConnectionStatus "all" of the process and never reset:
// from then on every ConnectionStatus element empties the state list.
extern bool g_bNetConfigAllStates;

// Which socket tables a snapshot reads, which states and endpoints it keeps.
class CNetConfig
{
public:
    int ParseXmlConfig(const Node* node);
    int ParseXmlIpFilter(const StringMap& attributes, CNetLogger& log);
    int setProtocolValue(String protocol, String version);
    void checkProtocol();

    CNetConfigProtocol m_oProtocol;
    std::list<String> m_listStates;
    std::list<CNetConfigIP> m_listIPv4;
    std::list<CNetConfigIP> m_listIPv6;
    CNetConfigPartition m_oPartition;
};

CNetSerializer& operator<<(CNetSerializer& s, const CNetConfig& config);
CNetSerializer& operator>>(CNetSerializer& s, CNetConfig& config);

#endif

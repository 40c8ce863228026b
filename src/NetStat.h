#ifndef BRENQUIL_NETSTAT_H
#define BRENQUIL_NETSTAT_H

#include "NetSerializer.h"
#include "platform/String.h"

// The key of one recorded connection.
class CNetStatKey
{
public:
    CNetStatKey() = default;
    CNetStatKey(const CNetStatKey&) = default;
    CNetStatKey& operator=(const CNetStatKey&) = default;
    CNetStatKey(CNetStatKey&&) noexcept = default;
    CNetStatKey& operator=(CNetStatKey&&) noexcept = default;
    CNetStatKey(String guid, String user, String path, String srcAddress, unsigned int srcPort,
                String dstAddress, unsigned int dstPort, String protocolType, unsigned int protocolVersion,
                unsigned long long pid, unsigned long long size, String reserved);

    bool operator<(const CNetStatKey& other) const;

    unsigned long long m_ullPid = 0;
    unsigned long long m_ullSize = 0;
    unsigned int m_nSrcPort = 0;
    unsigned int m_nDstPort = 0;
    unsigned int m_nProtocolVersion = 0;
    String m_strGuid;
    String m_strUser;
    String m_strPath;
    String m_strSrcAddress;
    String m_strDstAddress;
    String m_strProtocolType;
    String m_strReserved;
};

CNetSerializer& operator<<(CNetSerializer& s, const CNetStatKey& key);
CNetSerializer& operator>>(CNetSerializer& s, CNetStatKey& key);

// When a connection was first and last seen, and its state.
class CNetStatTimestamps
{
public:
    unsigned long long m_ullStartTime = 0;
    unsigned long long m_ullEndTime = 0;
    String m_strProtocolState;
};

CNetSerializer& operator<<(CNetSerializer& s, const CNetStatTimestamps& times);
CNetSerializer& operator>>(CNetSerializer& s, CNetStatTimestamps& times);

#endif

#include "NetStat.h"

#include <utility>

CNetStatKey::CNetStatKey(String guid, String user, String path, String srcAddress, unsigned int srcPort,
                         String dstAddress, unsigned int dstPort, String protocolType,
                         unsigned int protocolVersion, unsigned long long pid, unsigned long long size,
                         String reserved)
    : m_ullPid(pid), m_ullSize(size), m_nSrcPort(srcPort), m_nDstPort(dstPort),
      m_nProtocolVersion(protocolVersion), m_strGuid(std::move(guid)), m_strUser(std::move(user)),
      m_strPath(std::move(path)), m_strSrcAddress(std::move(srcAddress)),
      m_strDstAddress(std::move(dstAddress)), m_strProtocolType(std::move(protocolType)),
      m_strReserved(std::move(reserved))
{
}

bool CNetStatKey::operator<(const CNetStatKey& other) const
{
    if (m_ullPid != other.m_ullPid)
        return m_ullPid < other.m_ullPid;
    int c = m_strGuid.compareTo(other.m_strGuid, 0);
    if (c != 0)
        return c < 0;
    c = m_strUser.compareTo(other.m_strUser, 0);
    if (c != 0)
        return c < 0;
    if (m_nSrcPort != other.m_nSrcPort)
        return m_nSrcPort < other.m_nSrcPort;
    if (m_nDstPort != other.m_nDstPort)
        return m_nDstPort < other.m_nDstPort;
    if (m_nProtocolVersion != other.m_nProtocolVersion)
        return m_nProtocolVersion < other.m_nProtocolVersion;
    c = m_strSrcAddress.compareTo(other.m_strSrcAddress, 0);
    if (c != 0)
        return c < 0;
    c = m_strDstAddress.compareTo(other.m_strDstAddress, 0);
    if (c != 0)
        return c < 0;
    c = m_strProtocolType.compareTo(other.m_strProtocolType, 0);
    if (c != 0)
        return c < 0;
    if (m_ullSize != other.m_ullSize)
        return m_ullSize < other.m_ullSize;
    c = m_strReserved.compareTo(other.m_strReserved, 0);
    if (c != 0)
        return c < 0;
    return m_strPath.compareTo(other.m_strPath, 0) < 0;
}

CNetSerializer& operator<<(CNetSerializer& s, const CNetStatKey& key)
{
    const unsigned char version = 1;
    return s << version << key.m_strGuid << key.m_strUser << key.m_strPath << key.m_strSrcAddress
             << key.m_strDstAddress << key.m_strProtocolType << key.m_nSrcPort << key.m_nDstPort
             << key.m_nProtocolVersion << key.m_ullPid << key.m_ullSize << key.m_strReserved;
}

CNetSerializer& operator>>(CNetSerializer& s, CNetStatKey& key)
{
    unsigned char version = 0;
    s >> version;
    if (version != 1)
        throw CNetSerializerException(eNetSerializerErrVersion);
    return s >> key.m_strGuid >> key.m_strUser >> key.m_strPath >> key.m_strSrcAddress >>
           key.m_strDstAddress >> key.m_strProtocolType >> key.m_nSrcPort >> key.m_nDstPort >>
           key.m_nProtocolVersion >> key.m_ullPid >> key.m_ullSize >> key.m_strReserved;
}

CNetSerializer& operator<<(CNetSerializer& s, const CNetStatTimestamps& times)
{
    const unsigned char version = 1;
    return s << version << times.m_strProtocolState << times.m_ullStartTime << times.m_ullEndTime;
}

CNetSerializer& operator>>(CNetSerializer& s, CNetStatTimestamps& times)
{
    unsigned char version = 0;
    s >> version;
    if (version != 1)
        throw CNetSerializerException(eNetSerializerErrVersion);
    return s >> times.m_strProtocolState >> times.m_ullStartTime >> times.m_ullEndTime;
}

CNetSerializer& SkipNetStatTimestamps(CNetSerializer& s)
{
    unsigned char version = 0;
    s >> version;
    if (version != 1)
        throw CNetSerializerException(eNetSerializerErrVersion);
    s.SkipString();
    s.Skip(2 * sizeof(unsigned long long));
    return s;
}

unsigned char CNetStatReader::ReadHeader()
{
    unsigned char version = 0;
    m_rIn >> version;
    if (version == 1)
        m_rIn >> m_nCount;
    return version;
}

bool CNetStatReader::Next(bool bTimes)
{
    if (m_nRead == m_nCount)
        return false;
    ++m_nRead;
    m_rIn >> m_aKeys[m_nRead & 1];
    if (bTimes)
        m_rIn >> m_oTimes;
    else
        SkipNetStatTimestamps(m_rIn);
    return true;
}

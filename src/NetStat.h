#ifndef BRENQUIL_NETSTAT_H
#define BRENQUIL_NETSTAT_H

#include "platform/String.h"

#include <cstddef>
#include <cstring>
#include <string>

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

// The fields of a key where they lie, for comparing keys without decoding
// them: each text is its characters as stored (4 bytes each, host order,
// any alignment), and the views of two keys compare as the keys do.
struct CNetStatKeyView
{
    struct Text
    {
        const char* chars = nullptr;
        std::size_t length = 0;
    };
    unsigned long long m_ullPid = 0;
    unsigned long long m_ullSize = 0;
    unsigned int m_nSrcPort = 0;
    unsigned int m_nDstPort = 0;
    unsigned int m_nProtocolVersion = 0;
    Text m_oGuid;
    Text m_oUser;
    Text m_oPath;
    Text m_oSrcAddress;
    Text m_oDstAddress;
    Text m_oProtocolType;
    Text m_oReserved;
};

// The numbers of a key copied between any two of its forms.
template <typename To, typename From> void copyKeyNumbers(To& to, const From& from)
{
    to.m_ullPid = from.m_ullPid;
    to.m_ullSize = from.m_ullSize;
    to.m_nSrcPort = from.m_nSrcPort;
    to.m_nDstPort = from.m_nDstPort;
    to.m_nProtocolVersion = from.m_nProtocolVersion;
}

// The character i of stored characters, which may lie at any alignment.
inline wchar_t storedCharAt(const char* chars, std::size_t i)
{
    wchar_t c = 0;
    std::memcpy(&c, chars + i * sizeof c, sizeof c);
    return c;
}

CNetStatKeyView viewOf(const CNetStatKey& key);
// Below, at or above 0 as a sorts before, with or after b.
int compareKeys(const CNetStatKeyView& a, const CNetStatKeyView& b);

// When a connection was first and last seen, and its state.
class CNetStatTimestamps
{
public:
    unsigned long long m_ullStartTime = 0;
    unsigned long long m_ullEndTime = 0;
    String m_strProtocolState;
};

#endif

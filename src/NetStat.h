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
// Passes over one timestamps record as operator>> would read it (the
// version byte checked), decoding nothing.
CNetSerializer& SkipNetStatTimestamps(CNetSerializer& s);

// The records of a netstat file read one at a time in file order, each into
// the same few objects, so that reading costs no memory per record. Reads
// throw as the record readers do.
class CNetStatReader
{
public:
    explicit CNetStatReader(CNetSerializer& s) : m_rIn(s) {}
    CNetStatReader(const CNetStatReader&) = delete;
    CNetStatReader& operator=(const CNetStatReader&) = delete;

    // Reads the file version and, when it is 1, the count; the version read.
    unsigned char ReadHeader();
    // Reads the next record into Key() and, with bTimes, Times(); without,
    // the timestamps are passed over and Times() is left as it was. False
    // once the counted records are read.
    bool Next(bool bTimes);
    const CNetStatKey& Key() const { return m_aKeys[m_nRead & 1]; }
    CNetStatTimestamps& Times() { return m_oTimes; }
    // Whether the key just read sorts after the key before it, as in a file
    // written from the ordered map (true for the first).
    bool InOrder() const { return m_nRead < 2 || m_aKeys[(m_nRead - 1) & 1] < Key(); }
    unsigned int Count() const { return m_nCount; }

private:
    CNetSerializer& m_rIn;
    unsigned int m_nCount = 0;
    unsigned int m_nRead = 0;
    // The record just read and the one before it, in turns.
    CNetStatKey m_aKeys[2];
    CNetStatTimestamps m_oTimes;
};

#endif

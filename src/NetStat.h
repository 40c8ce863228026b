#ifndef BRENQUIL_NETSTAT_H
#define BRENQUIL_NETSTAT_H

#include "NetSerializer.h"
#include "platform/String.h"

#include <cstddef>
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

CNetSerializer& operator<<(CNetSerializer& s, const CNetStatKey& key);
CNetSerializer& operator>>(CNetSerializer& s, CNetStatKey& key);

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

// The fewest bytes one entry of netstat.dat takes, its key record and its
// timestamps record with every text empty (85 and 25): what a record count
// must leave room for.
constexpr unsigned long long kNetStatEntryMinBytes = 85 + 25;

CNetSerializer& operator<<(CNetSerializer& s, const CNetStatTimestamps& times);
CNetSerializer& operator>>(CNetSerializer& s, CNetStatTimestamps& times);
// Passes over one timestamps record as operator>> would read it (the
// version byte checked), decoding nothing.
CNetSerializer& SkipNetStatTimestamps(CNetSerializer& s);

// The records of a netstat file read one at a time in file order, each into
// the same few objects, so that reading costs no memory per record. Reads
// throw as the record readers do; a count that the file cannot hold, and a
// byte after the counted records, are damage as a record cut short is.
//
// A merge that writes most records back as they stand reads them with
// Locate instead of Next: the record is found in the read buffer and its
// key viewed where it lies; then Copy adds its bytes to a run that goes to
// the output unchanged, or Decode reads it as Next(true) would. A record
// is its own encoding unless a text of it holds a zero character, which
// ends the text when it is decoded: such a record is never copied.
class CNetStatReader
{
public:
    explicit CNetStatReader(CNetSerializer& s, CNetSerializer* copyTo = nullptr) : m_rIn(s), m_pCopyTo(copyTo)
    {
    }
    CNetStatReader(const CNetStatReader&) = delete;
    CNetStatReader& operator=(const CNetStatReader&) = delete;

    // Reads the file version and, when it is 1, the count; the version read.
    unsigned char ReadHeader();
    // Reads the next record into Key() and, with bTimes, Times(); without,
    // the timestamps are passed over and Times() is left as it was. False
    // once the counted records are read and the file ends there.
    bool Next(bool bTimes);
    const CNetStatKey& Key() const { return m_aKeys[m_nRead & 1]; }
    CNetStatTimestamps& Times() { return m_oTimes; }
    // Whether the key just read sorts after the key before it, as in a file
    // written from the ordered map (true for the first).
    bool InOrder() const { return m_nRead < 2 || compareKeys(m_aViews[(m_nRead - 1) & 1], View()) < 0; }
    unsigned int Count() const { return m_nCount; }

    // Finds the next record; false once the counted records are read (what
    // waits to be copied is written out then) and the file ends there. A
    // record longer than the read buffer is decoded at once.
    bool Locate();
    // The key of the record just read, valid until the next read.
    const CNetStatKeyView& View() const { return m_aViews[m_nRead & 1]; }
    // Whether the record located can be copied: it is its own encoding and
    // not decoded yet.
    bool Copyable() const { return m_bClean && !m_bDecoded; }
    void Copy();
    // Decodes the record located into Key() and Times(), once.
    void Decode();
    // Writes out what waits to be copied: before anything else is written.
    void EndCopy();

private:
    // Keeps the record before in a buffer of its own when the read buffer
    // is about to move.
    void KeepPrevious();

    CNetSerializer& m_rIn;
    CNetSerializer* m_pCopyTo;
    unsigned int m_nCount = 0;
    unsigned int m_nRead = 0;
    // The record just read and the one before it, in turns.
    CNetStatKey m_aKeys[2];
    CNetStatKeyView m_aViews[2];
    CNetStatTimestamps m_oTimes;
    // Locating: the record's bytes in the read buffer (none when decoded
    // at once), the record before's, and the run waiting to be copied.
    const char* m_pStart = nullptr;
    std::size_t m_nSize = 0;
    const char* m_pPreviousStart = nullptr;
    std::size_t m_nPreviousSize = 0;
    std::string m_strPrevious;
    const char* m_pRun = nullptr;
    std::size_t m_nRun = 0;
    bool m_bClean = false;
    bool m_bDecoded = false;
};

#endif

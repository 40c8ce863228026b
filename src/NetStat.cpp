#include "NetStat.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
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

namespace
{

CNetStatKeyView::Text textOf(const String& text)
{
    return {reinterpret_cast<const char*>(text.wc_str()), text.length()};
}

// The character i of stored characters, which may lie at any alignment.
wchar_t charAt(const char* chars, std::size_t i)
{
    wchar_t c = 0;
    std::memcpy(&c, chars + i * sizeof c, sizeof c);
    return c;
}

// Whether one of n stored characters is zero. Two characters at a time: a
// 32-bit lane that is zero is the one where subtracting 1 borrows into its
// top bit while the lane's own top bit is clear.
bool holdsZero(const char* chars, std::size_t n)
{
    constexpr std::uint64_t kOnes = 0x0000000100000001ULL;
    constexpr std::uint64_t kTops = 0x8000000080000000ULL;
    std::uint64_t found = 0;
    std::size_t i = 0;
    for (; i + 2 <= n; i += 2)
    {
        std::uint64_t pair = 0;
        std::memcpy(&pair, chars + i * sizeof(wchar_t), sizeof pair);
        found |= (pair - kOnes) & ~pair & kTops;
    }
    return found != 0 || (i < n && charAt(chars, i) == L'\0');
}

// Character by character by their values, as String::compareTo does.
int compareTexts(const CNetStatKeyView::Text& a, const CNetStatKeyView::Text& b)
{
    const std::size_t n = std::min(a.length, b.length);
    if (n != 0 && std::memcmp(a.chars, b.chars, n * sizeof(wchar_t)) != 0)
        for (std::size_t i = 0; i < n; ++i)
        {
            const wchar_t x = charAt(a.chars, i);
            const wchar_t y = charAt(b.chars, i);
            if (x != y)
                return x < y ? -1 : 1;
        }
    return a.length == b.length ? 0 : a.length < b.length ? -1 : 1;
}

template <typename T> int compareValues(T a, T b)
{
    return a == b ? 0 : a < b ? -1 : 1;
}

} // namespace

CNetStatKeyView viewOf(const CNetStatKey& key)
{
    CNetStatKeyView view;
    copyKeyNumbers(view, key);
    view.m_oGuid = textOf(key.m_strGuid);
    view.m_oUser = textOf(key.m_strUser);
    view.m_oPath = textOf(key.m_strPath);
    view.m_oSrcAddress = textOf(key.m_strSrcAddress);
    view.m_oDstAddress = textOf(key.m_strDstAddress);
    view.m_oProtocolType = textOf(key.m_strProtocolType);
    view.m_oReserved = textOf(key.m_strReserved);
    return view;
}

int compareKeys(const CNetStatKeyView& a, const CNetStatKeyView& b)
{
    int c = compareValues(a.m_ullPid, b.m_ullPid);
    if (c == 0)
        c = compareTexts(a.m_oGuid, b.m_oGuid);
    if (c == 0)
        c = compareTexts(a.m_oUser, b.m_oUser);
    if (c == 0)
        c = compareValues(a.m_nSrcPort, b.m_nSrcPort);
    if (c == 0)
        c = compareValues(a.m_nDstPort, b.m_nDstPort);
    if (c == 0)
        c = compareValues(a.m_nProtocolVersion, b.m_nProtocolVersion);
    if (c == 0)
        c = compareTexts(a.m_oSrcAddress, b.m_oSrcAddress);
    if (c == 0)
        c = compareTexts(a.m_oDstAddress, b.m_oDstAddress);
    if (c == 0)
        c = compareTexts(a.m_oProtocolType, b.m_oProtocolType);
    if (c == 0)
        c = compareValues(a.m_ullSize, b.m_ullSize);
    if (c == 0)
        c = compareTexts(a.m_oReserved, b.m_oReserved);
    if (c == 0)
        c = compareTexts(a.m_oPath, b.m_oPath);
    return c;
}

bool CNetStatKey::operator<(const CNetStatKey& other) const
{
    return compareKeys(viewOf(*this), viewOf(other)) < 0;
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
    {
        m_rIn >> m_nCount;
        m_rIn.Expect(m_nCount * kNetStatEntryMinBytes);
    }
    return version;
}

bool CNetStatReader::Next(bool bTimes)
{
    if (m_nRead == m_nCount)
    {
        m_rIn.ExpectEnd();
        return false;
    }
    ++m_nRead;
    m_rIn >> m_aKeys[m_nRead & 1];
    m_aViews[m_nRead & 1] = viewOf(Key());
    if (bTimes)
        m_rIn >> m_oTimes;
    else
        SkipNetStatTimestamps(m_rIn);
    return true;
}

namespace
{

// Takes one record apart where it lies, as the record readers would read
// it: the same checks, the same exceptions, texts cut at a zero character.
class CRecordBytes
{
public:
    CRecordBytes(const char* bytes, std::size_t size) : m_pBytes(bytes), m_nSize(size) {}

    // The record's length, 0 when it goes on past the bytes; clean is
    // cleared when a text holds a zero character.
    std::size_t locate(CNetStatKeyView& view, bool& clean)
    {
        CNetStatKeyView::Text state;
        const bool whole = version() && text(view.m_oGuid, clean) && text(view.m_oUser, clean) &&
                           text(view.m_oPath, clean) && text(view.m_oSrcAddress, clean) &&
                           text(view.m_oDstAddress, clean) && text(view.m_oProtocolType, clean) &&
                           value(view.m_nSrcPort) && value(view.m_nDstPort) &&
                           value(view.m_nProtocolVersion) && value(view.m_ullPid) && value(view.m_ullSize) &&
                           text(view.m_oReserved, clean) && version() && text(state, clean) &&
                           m_nSize - m_nUsed >= 2 * sizeof(unsigned long long);
        return whole ? m_nUsed + 2 * sizeof(unsigned long long) : 0;
    }

private:
    template <typename T> bool value(T& v)
    {
        if (m_nSize - m_nUsed < sizeof v)
            return false;
        std::memcpy(&v, m_pBytes + m_nUsed, sizeof v);
        m_nUsed += sizeof v;
        return true;
    }
    bool version()
    {
        unsigned char v = 0;
        if (!value(v))
            return false;
        if (v != 1)
            throw CNetSerializerException(eNetSerializerErrVersion);
        return true;
    }
    bool text(CNetStatKeyView::Text& t, bool& clean)
    {
        unsigned long long count = 0;
        if (!value(count))
            return false;
        if (count > UINT32_MAX)
            throw CNetSerializerException(eNetSerializerErrRead);
        const std::size_t n = static_cast<std::size_t>(count);
        if ((m_nSize - m_nUsed) / sizeof(wchar_t) < n)
            return false;
        t.chars = m_pBytes + m_nUsed;
        t.length = n;
        m_nUsed += n * sizeof(wchar_t);
        if (!holdsZero(t.chars, n))
            return true;
        clean = false;
        t.length = 0;
        while (charAt(t.chars, t.length) != L'\0')
            ++t.length;
        return true;
    }

    const char* m_pBytes;
    std::size_t m_nSize;
    std::size_t m_nUsed = 0;
};

} // namespace

bool CNetStatReader::Locate()
{
    m_pPreviousStart = m_pStart;
    m_nPreviousSize = m_nSize;
    if (m_nRead == m_nCount)
    {
        // The run points into the read buffer, which looking for the end
        // may refill: it goes out first.
        EndCopy();
        m_rIn.ExpectEnd();
        return false;
    }
    ++m_nRead;
    CNetStatKeyView& view = m_aViews[m_nRead & 1];
    for (;;)
    {
        std::size_t size = 0;
        const char* bytes = m_rIn.Ahead(size);
        m_bClean = true;
        m_bDecoded = false;
        m_nSize = CRecordBytes(bytes, size).locate(view, m_bClean);
        if (m_nSize != 0)
        {
            m_pStart = bytes;
            return true;
        }
        EndCopy();
        KeepPrevious();
        if (m_rIn.ReadOn() == 0)
            break;
    }
    // Longer than the read buffer, or cut short (which the reading finds).
    m_pStart = nullptr;
    m_nSize = 0;
    m_rIn >> m_aKeys[m_nRead & 1] >> m_oTimes;
    view = viewOf(Key());
    m_bDecoded = true;
    return true;
}

void CNetStatReader::KeepPrevious()
{
    if (m_pPreviousStart == nullptr || m_nRead < 2)
        return;
    m_strPrevious.assign(m_pPreviousStart, m_nPreviousSize);
    CNetStatKeyView& view = m_aViews[(m_nRead - 1) & 1];
    for (CNetStatKeyView::Text* t : {&view.m_oGuid, &view.m_oUser, &view.m_oPath, &view.m_oSrcAddress,
                                     &view.m_oDstAddress, &view.m_oProtocolType, &view.m_oReserved})
        t->chars = m_strPrevious.data() + (t->chars - m_pPreviousStart);
    m_pPreviousStart = nullptr;
}

void CNetStatReader::Copy()
{
    if (m_nRun != 0 && m_pRun + m_nRun != m_pStart)
        EndCopy();
    if (m_nRun == 0)
        m_pRun = m_pStart;
    m_nRun += m_nSize;
    m_rIn.Skip(m_nSize);
}

void CNetStatReader::Decode()
{
    if (m_bDecoded)
        return;
    EndCopy();
    m_rIn >> m_aKeys[m_nRead & 1] >> m_oTimes;
    m_bDecoded = true;
}

void CNetStatReader::EndCopy()
{
    if (m_nRun == 0)
        return;
    m_pCopyTo->Write(m_pRun, m_nRun);
    m_nRun = 0;
}

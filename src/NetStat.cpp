#include "NetStat.h"

#include <algorithm>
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

// Character by character by their values, as String::compareTo does.
int compareTexts(const CNetStatKeyView::Text& a, const CNetStatKeyView::Text& b)
{
    const std::size_t n = std::min(a.length, b.length);
    if (n != 0 && std::memcmp(a.chars, b.chars, n * sizeof(wchar_t)) != 0)
        for (std::size_t i = 0; i < n; ++i)
        {
            const wchar_t x = storedCharAt(a.chars, i);
            const wchar_t y = storedCharAt(b.chars, i);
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

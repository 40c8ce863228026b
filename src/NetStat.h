#ifndef BRENQUIL_NETSTAT_H
#define BRENQUIL_NETSTAT_H

#include "platform/String.h"

#include <cstddef>
#include <cstring>
#include <string>

// Which text of a connection's record a text slot holds: the texts of its
// key, then the state of its timestamps.
enum eNetStatText : unsigned char
{
    eNetStatTextGuid,
    eNetStatTextUser,
    eNetStatTextPath,
    eNetStatTextSrcAddress,
    eNetStatTextDstAddress,
    eNetStatTextProtocolType,
    eNetStatTextReserved,
    eNetStatTextProtocolState,
};
// How many texts a key has: the slots before the state's.
constexpr std::size_t kNetStatKeyTextCount = eNetStatTextProtocolState;

// Which number of a connection's record a number slot holds: the numbers
// of its key, then the times of its timestamps.
enum eNetStatNumber : unsigned char
{
    eNetStatNumberSrcPort,
    eNetStatNumberDstPort,
    eNetStatNumberProtocolVersion,
    eNetStatNumberPid,
    eNetStatNumberSize,
    eNetStatNumberStartTime,
    eNetStatNumberEndTime,
};

// The numbers of a key, which every form of it holds as they are.
struct CNetStatKeyNumbers
{
    unsigned long long m_ullPid = 0;
    unsigned long long m_ullSize = 0;
    unsigned int m_nSrcPort = 0;
    unsigned int m_nDstPort = 0;
    unsigned int m_nProtocolVersion = 0;
};

// The number of a key's slot in any form of the key.
template <unsigned char Slot, typename Numbers> auto& keyNumber(Numbers& key)
{
    if constexpr (Slot == eNetStatNumberSrcPort)
        return key.m_nSrcPort;
    else if constexpr (Slot == eNetStatNumberDstPort)
        return key.m_nDstPort;
    else if constexpr (Slot == eNetStatNumberProtocolVersion)
        return key.m_nProtocolVersion;
    else if constexpr (Slot == eNetStatNumberPid)
        return key.m_ullPid;
    else
    {
        static_assert(Slot == eNetStatNumberSize, "a number of the key");
        return key.m_ullSize;
    }
}

// The key of one recorded connection, owning its texts. Its other forms are
// views (CNetStatKeyView) of it, or of where a key's texts lie elsewhere.
class CNetStatKey : public CNetStatKeyNumbers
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

    String m_strGuid;
    String m_strUser;
    String m_strPath;
    String m_strSrcAddress;
    String m_strDstAddress;
    String m_strProtocolType;
    String m_strReserved;
};

// The texts of a key by their slots.
inline constexpr String CNetStatKey::*kNetStatKeyTexts[] = {
    &CNetStatKey::m_strGuid,       &CNetStatKey::m_strUser,       &CNetStatKey::m_strPath,
    &CNetStatKey::m_strSrcAddress, &CNetStatKey::m_strDstAddress, &CNetStatKey::m_strProtocolType,
    &CNetStatKey::m_strReserved,
};
static_assert(sizeof kNetStatKeyTexts / sizeof kNetStatKeyTexts[0] == kNetStatKeyTextCount,
              "one per text slot");

// A key where its texts lie, for comparing keys without owning or decoding
// them: a CNetStatKey, a file's bytes, a store of texts. Each text is its
// characters as stored (4 bytes each, host order, any alignment), and the
// views of two keys compare as the keys do.
struct CNetStatKeyView : CNetStatKeyNumbers
{
    struct Text
    {
        const char* chars = nullptr;
        std::size_t length = 0;
    };
    Text m_aTexts[kNetStatKeyTextCount];
};

// The character i of stored characters, which may lie at any alignment.
inline wchar_t storedCharAt(const char* chars, std::size_t i)
{
    wchar_t c = 0;
    std::memcpy(&c, chars + i * sizeof c, sizeof c);
    return c;
}

// The characters of text where they lie.
inline CNetStatKeyView::Text textView(const String& text)
{
    return {reinterpret_cast<const char*>(text.wc_str()), text.length()};
}

CNetStatKeyView viewOf(const CNetStatKey& key);
// Makes key the key that view shows; its strings keep their room.
void assignKey(CNetStatKey& key, const CNetStatKeyView& view);
// Below, at or above 0 as a sorts before, with or after b.
int compareKeys(const CNetStatKeyView& a, const CNetStatKeyView& b);
// Two texts of keys character by character by their values, as
// String::compareTo does: below, equal to or above 0.
int compareKeyTexts(const CNetStatKeyView::Text& a, const CNetStatKeyView::Text& b);

// When a connection was first and last seen, and its state.
class CNetStatTimestamps
{
public:
    unsigned long long m_ullStartTime = 0;
    unsigned long long m_ullEndTime = 0;
    String m_strProtocolState;
};

#endif

#include "NetStat.h"

#include <algorithm>
#include <cstring>
#include <utility>

CNetStatKey::CNetStatKey(String guid, String user, String path, String srcAddress, unsigned int srcPort,
                         String dstAddress, unsigned int dstPort, String protocolType,
                         unsigned int protocolVersion, unsigned long long pid, unsigned long long size,
                         String reserved)
    : CNetStatKeyNumbers{pid, size, srcPort, dstPort, protocolVersion}, m_strGuid(std::move(guid)),
      m_strUser(std::move(user)), m_strPath(std::move(path)), m_strSrcAddress(std::move(srcAddress)),
      m_strDstAddress(std::move(dstAddress)), m_strProtocolType(std::move(protocolType)),
      m_strReserved(std::move(reserved))
{
}

namespace
{

template <typename T> int compareValues(T a, T b)
{
    return a == b ? 0 : a < b ? -1 : 1;
}

// One step of the key order: a number or a text of the key, by its slot.
struct COrderStep
{
    bool m_bText;
    unsigned char m_nSlot;
};

// The order of keys: by these fields in turn, the first that differs deciding.
// CNetStatSeen::Fold (src/NetStatRecords.cpp) sorts on a copy of the first
// six steps: they change together.
constexpr COrderStep kKeyOrder[] = {
    {false, eNetStatNumberPid},     {true, eNetStatTextGuid},       {true, eNetStatTextUser},
    {false, eNetStatNumberSrcPort}, {false, eNetStatNumberDstPort}, {false, eNetStatNumberProtocolVersion},
    {true, eNetStatTextSrcAddress}, {true, eNetStatTextDstAddress}, {true, eNetStatTextProtocolType},
    {false, eNetStatNumberSize},    {true, eNetStatTextReserved},   {true, eNetStatTextPath},
};

template <bool bText, unsigned char Slot> int compareStep(const CNetStatKeyView& a, const CNetStatKeyView& b)
{
    if constexpr (bText)
        return compareKeyTexts(a.m_aTexts[Slot], b.m_aTexts[Slot]);
    else
        return compareValues(keyNumber<Slot>(a), keyNumber<Slot>(b));
}

template <std::size_t... I>
int compareInOrder(const CNetStatKeyView& a, const CNetStatKeyView& b, std::index_sequence<I...>)
{
    int c = 0;
    (void)((((c = compareStep<kKeyOrder[I].m_bText, kKeyOrder[I].m_nSlot>(a, b)) == 0) && ...));
    return c;
}

} // namespace

// Character by character by their values, as String::compareTo does.
int compareKeyTexts(const CNetStatKeyView::Text& a, const CNetStatKeyView::Text& b)
{
    // One text seen twice: a scan stores a text once for the entries that
    // repeat it, so two of them mostly share their guid, user and path.
    if (a.chars == b.chars && a.length == b.length)
        return 0;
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

CNetStatKeyView viewOf(const CNetStatKey& key)
{
    CNetStatKeyView view;
    static_cast<CNetStatKeyNumbers&>(view) = key;
    for (std::size_t i = 0; i < kNetStatKeyTextCount; ++i)
        view.m_aTexts[i] = textView(key.*kNetStatKeyTexts[i]);
    return view;
}

void assignKey(CNetStatKey& key, const CNetStatKeyView& view)
{
    static_cast<CNetStatKeyNumbers&>(key) = view;
    for (std::size_t i = 0; i < kNetStatKeyTextCount; ++i)
    {
        const CNetStatKeyView::Text& text = view.m_aTexts[i];
        String& to = key.*kNetStatKeyTexts[i];
        // A view of the key's own text is that text already.
        if (text.length == 0)
            to.truncate(0);
        else if (text.chars != reinterpret_cast<const char*>(to.wc_str()))
            std::memcpy(to.overwrite(text.length), text.chars, text.length * sizeof(wchar_t));
    }
}

int compareKeys(const CNetStatKeyView& a, const CNetStatKeyView& b)
{
    return compareInOrder(a, b, std::make_index_sequence<sizeof kKeyOrder / sizeof kKeyOrder[0]>());
}

bool CNetStatKey::operator<(const CNetStatKey& other) const
{
    return compareKeys(viewOf(*this), viewOf(other)) < 0;
}

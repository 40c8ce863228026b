// The encodings of the values a cache file is made of: fixed-width
// numbers and addresses as they lie in memory, a String as its length and
// its 4-byte characters.
#include "NetSerializer.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <string>

static_assert(sizeof(wchar_t) == 4, "cache files hold 4-byte characters");
static_assert(sizeof(unsigned int) == 4 && sizeof(unsigned long long) == 8, "fixed-width encodings");
static_assert(sizeof(in_addr) == 4 && sizeof(in6_addr) == 16, "address encodings");

namespace
{

// A stream without a size (a pipe) gives a long string in growing pieces of
// characters, starting with this many: room is taken only for characters
// that came.
constexpr std::size_t kFirstPiece = 4096;

} // namespace

CNetSerializer& CNetSerializer::operator<<(const bool& value)
{
    unsigned char byte = value ? 1 : 0;
    Put(&byte, 1);
    return *this;
}

CNetSerializer& CNetSerializer::operator<<(const unsigned char& value)
{
    Put(&value, sizeof value);
    return *this;
}

CNetSerializer& CNetSerializer::operator<<(const unsigned int& value)
{
    Put(&value, sizeof value);
    return *this;
}

CNetSerializer& CNetSerializer::operator<<(const unsigned long long& value)
{
    Put(&value, sizeof value);
    return *this;
}

CNetSerializer& CNetSerializer::operator<<(const in_addr& value)
{
    Put(&value, sizeof value);
    return *this;
}

CNetSerializer& CNetSerializer::operator<<(const in6_addr& value)
{
    Put(&value, sizeof value);
    return *this;
}

CNetSerializer& CNetSerializer::operator<<(const String& value)
{
    unsigned long long count = value.length();
    Put(&count, sizeof count);
    Put(value.wc_str(), count * sizeof(wchar_t));
    return *this;
}

CNetSerializer& CNetSerializer::operator>>(bool& value)
{
    unsigned char byte = 0;
    GetExact(&byte, sizeof byte);
    value = byte != 0;
    return *this;
}

CNetSerializer& CNetSerializer::operator>>(unsigned char& value)
{
    GetExact(&value, sizeof value);
    return *this;
}

CNetSerializer& CNetSerializer::operator>>(unsigned int& value)
{
    GetExact(&value, sizeof value);
    return *this;
}

CNetSerializer& CNetSerializer::operator>>(unsigned long long& value)
{
    GetExact(&value, sizeof value);
    return *this;
}

CNetSerializer& CNetSerializer::operator>>(in_addr& value)
{
    GetExact(&value, sizeof value);
    return *this;
}

CNetSerializer& CNetSerializer::operator>>(in6_addr& value)
{
    GetExact(&value, sizeof value);
    return *this;
}

CNetSerializer& CNetSerializer::operator>>(String& value)
{
    unsigned long long count = 0;
    GetExact(&count, sizeof count);
    if (count > UINT32_MAX)
        throw CNetSerializerException(eNetSerializerErrRead);
    const std::size_t n = static_cast<std::size_t>(count);
    const std::size_t bytes = n * sizeof(wchar_t);
    // Before any room is taken: a length the file cannot hold is damage.
    MakeRoom(bytes);
    if (!m_bWriting && m_nEnd - m_nPos >= bytes)
    {
        // The usual case: the characters are in the buffer already, and
        // nothing can fail any more. A stored zero character ends the text.
        wchar_t* chars = value.overwrite(n);
        std::memcpy(chars, m_pBuffer.get() + m_nPos, bytes);
        m_nPos += bytes;
        if (const wchar_t* zero = n != 0 ? std::wmemchr(chars, L'\0', n) : nullptr)
            value.truncate(static_cast<std::size_t>(zero - chars));
        return *this;
    }
    // A file of known size was found to hold the characters; a stream
    // without one gives them piece by piece.
    std::wstring chars;
    std::size_t have = 0;
    std::size_t step = m_llSize >= 0 ? n : kFirstPiece;
    while (have < n)
    {
        std::size_t want = std::min(step, n - have);
        chars.resize(have + want);
        std::size_t got = Get(&chars[have], want * sizeof(wchar_t));
        if (got != want * sizeof(wchar_t))
            throw CNetSerializerException(eNetSerializerErrRead);
        have += want;
        step *= 2;
    }
    // As above, a stored zero character ends the text.
    std::size_t end = chars.find(L'\0');
    if (end != std::wstring::npos)
        chars.resize(end);
    value = String(std::move(chars));
    return *this;
}

/*
 * Holds text as wide characters and converts it to and from bytes, either as UTF-8 or in the
 * codeset of the current locale. Bytes that do not decode are kept as marker characters and turned
 * back into the same bytes on output, so file names in a foreign encoding survive the round trip.
 * c_str encodes on demand and keeps the result in m_pNarrow, which the methods that change the
 * text must drop. The functions at the end read decimal numbers from such a text.
 */
#include "platform/String.h"

#include <climits>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <langinfo.h>

namespace
{

// Bytes 0x80 to 0xFF that do not decode are stored as 0xDC80 to 0xDCFF. These are surrogate
// values, which both decoders refuse as characters, so a marker cannot be mistaken for decoded
// text.
constexpr wchar_t kRawByteBase = 0xDC80;

// The codeset in force when the conversion runs; UTF-8 also stands for ASCII
// (the C locale), so text decodes the same way in both.
bool localeIsUtf8()
{
    const char* codeset = nl_langinfo(CODESET);
    if (codeset == nullptr)
        return true;
    return std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0 ||
           std::strcmp(codeset, "ANSI_X3.4-1968") == 0 || std::strcmp(codeset, "ASCII") == 0 ||
           std::strcmp(codeset, "US-ASCII") == 0;
}

// Decodes one UTF-8 sequence; returns its length, or 0 when the bytes at p do
// not start a well-formed, shortest-form sequence of a scalar value.
std::size_t decodeUtf8(const unsigned char* p, std::size_t n, wchar_t& out)
{
    unsigned char b = p[0];
    if (b < 0x80)
    {
        out = static_cast<wchar_t>(b);
        return 1;
    }
    std::size_t len;
    unsigned long cp;
    unsigned long min;
    // Lead bytes 0xC0 and 0xC1 could only start overlong forms, and those above 0xF4 only values
    // past 0x10FFFF, so they fall through to the refusal. For C3 A9 the lead leaves 3, and the
    // loop makes (3 << 6) | 0x29 = 0xE9.
    if (b >= 0xC2 && b <= 0xDF)
    {
        len = 2;
        cp = b & 0x1Fu;
        min = 0x80;
    }
    else if (b >= 0xE0 && b <= 0xEF)
    {
        len = 3;
        cp = b & 0x0Fu;
        min = 0x800;
    }
    else if (b >= 0xF0 && b <= 0xF4)
    {
        len = 4;
        cp = b & 0x07u;
        min = 0x10000;
    }
    else
        return 0;
    if (n < len)
        return 0;
    for (std::size_t i = 1; i < len; ++i)
    {
        if ((p[i] & 0xC0u) != 0x80u)
            return 0;
        cp = (cp << 6) | (p[i] & 0x3Fu);
    }
    // The lead byte alone does not rule out every bad form: E0 80 80 yields 0, below the minimum
    // of 0x800, and ED A0 80 yields the surrogate 0xD800.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    out = static_cast<wchar_t>(cp);
    return len;
}

bool isRawByte(wchar_t c)
{
    return c >= kRawByteBase && c <= kRawByteBase + 0x7F;
}

void decodeUtf8Into(std::wstring& out, const char* bytes, std::size_t n)
{
    const auto* p = reinterpret_cast<const unsigned char*>(bytes);
    out.reserve(out.size() + n);
    std::size_t i = 0;
    while (i < n)
    {
        // Plain ASCII runs are the common case for paths and addresses.
        if (p[i] < 0x80)
        {
            out.push_back(static_cast<wchar_t>(p[i]));
            ++i;
            continue;
        }
        wchar_t c;
        std::size_t len = decodeUtf8(p + i, n - i, c);
        if (len == 0)
        {
            // Only one byte is consumed, so a valid sequence right after a bad byte is still
            // decoded.
            out.push_back(static_cast<wchar_t>(kRawByteBase + (p[i] - 0x80)));
            ++i;
        }
        else
        {
            out.push_back(c);
            i += len;
        }
    }
}

void decodeLocaleInto(std::wstring& out, const char* bytes, std::size_t n)
{
    std::mbstate_t state{};
    std::size_t i = 0;
    while (i < n)
    {
        wchar_t c;
        std::size_t len = std::mbrtowc(&c, bytes + i, n - i, &state);
        // The two error results are tested first because c is set only when the conversion
        // succeeds. The second one means a sequence cut off by the end of the input, which is
        // handled byte by byte like an invalid one.
        if (len == static_cast<std::size_t>(-1) || len == static_cast<std::size_t>(-2) ||
            (c >= 0xD800 && c <= 0xDFFF))
        {
            unsigned char b = static_cast<unsigned char>(bytes[i]);
            out.push_back(b < 0x80 ? static_cast<wchar_t>(b)
                                   : static_cast<wchar_t>(kRawByteBase + (b - 0x80)));
            // The state is unspecified after an invalid sequence, so the next byte starts afresh.
            state = std::mbstate_t{};
            ++i;
        }
        else if (len == 0)
        {
            // mbrtowc returns 0 for a null character instead of its length, so the step of one is
            // made here, or the loop would never end.
            out.push_back(L'\0');
            ++i;
        }
        else
        {
            out.push_back(c);
            i += len;
        }
    }
}

void decodeNarrowInto(std::wstring& out, const char* bytes, std::size_t n)
{
    if (localeIsUtf8())
        decodeUtf8Into(out, bytes, n);
    else
        decodeLocaleInto(out, bytes, n);
}

void encodeNarrow(const std::wstring& in, std::string& out)
{
    out.clear();
    out.reserve(in.size());
    if (localeIsUtf8())
    {
        for (wchar_t c : in)
        {
            if (isRawByte(c))
                out.push_back(static_cast<char>(0x80 + (c - kRawByteBase)));
            else if (static_cast<unsigned long>(c) < 0x80)
                out.push_back(static_cast<char>(c));
            else
                String::appendUtf8(
                    out, static_cast<unsigned long>(c) > 0x10FFFF ? 0xFFFDul : static_cast<unsigned long>(c));
        }
        return;
    }
    std::mbstate_t state{};
    char buf[MB_LEN_MAX];
    for (wchar_t c : in)
    {
        if (isRawByte(c))
        {
            out.push_back(static_cast<char>(0x80 + (c - kRawByteBase)));
            continue;
        }
        std::size_t len = std::wcrtomb(buf, c, &state);
        if (len == static_cast<std::size_t>(-1))
        {
            // A character that the locale's codeset lacks is lost here, unlike a raw byte; the
            // state is reset because the failed call leaves it unspecified.
            out.push_back('?');
            state = std::mbstate_t{};
        }
        else
            out.append(buf, len);
    }
}

wchar_t foldCase(wchar_t c)
{
    // ASCII letters fold without the locale, so keys in plain ASCII compare alike under every one.
    if (c < 0x80)
        return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c + (L'a' - L'A')) : c;
    return static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
}

} // namespace

String::String(const char* narrow)
{
    if (narrow != nullptr)
        decodeNarrowInto(m_wstr, narrow, std::strlen(narrow));
}

String::String(const wchar_t* wide)
{
    if (wide != nullptr)
        m_wstr.assign(wide);
}

String& String::operator=(const String& other)
{
    if (this != &other)
    {
        m_wstr = other.m_wstr;
        // The cached bytes belong to the old text; without this c_str would go on returning them.
        m_pNarrow.reset();
    }
    return *this;
}

String& String::operator=(String&& other) noexcept
{
    m_wstr = std::move(other.m_wstr);
    m_pNarrow = std::move(other.m_pNarrow);
    return *this;
}

String String::fromUtf8(const char* bytes, std::size_t length)
{
    String s;
    if (bytes != nullptr)
        decodeUtf8Into(s.m_wstr, bytes, length);
    return s;
}

String String::fromNarrow(const char* bytes, std::size_t length)
{
    String s;
    if (bytes != nullptr)
        decodeNarrowInto(s.m_wstr, bytes, length);
    return s;
}

void String::deleteCharAt(std::size_t i)
{
    if (i < m_wstr.size())
    {
        m_wstr.erase(i, 1);
        m_pNarrow.reset();
    }
}

String& String::concat(const char* narrow)
{
    if (narrow != nullptr)
    {
        // Decoding comes before the cache is dropped, as narrow may be the pointer that this
        // string's own c_str returned.
        decodeNarrowInto(m_wstr, narrow, std::strlen(narrow));
        m_pNarrow.reset();
    }
    return *this;
}

String& String::concat(const wchar_t* wide)
{
    if (wide != nullptr)
    {
        m_wstr.append(wide);
        m_pNarrow.reset();
    }
    return *this;
}

String& String::concat(const String& other)
{
    m_wstr.append(other.m_wstr);
    m_pNarrow.reset();
    return *this;
}

int String::compareTo(const String& other, int ignoreCase) const
{
    const std::size_t n = m_wstr.size() < other.m_wstr.size() ? m_wstr.size() : other.m_wstr.size();
    const wchar_t* mine = m_wstr.data();
    const wchar_t* theirs = other.m_wstr.data();
    if (ignoreCase == 0)
    {
        // Keys of one program share long equal prefixes, which the library
        // compare passes many characters at a time; the first difference
        // decides by the characters' values.
        const int c = n != 0 ? std::wmemcmp(mine, theirs, n) : 0;
        if (c != 0)
            return c < 0 ? -1 : 1;
    }
    else
    {
        for (std::size_t i = 0; i < n; ++i)
        {
            const wchar_t a = foldCase(mine[i]);
            const wchar_t b = foldCase(theirs[i]);
            if (a != b)
                return a < b ? -1 : 1;
        }
    }
    // With the common part equal, the shorter text comes first: "ab" before "abc".
    if (m_wstr.size() == other.m_wstr.size())
        return 0;
    return m_wstr.size() < other.m_wstr.size() ? -1 : 1;
}

int String::compareTo(const wchar_t* wide) const
{
    return m_wstr.compare(wide != nullptr ? wide : L"");
}

const char* String::c_str() const
{
    // The bytes are made at the first call after a change, in the codeset in force then; a later
    // change of locale does not refresh them. The pointer stays good until the text changes or the
    // string goes away.
    if (!m_pNarrow)
    {
        auto narrow = std::make_unique<std::string>();
        encodeNarrow(m_wstr, *narrow);
        m_pNarrow = std::move(narrow);
    }
    return m_pNarrow->c_str();
}

// Independent of the locale and not cached, unlike c_str. Raw bytes come out as they came in, so
// the result need not be valid UTF-8.
std::string String::toUtf8() const
{
    std::string out;
    out.reserve(m_wstr.size());
    for (wchar_t c : m_wstr)
    {
        if (isRawByte(c))
            out.push_back(static_cast<char>(0x80 + (c - kRawByteBase)));
        else
        {
            // A negative wchar_t turns into a value past 0x10FFFF and so into U+FFFD.
            auto cp = static_cast<unsigned long>(c); // NOLINT(bugprone-signed-char-misuse,cert-str34-c)
            String::appendUtf8(out, cp > 0x10FFFF ? 0xFFFDul : cp);
        }
    }
    return out;
}

void String::appendUtf8(std::string& out, unsigned long cp)
{
    // The ranges give one to four bytes: 0x20AC takes the third branch and becomes E2 82 AC.
    // Nothing here checks the upper limit; the callers above replace values past 0x10FFFF first.
    if (cp < 0x80)
        out.push_back(static_cast<char>(cp));
    else if (cp < 0x800)
    {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    else if (cp < 0x10000)
    {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    else
    {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// A text beyond the range of long reads as its end, which saturates as well,
// so strtol's ERANGE tells nothing more and errno is not looked at.
long long toInt32(const String& text)
{
    // Text without a leading number gives 0 and "12abc" gives 12; numberFlaw tells such cases
    // apart.
    long value = std::strtol(text.c_str(), nullptr, 10);
    // long may be wider than 32 bits, so "3000000000" is cut to 2147483647 here.
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return value;
}

// Returns null when the whole text is a number, else a phrase to complete a message. Blanks before
// the number are accepted, but "12 " has trailing text. Range is not judged: toInt32 saturates
// instead.
const char* numberFlaw(const String& text)
{
    const char* start = text.c_str();
    char* end = nullptr;
    (void)std::strtol(start, &end, 10);
    // strtol leaves end at the start when it finds no digits, which covers the empty text as well.
    if (end == start)
        return "is no number";
    return *end != '\0' ? "has trailing text" : nullptr;
}

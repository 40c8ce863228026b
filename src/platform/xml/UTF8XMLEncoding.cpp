#include "platform/xml/UTF8XMLEncoding.h"

namespace
{

constexpr unsigned long kReplacement = 0xFFFD;

// XML 1.0 Char: tab, LF, CR, U+0020..U+D7FF, U+E000..U+FFFD, U+10000..U+10FFFF.
// Kept raw bytes (U+DC80..U+DCFF) are lone surrogates and fall out here too.
bool isXmlChar(unsigned long cp)
{
    if (cp < 0x20)
        return cp == 0x09 || cp == 0x0A || cp == 0x0D;
    if (cp < 0xD800)
        return true;
    if (cp < 0xE000)
        return false;
    if (cp < 0xFFFE)
        return true;
    return cp >= 0x10000 && cp <= 0x10FFFF;
}

// The entity or character reference for cp, or null when it stands as is.
const char* escapeFor(unsigned long cp)
{
    switch (cp)
    {
    case '&':
        return "&amp;";
    case '<':
        return "&lt;";
    case '>':
        return "&gt;";
    case '"':
        return "&quot;";
    case '\'':
        return "&apos;";
    case '\t':
        return "&#9;";
    case '\n':
        return "&#10;";
    case '\r':
        return "&#13;";
    default:
        return nullptr;
    }
}

void appendChar(std::string& out, unsigned long cp, bool escape)
{
    if (!isXmlChar(cp))
        cp = kReplacement;
    if (escape)
    {
        if (const char* ref = escapeFor(cp))
        {
            out.append(ref);
            return;
        }
    }
    String::appendUtf8(out, cp);
}

// Bytes that stand as themselves: printable ASCII, and in the escaping form
// less the five characters XML reserves.
struct PlainTable
{
    bool unescaped[256] = {};
    bool escaped[256] = {};
    constexpr PlainTable()
    {
        for (unsigned b = 0x20; b < 0x7F; ++b)
        {
            unescaped[b] = true;
            escaped[b] = b != '&' && b != '<' && b != '>' && b != '"' && b != '\'';
        }
    }
};
constexpr PlainTable kPlain;

void encodeWide(std::string& out, const std::wstring& text, bool escape)
{
    const std::size_t n = text.size();
    const wchar_t* p = text.data();
    const bool* plain = escape ? kPlain.escaped : kPlain.unescaped;
    // The run of characters that stand as themselves, one byte each, goes in
    // one piece; the rest takes the general path.
    std::size_t run = 0;
    while (run < n && static_cast<unsigned long>(p[run]) <= 0xFF && plain[p[run]])
        ++run;
    if (run > 0)
    {
        const std::size_t base = out.size();
        out.resize(base + run);
        char* dst = &out[base];
        for (std::size_t i = 0; i < run; ++i)
            dst[i] = static_cast<char>(p[i]);
    }
    for (std::size_t i = run; i < n; ++i)
    {
        // wchar_t is signed here; a negative value is no character at all.
        unsigned long cp = p[i] < 0 ? kReplacement : static_cast<unsigned long>(p[i]);
        appendChar(out, cp, escape);
    }
}

void encodeNarrow(std::string& out, const char* text, bool escape)
{
    const auto* run = reinterpret_cast<const unsigned char*>(text);
    for (;;)
    {
        const unsigned char* end = run;
        const bool* plain = escape ? kPlain.escaped : kPlain.unescaped;
        while (plain[*end])
            ++end;
        out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(end - run));
        unsigned char b = *end;
        if (b == 0)
            return;
        if (b >= 0x80)
        {
            // ASCII decodes to the same characters in every locale the C
            // library supports, so only the text from the first non-ASCII
            // byte on needs the locale's decoding.
            encodeWide(out, String(reinterpret_cast<const char*>(end)).wstr(), escape);
            return;
        }
        appendChar(out, b, escape);
        run = end + 1;
    }
}

} // namespace

void UTF8XMLEncoding::append(std::string& out, const char* text, bool escape)
{
    if (text != nullptr)
        encodeNarrow(out, text, escape);
}

void UTF8XMLEncoding::append(std::string& out, const String& text, bool escape)
{
    encodeWide(out, text.wstr(), escape);
}

UTF8XMLEncoding::UTF8XMLEncoding(const char* text, bool escape)
{
    append(m_strText, text, escape);
}

UTF8XMLEncoding::UTF8XMLEncoding(const String& text, bool escape)
{
    append(m_strText, text, escape);
}

#include "UTF8XMLEncoding.h"

#include <cstring>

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

void appendUtf8(std::string& out, unsigned long cp)
{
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
    appendUtf8(out, cp);
}

void encodeWide(std::string& out, const std::wstring& text, bool escape)
{
    out.reserve(text.size() + text.size() / 8);
    for (wchar_t c : text)
    {
        // wchar_t is signed here; a negative value is no character at all.
        unsigned long cp = c < 0 ? kReplacement : static_cast<unsigned long>(c);
        appendChar(out, cp, escape);
    }
}

} // namespace

UTF8XMLEncoding::UTF8XMLEncoding(const char* text, bool escape)
{
    if (text == nullptr)
        return;
    // ASCII decodes to the same characters in every locale the C library
    // supports, so markup (the bulk of a report) skips the wide copy.
    std::size_t n = std::strlen(text);
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    bool ascii = true;
    bool verbatim = true;
    for (std::size_t i = 0; i < n && ascii; ++i)
    {
        ascii = p[i] < 0x80;
        verbatim = verbatim && isXmlChar(p[i]);
    }
    if (ascii)
    {
        if (verbatim && !escape)
        {
            m_strText.assign(text, n);
            return;
        }
        m_strText.reserve(n);
        for (std::size_t i = 0; i < n; ++i)
            appendChar(m_strText, p[i], escape);
        return;
    }
    encodeWide(m_strText, String(text).wstr(), escape);
}

UTF8XMLEncoding::UTF8XMLEncoding(const String& text, bool escape)
{
    encodeWide(m_strText, text.wstr(), escape);
}

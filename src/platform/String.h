#ifndef BRENQUIL_PLATFORM_STRING_H
#define BRENQUIL_PLATFORM_STRING_H

#include <cstddef>
#include <memory>
#include <string>

// Text held as UTF-32 wchar_t.
//
// Narrow text (file names, command-line words, link targets) is decoded as
// UTF-8 when the locale's codeset is UTF-8 or plain ASCII, otherwise with the
// locale's multibyte functions. A byte that does not decode is kept as the
// character U+DC80+byte and turned back into that same byte by the narrow
// form, so narrow text always round-trips byte for byte.
class String
{
public:
    String() = default;
    String(const char* narrow);
    String(const wchar_t* wide);
    explicit String(std::wstring wide) : m_wstr(std::move(wide)) {}

    String(const String& other) : m_wstr(other.m_wstr) {}
    String(String&& other) noexcept : m_wstr(std::move(other.m_wstr)), m_pNarrow(std::move(other.m_pNarrow))
    {
    }
    String& operator=(const String& other);
    String& operator=(String&& other) noexcept;
    ~String() = default;

    // Text that is UTF-8 whatever the locale (the XML layer hands this over).
    static String fromUtf8(const char* bytes, std::size_t length);
    static String fromUtf8(const std::string& bytes) { return fromUtf8(bytes.data(), bytes.size()); }
    // Narrow text of a known length, which may hold NUL bytes.
    static String fromNarrow(const char* bytes, std::size_t length);
    // Appends the UTF-8 bytes of one code point up to U+10FFFF; what is not
    // to be written as it is the caller replaces first.
    static void appendUtf8(std::string& out, unsigned long codePoint);

    std::size_t length() const { return m_wstr.size(); }
    bool isEmpty() const { return m_wstr.empty(); }
    // The character at i, or 0 past the end (charAt(0) of an empty string is 0).
    wchar_t charAt(std::size_t i) const { return i < m_wstr.size() ? m_wstr[i] : L'\0'; }
    void deleteCharAt(std::size_t i);

    // Makes the text length characters long and hands them over to be
    // written in place (characters past the old length start as zero); the
    // room already taken is kept where it suffices.
    wchar_t* overwrite(std::size_t length)
    {
        m_pNarrow.reset();
        m_wstr.resize(length);
        return &m_wstr[0];
    }
    // Drops the characters from length on.
    void truncate(std::size_t length)
    {
        if (length < m_wstr.size())
        {
            m_pNarrow.reset();
            m_wstr.resize(length);
        }
    }

    String& concat(const char* narrow);
    String& concat(const wchar_t* wide);
    String& concat(const String& other);

    // Three-way comparison: exact with ignoreCase 0, letter case ignored with 1.
    int compareTo(const String& other, int ignoreCase) const;
    // 0 exactly when equal.
    int compareTo(const wchar_t* wide) const;
    bool equalsIgnoreCase(const String& other) const { return compareTo(other, 1) == 0; }
    bool operator==(const String& other) const { return m_wstr == other.m_wstr; }
    bool operator!=(const String& other) const { return m_wstr != other.m_wstr; }

    // The narrow NUL-terminated text, valid while the string lives unchanged.
    operator const char*() const { return c_str(); }
    const char* c_str() const;
    // UTF-8 whatever the locale; kept raw bytes come back as those bytes.
    std::string toUtf8() const;

    // The characters as wide text, NUL-terminated.
    const wchar_t* wc_str() const { return m_wstr.c_str(); }
    const std::wstring& wstr() const { return m_wstr; }

private:
    std::wstring m_wstr;
    // Narrow form, built on demand and dropped on every change. Most strings
    // never need one (records by the ten thousand), so it costs them a
    // pointer only.
    mutable std::unique_ptr<std::string> m_pNarrow;
};

// A number of the input as a size is read: the C library's strtol in base
// 10, saturated to the signed 32-bit range (ports are read the same way).
long long toInt32(const String& text);
// How text, read by toInt32, reads as something other than it says: "is no
// number" (it reads as 0), "has trailing text" (it reads as its leading
// number); nullptr when it reads as written.
const char* numberFlaw(const String& text);

#endif

#ifndef BRENQUIL_PLATFORM_XML_UTF8XMLENCODING_H
#define BRENQUIL_PLATFORM_XML_UTF8XMLENCODING_H

#include "platform/String.h"

#include <string>

// Text as UTF-8 for an XML document. With escape true the result can stand
// inside a double-quoted attribute value. Characters that XML 1.0 forbids
// always become U+FFFD, so the result is never ill-formed.
class UTF8XMLEncoding
{
public:
    UTF8XMLEncoding(const char* text, bool escape);
    UTF8XMLEncoding(const String& text, bool escape);

    operator const char*() const { return m_strText.c_str(); }
    const std::string& str() const { return m_strText; }

    // The same encoding appended to out, for writers that reuse one buffer.
    static void append(std::string& out, const char* text, bool escape);
    static void append(std::string& out, const String& text, bool escape);

private:
    std::string m_strText;
};

#endif

#ifndef BRENQUIL_PLATFORM_XML_XMLQELPARSER_H
#define BRENQUIL_PLATFORM_XML_XMLQELPARSER_H

#include "platform/xml/ParseNodeSink.h"
#include "platform/String.h"

#include <cstddef>

// Limits that make hostile input a parse error instead of a hang.
struct XmlLimits
{
    std::size_t maxFileBytes = std::size_t{16} * 1024 * 1024;
    unsigned int maxDepth = 64;
    std::size_t maxElements = 200000;
};

// Parses a whole file while it is constructed and fills the sink. m_nErrors
// is 0 on success, else the number of errors found (at least 1).
class XmlQelParser
{
public:
    XmlQelParser(const String& path, ParseNodeSink& sink);
    XmlQelParser(const String& path, ParseNodeSink& sink, const XmlLimits& limits);
    virtual ~XmlQelParser();
    XmlQelParser(const XmlQelParser&) = delete;
    XmlQelParser& operator=(const XmlQelParser&) = delete;

    int m_nErrors = 0;
    // What went wrong first, for traces; empty on success.
    String m_strError;
    // The error was that the file could not be opened or read (EACCES, EIO,
    // a directory), not that its text is no document.
    bool m_bUnreadable = false;
};

#endif

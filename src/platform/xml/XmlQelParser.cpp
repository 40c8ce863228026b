#include "platform/xml/XmlQelParser.h"

#include "platform/FileDescriptor.h"
#include "platform/xml/Node.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// The amplification limits are declared only for a DTD-capable build, which
// the system library is.
#ifndef XML_DTD
#define XML_DTD
#endif
#include <expat.h>

namespace
{

constexpr std::size_t kReadChunk = std::size_t{64} * 1024;

struct ParserDeleter
{
    void operator()(XML_ParserStruct* parser) const { XML_ParserFree(parser); }
};
using ParserPtr = std::unique_ptr<XML_ParserStruct, ParserDeleter>;

// "line L, column C: what" at the parser's current position, columns
// counted from 1 as editors do.
std::string atPosition(XML_Parser parser, const char* what)
{
    // Messages are cut to the buffer; nothing else can go wrong here.
    char buffer[256];
    (void)std::snprintf(buffer, sizeof buffer, "line %lu, column %lu: %s",
                        static_cast<unsigned long>(XML_GetCurrentLineNumber(parser)),
                        static_cast<unsigned long>(XML_GetCurrentColumnNumber(parser)) + 1, what);
    return buffer;
}

// What the handlers build while expat runs.
struct BuildState
{
    XML_Parser pParser = nullptr;
    const XmlLimits* pLimits = nullptr;
    std::unique_ptr<Node> pRoot;
    std::vector<Node*> stack;
    std::size_t nElements = 0;
    // Set by a handler that refused the input; expat then reports "aborted".
    std::string strRefusal;

    void refuse(const char* why)
    {
        if (strRefusal.empty())
            strRefusal = atPosition(pParser, why);
        XML_StopParser(pParser, XML_FALSE);
    }
};

void XMLCALL onStartElement(void* userData, const XML_Char* name, const XML_Char** attributes)
{
    auto* state = static_cast<BuildState*>(userData);
    if (!state->strRefusal.empty())
        return;
    if (state->stack.size() >= state->pLimits->maxDepth)
    {
        state->refuse("elements nested too deeply");
        return;
    }
    if (state->nElements >= state->pLimits->maxElements)
    {
        state->refuse("too many elements");
        return;
    }
    ++state->nElements;

    auto node = std::make_unique<Node>(String::fromUtf8(name, std::strlen(name)));
    for (const XML_Char** attr = attributes; attr[0] != nullptr; attr += 2)
        node->m_mapAttributes.setEntry(String::fromUtf8(attr[0], std::strlen(attr[0])),
                                       String::fromUtf8(attr[1], std::strlen(attr[1])));
    Node* raw = node.get();
    if (state->stack.empty())
        state->pRoot = std::move(node);
    else
        state->stack.back()->addChild(node.release());
    state->stack.push_back(raw);
}

void XMLCALL onEndElement(void* userData, const XML_Char*)
{
    auto* state = static_cast<BuildState*>(userData);
    if (!state->stack.empty())
        state->stack.pop_back();
}

// The input needs no DTD; refusing any keeps entity expansion and external
// loading out of reach altogether.
void XMLCALL onStartDoctype(void* userData, const XML_Char*, const XML_Char*, const XML_Char*, int)
{
    static_cast<BuildState*>(userData)->refuse("document type declaration not allowed");
}

void XMLCALL onEntityDecl(void* userData, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                          const XML_Char*, const XML_Char*, const XML_Char*)
{
    static_cast<BuildState*>(userData)->refuse("entity declaration not allowed");
}

std::string withErrno(const char* what, int error)
{
    char buffer[256];
    (void)std::snprintf(buffer, sizeof buffer, "%s (errno=%d: %s)", what, error, std::strerror(error));
    return buffer;
}

std::string tooLarge(const XmlLimits& limits)
{
    return "file larger than " + std::to_string(limits.maxFileBytes) + " bytes";
}

// The input, opened for reading when it is no directory and not larger than
// the limit; otherwise invalid, with why set.
FileDescriptor openInput(const String& path, const XmlLimits& limits, std::string& why, bool& unreadable)
{
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    unreadable = true;
    if (!fd.valid())
        why = withErrno("unable to open file", errno);
    else if (fstat(fd.get(), &st) != 0)
        why = withErrno("unable to stat file", errno);
    else if (S_ISDIR(st.st_mode))
        why = withErrno("unable to read file", EISDIR);
    else
    {
        unreadable = false;
        if (static_cast<unsigned long long>(st.st_size) <= limits.maxFileBytes)
            return fd;
        why = tooLarge(limits);
    }
    return FileDescriptor();
}

// A parser that builds into state and refuses every declaration that could
// make a document reach outside itself or grow past its text.
ParserPtr newParser(BuildState& state)
{
    ParserPtr parser(XML_ParserCreate(nullptr));
    if (!parser)
        return parser;
    state.pParser = parser.get();
    XML_SetUserData(parser.get(), &state);
    XML_SetElementHandler(parser.get(), onStartElement, onEndElement);
    XML_SetStartDoctypeDeclHandler(parser.get(), onStartDoctype);
    XML_SetEntityDeclHandler(parser.get(), onEntityDecl);
    XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
    // Defaults already; stated so a later change of the library's defaults
    // cannot loosen them.
    XML_SetBillionLaughsAttackProtectionMaximumAmplification(parser.get(), 100.0f);
    XML_SetBillionLaughsAttackProtectionActivationThreshold(parser.get(), 8ull * 1024 * 1024);
    return parser;
}

// Feeds the whole input to the parser; false with why set at the first error.
bool parseInput(int fd, XML_Parser parser, const BuildState& state, const XmlLimits& limits, std::string& why,
                bool& unreadable)
{
    // Read in chunks and count: the file may grow after fstat, and a
    // special file has no size to check beforehand.
    std::vector<char> chunk(kReadChunk);
    std::size_t total = 0;
    for (;;)
    {
        ssize_t n = readRetrying(fd, chunk.data(), chunk.size());
        if (n < 0)
        {
            unreadable = true;
            why = withErrno("unable to read file", errno);
            return false;
        }
        total += static_cast<std::size_t>(n);
        if (total > limits.maxFileBytes)
        {
            why = tooLarge(limits);
            return false;
        }
        const bool last = n == 0;
        if (XML_Parse(parser, chunk.data(), static_cast<int>(n), last ? XML_TRUE : XML_FALSE) !=
            XML_STATUS_OK)
        {
            why = !state.strRefusal.empty() ? state.strRefusal
                                            : atPosition(parser, XML_ErrorString(XML_GetErrorCode(parser)));
            return false;
        }
        if (last)
            return true;
    }
}

} // namespace

XmlQelParser::XmlQelParser(const String& path, ParseNodeSink& sink) : XmlQelParser(path, sink, XmlLimits()) {}

XmlQelParser::XmlQelParser(const String& path, ParseNodeSink& sink, const XmlLimits& limits)
{
    std::string why;
    FileDescriptor fd = openInput(path, limits, why, m_bUnreadable);
    BuildState state;
    state.pLimits = &limits;
    ParserPtr parser = fd.valid() ? newParser(state) : nullptr;
    if (fd.valid() && !parser)
        why = "out of memory";
    if (!parser || !parseInput(fd.get(), parser.get(), state, limits, why, m_bUnreadable))
    {
        ++m_nErrors;
        m_strError = String::fromUtf8(why);
        return;
    }
    sink.setDocument(state.pRoot.release());
}

XmlQelParser::~XmlQelParser() = default;

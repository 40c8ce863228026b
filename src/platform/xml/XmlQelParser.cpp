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

} // namespace

XmlQelParser::XmlQelParser(const String& path, ParseNodeSink& sink) : XmlQelParser(path, sink, XmlLimits()) {}

XmlQelParser::XmlQelParser(const String& path, ParseNodeSink& sink, const XmlLimits& limits)
{
    auto failWith = [this](const std::string& why)
    {
        ++m_nErrors;
        if (m_strError.isEmpty())
            m_strError = String::fromUtf8(why);
    };
    auto failErrno = [&failWith](const char* what, int error)
    {
        char buffer[256];
        (void)std::snprintf(buffer, sizeof buffer, "%s (errno=%d: %s)", what, error, std::strerror(error));
        failWith(buffer);
    };

    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
    {
        failErrno("unable to open file", errno);
        return;
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0)
    {
        failErrno("unable to stat file", errno);
        return;
    }
    if (S_ISDIR(st.st_mode))
    {
        failErrno("unable to read file", EISDIR);
        return;
    }
    if (static_cast<unsigned long long>(st.st_size) > limits.maxFileBytes)
    {
        failWith("file larger than " + std::to_string(limits.maxFileBytes) + " bytes");
        return;
    }

    ParserPtr parser(XML_ParserCreate(nullptr));
    if (!parser)
    {
        failWith("out of memory");
        return;
    }
    BuildState state;
    state.pParser = parser.get();
    state.pLimits = &limits;
    XML_SetUserData(parser.get(), &state);
    XML_SetElementHandler(parser.get(), onStartElement, onEndElement);
    XML_SetStartDoctypeDeclHandler(parser.get(), onStartDoctype);
    XML_SetEntityDeclHandler(parser.get(), onEntityDecl);
    XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
    // Defaults already; stated so a later change of the library's defaults
    // cannot loosen them.
    XML_SetBillionLaughsAttackProtectionMaximumAmplification(parser.get(), 100.0f);
    XML_SetBillionLaughsAttackProtectionActivationThreshold(parser.get(), 8ull * 1024 * 1024);

    // Read in chunks and count: the file may grow after fstat, and a
    // special file has no size to check beforehand.
    std::vector<char> chunk(kReadChunk);
    std::size_t total = 0;
    for (;;)
    {
        ssize_t n = readRetrying(fd.get(), chunk.data(), chunk.size());
        if (n < 0)
        {
            failErrno("unable to read file", errno);
            return;
        }
        total += static_cast<std::size_t>(n);
        if (total > limits.maxFileBytes)
        {
            failWith("file larger than " + std::to_string(limits.maxFileBytes) + " bytes");
            return;
        }
        bool last = n == 0;
        if (XML_Parse(parser.get(), chunk.data(), static_cast<int>(n), last ? XML_TRUE : XML_FALSE) !=
            XML_STATUS_OK)
        {
            if (!state.strRefusal.empty())
                failWith(state.strRefusal);
            else
                failWith(atPosition(parser.get(), XML_ErrorString(XML_GetErrorCode(parser.get()))));
            return;
        }
        if (last)
            break;
    }
    sink.setDocument(state.pRoot.release());
}

XmlQelParser::~XmlQelParser() = default;

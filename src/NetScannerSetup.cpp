#include "NetScanner.h"

#include "control/NetLogger.h"
#include "linux/NetStatRows.h"
#include "platform/xml/ParseNodeSink.h"
#include "platform/xml/XmlQelParser.h"

#include <memory>
#include <string>

eNetResult CNetScanner::ProcessSetup()
{
    CNetLogger log(__LINE__, __FILE__, "CNetScanner::ProcessSetup");

    File dir = CacheGetDir();
    const ePathState state = dir.lookup();
    if (state == ePathState::Unknown)
    {
        log.traceMID(__LINE__, "unable to look at cache directory (errno=%d)", errno);
        return eNetErrInternal;
    }
    if (state == ePathState::Present)
        log.traceMAX(__LINE__, "Cache directory already exist");
    else if (createCacheDirectory(std::string(dir.getAbsolutePath().c_str()), 0755) != 0)
    {
        log.traceMID(__LINE__, "Unable to create cache directory");
        return eNetCacheDirDontExist;
    }
    eNetResult result = CacheOpenDir(false);
    if (result != eNetOk)
        return result;

    result = CacheRemoveFiles({{kCacheFileSignatures, &CNetScanner::CacheGetFileSignatures, "signatures"},
                               {kCacheFileNetConfig, &CNetScanner::CacheGetFileNetConfig, "NetConfig"}},
                              true, log);
    if (result != eNetOk)
        return result;

    result = LoadXmlConfig();
    if (result != eNetOk)
    {
        log.traceMID(__LINE__, "Loading xml input file failed with code='%s'", GetResultTextCode(result));
        return result;
    }

    result = CacheWriteFile(kCacheFileSignatures, &CNetScanner::SerializeSignatures);
    if (result != eNetOk)
    {
        if (result == eNetSerializeUnableToOpenFile)
            log.traceMID(__LINE__, "Opening signatures file failed with code='%s'",
                         GetResultTextCode(result));
        else
            log.traceMID(__LINE__, "Storing signatures failed with code='%s'", GetResultTextCode(result));
        return result;
    }
    result = CacheWriteFile(kCacheFileNetConfig, &CNetScanner::SerializeNetConfig);
    if (result != eNetOk)
    {
        if (result == eNetSerializeUnableToOpenFile)
            log.traceMID(__LINE__, "Opening netconfig file failed with code='%s'", GetResultTextCode(result));
        else
            log.traceMID(__LINE__, "Storing netconfig failed with code='%s'", GetResultTextCode(result));
        return result;
    }
    return eNetOk;
}

// The children of the input's NetConfig element into m_oNetConfig, in the
// scope of LoadXmlConfig; an input without one keeps the defaults.
eNetResult CNetScanner::LoadXmlNetConfig(ParseNodeSink& sink, CNetLogger& log)
{
    std::unique_ptr<Node> config(sink.getNode(eXmlElementNetConfig));
    if (!config)
    {
        log.traceMID(__LINE__, "'NetConfig' does't exist in config file");
        return eNetOk;
    }
    const std::list<Node*>* children = nullptr;
    config->getChildren(&children);
    if (children == nullptr)
        return eNetOk;
    for (const Node* child : *children)
    {
        eNetResult result = ParseXmlConfig(child, m_oNetConfig);
        if (result != eNetOk)
        {
            log.traceMID(__LINE__, "Parsing xml config failed with code='%s'", GetResultTextCode(result));
            return result;
        }
    }
    return eNetOk;
}

eNetResult CNetScanner::LoadXmlConfig()
{
    CNetLogger log(__LINE__, __FILE__, "CNetScanner::LoadXmlConfig");

    File input(m_strFilePath, nullptr);
    if (!input.canRead())
    {
        log.traceMID(__LINE__, "Is not possible to read '%s' file", m_strFilePath.c_str());
        return eNetXmlFileUnableToRead;
    }

    // Destroyed in reverse order on every path: nodes, parser, sink.
    std::unique_ptr<ParseNodeSink> sink(new ParseNodeSink());
    std::unique_ptr<XmlQelParser> parser(new XmlQelParser(m_strFilePath, *sink));
    if (parser->m_nErrors != 0)
    {
        log.traceMID(__LINE__, "Xml parser returned %d error(s)", parser->m_nErrors);
        log.traceMID(__LINE__, "'%s': %s", m_strFilePath.c_str(), parser->m_strError.c_str());
        return eNetXmlFileParsingError;
    }

    eNetResult result = LoadXmlNetConfig(*sink, log);
    if (result != eNetOk)
        return result;

    std::unique_ptr<Node> signatures(sink->getNode(eXmlElementNetSignatures));
    if (!signatures)
    {
        log.traceMID(__LINE__, "'NetSignatures' does't exist in config file");
        return eNetXmlFileEmptyElement;
    }
    const std::list<Node*>* children = nullptr;
    signatures->getChildren(&children);
    if (children != nullptr)
    {
        for (const Node* child : *children)
        {
            result = ParseXmlSignature(child);
            if (result != eNetOk)
            {
                log.traceMID(__LINE__, "Parsing xml signatures failed with code='%s'",
                             GetResultTextCode(result));
                return result;
            }
        }
    }
    return eNetOk;
}

eNetResult CNetScanner::ParseXmlSignature(const Node* node)
{
    CNetLogger log(__LINE__, __FILE__, "CNetScanner::ParseXmlSignature");
    if (node == nullptr)
        return eNetErrInternal;
    if (node->m_strName.compareTo(L"NetSignature") != 0)
        return eNetXmlFileIllegalOption;
    String guid;
    if (node->m_mapAttributes.getEntry(String(L"guid"), guid) != 0)
        return eNetXmlFileInvalidAttribute;

    CNetSignature signature;
    int parsed = signature.ParseXmlSignature(node);
    if (parsed != eNetOk)
    {
        log.traceMID(__LINE__, "parsing signature '%s' error", guid.c_str());
        return static_cast<eNetResult>(parsed);
    }
    for (const CNetSignature& listed : m_listSignatures)
    {
        if (listed.m_strGuid.compareTo(signature.m_strGuid, 0) == 0 &&
            listed.m_strName.compareTo(signature.m_strName, 0) == 0)
        {
            log.traceMID(__LINE__, "guid '%s' with path '%s' exists in signatures list - skipping",
                         guid.c_str(), listed.m_strName.c_str());
            return eNetOk;
        }
    }
    if (!signature.IsOk())
    {
        log.traceMID(__LINE__, "wrong params in signature '%s' - skipping", guid.c_str());
        return eNetOk;
    }
    m_listSignatures.push_back(signature);
    return eNetOk;
}

eNetResult CNetScanner::ParseXmlConfig(const Node* node, CNetConfig& config)
{
    CNetLogger log(__LINE__, __FILE__, "CNetScanner::ParseXmlConfig");
    if (node == nullptr)
        return eNetErrInternal;
    int result = config.ParseXmlConfig(node);
    if (result != eNetOk)
    {
        log.traceMID(__LINE__, "parsing NetConfig error");
        return static_cast<eNetResult>(result);
    }
    // A state name is kept as written, so a misspelt one is accepted and
    // then filters every socket out; the log says so.
    String state;
    if (node->m_strName.compareTo(L"ConnectionStatus") == 0 &&
        node->m_mapAttributes.getEntry(String(L"value"), state) == 0 &&
        !state.equalsIgnoreCase(String(L"all")))
    {
        bool known = false;
        for (const char* name : states)
            known = known || state.equalsIgnoreCase(String(name));
        if (!known)
            log.traceMID(__LINE__, "ConnectionStatus '%s' names no connection state: it matches no socket",
                         state.c_str());
    }
    return eNetOk;
}

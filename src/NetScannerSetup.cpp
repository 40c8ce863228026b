#include "NetScanner.h"

#include "NetSetupNotice.h"
#include "control/NetLogger.h"
#include "linux/NetStatScaner.h"
#include "platform/xml/ParseNodeSink.h"
#include "platform/xml/XmlQelParser.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unistd.h>

namespace
{

// One cache file that setup replaces: its name, its temporary, and whether
// the replacement exchanged an old file into the temporary's name.
struct CSetupFile
{
    const char* szName;
    const char* szNoun; // "Storing <noun> failed"
    std::string strTemp;
    bool bExchanged = false;
    bool bReplaced = false;
};

// Puts the temporary in the file's place. Where an old file is there it is
// exchanged into the temporary's name, so that it can be put back; where
// none is (ENOENT) or the file system cannot exchange (EINVAL) a plain
// rename does it.
bool replace(int dirFd, CSetupFile& file)
{
    if (renameat2(dirFd, file.strTemp.c_str(), dirFd, file.szName, RENAME_EXCHANGE) == 0)
        file.bExchanged = true;
    else if ((errno != ENOENT && errno != EINVAL) ||
             renameat(dirFd, file.strTemp.c_str(), dirFd, file.szName) != 0)
        return false;
    file.bReplaced = true;
    return true;
}

// Undoes replace: the old file back in its place, or no file where there
// was none. An old file that could not be put back is left under the
// temporary's name, not removed with it.
void putBack(int dirFd, CSetupFile& file, CNetLogger& log)
{
    const bool back = file.bExchanged
                          ? renameat2(dirFd, file.strTemp.c_str(), dirFd, file.szName, RENAME_EXCHANGE) == 0
                          : unlinkat(dirFd, file.szName, 0) == 0;
    if (back)
        return;
    log.traceMID(__LINE__, "unable to put back the old %s file (errno=%d)", file.szNoun, errno);
    file.strTemp.clear();
}

// A temporary that is left is no data: the next run's write removes it.
void removeTemporary(int dirFd, const CSetupFile& file, CNetLogger& log)
{
    if (!file.strTemp.empty() && unlinkat(dirFd, file.strTemp.c_str(), 0) != 0 && errno != ENOENT)
        log.traceMID(__LINE__, "unable to remove %s (errno=%d)", file.strTemp.c_str(), errno);
}

} // namespace

// Setup is all or nothing. The input is read and checked whole before the
// cache is touched; both files are then written to synced temporaries, and
// only then put in place, signatures first. A failure of the second
// replacement puts the first one back, so a setup that fails leaves the
// old files as they were. Killed between the two replacements, the cache
// holds the new signatures beside the old configuration, which the next
// setup mends.
eNetResult CNetScanner::ProcessSetup()
{
    CNetLogger log(__LINE__, __FILE__, "CNetScanner::ProcessSetup");

    // Before the directory is made: an input that does not load leaves a
    // new exploiter without one.
    eNetResult result = LoadXmlConfig();
    if (result != eNetOk)
    {
        log.traceMID(__LINE__, "Loading xml input file failed with code='%s'", GetResultTextCode(result));
        return result;
    }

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
    result = CacheOpenDir(false);
    if (result != eNetOk)
        return result;
    result = SetupStoreFiles(log);
    if (result != eNetOk)
        return result;
    CacheSyncDir("signatures.dat and netconfig.dat", log);
    SetupKernelObjects(log);
    return eNetOk;
}

// Both files written to synced temporaries, then put in place, signatures
// first; a failed replacement puts the one before back.
eNetResult CNetScanner::SetupStoreFiles(CNetLogger& log)
{
    eNetResult result = eNetOk;
    const int dirFd = m_oCacheDir.m_oFd.get();

    CSetupFile files[] = {{kCacheFileSignatures, "signatures", {}}, {kCacheFileNetConfig, "netconfig", {}}};
    const std::function<eNetResult(CNetSerializer&)> writers[] = {
        [this](CNetSerializer& s) { return SerializeSignatures(s); },
        [this](CNetSerializer& s) { return SerializeNetConfig(s); }};
    for (std::size_t i = 0; i < 2 && result == eNetOk; ++i)
    {
        result = CacheWriteTemporary(files[i].szName, writers[i], files[i].strTemp);
        if (result == eNetSerializeUnableToOpenFile)
            log.traceMID(__LINE__, "Opening %s file failed with code='%s'", files[i].szNoun,
                         GetResultTextCode(result));
        else if (result != eNetOk)
            log.traceMID(__LINE__, "Storing %s failed with code='%s'", files[i].szNoun,
                         GetResultTextCode(result));
    }
    for (std::size_t i = 0; i < 2 && result == eNetOk; ++i)
    {
        m_pCacheFile = files[i].szName;
        if (replace(dirFd, files[i]))
            continue;
        log.traceMID(__LINE__, "unable to replace file %s (errno=%d)", files[i].szName, errno);
        result = eNetErrOutputFileWriting;
        log.traceMID(__LINE__, "Storing %s failed with code='%s'", files[i].szNoun,
                     GetResultTextCode(result));
        for (std::size_t j = 0; j < i; ++j)
            putBack(dirFd, files[j], log);
    }
    // Left are the temporaries not put in place, and the old files that the
    // replacements exchanged out, or after a failure the new ones.
    for (const CSetupFile& file : files)
    {
        if (result != eNetOk || file.bExchanged)
            removeTemporary(dirFd, file, log);
    }
    return result;
}

void CNetScanner::SetupKernelObjects(CNetLogger& log)
{
    // Those of exploiters whose cache directory went without a clean go
    // first: nothing else would ever remove them. Those made here are this
    // cache directory's.
    sweepKernelObjects();
    adoptKernelObjects(m_strExploiter.c_str(), m_oCacheDir.m_oStat);
    ownKernelObjects(m_oCacheDir.m_strPath.c_str());
    const std::string key = KernelKey();
    // The kernel objects that the snapshots read through, made now so that
    // the first snapshot need not; where the kernel does not allow them the
    // snapshots read the socket tables.
    // The names the kernel filters by go in now, so that the connection
    // events see the signed programs before the first snapshot.
    std::set<std::string> names;
    if (ResolveSignatures(names) != eNetOk)
        names.clear();
    std::string why;
    if (!armKernelIterator(key, names, why))
        log.traceMID(__LINE__, "The kernel socket iterator is not armed: %s", why.c_str());
    // Connection events: armed when the configuration asks for them, else
    // taken away, so that turning them off ends their cost to the host.
    bool remembered = false;
    if (m_bEvents && !armConnectionEvents(key, m_nEventRingBytes, why, &remembered))
        NetSetupNotice(log, __LINE__, "connection events are off for exploiter '%s': %s; %s",
                       m_strExploiter.c_str(), why.c_str(),
                       remembered ? "snapshots try again after the next boot or upgrade, a setup at once"
                                  : "each snapshot tries again");
    else if (!m_bEvents && !disarmConnectionEvents(key))
        log.traceMID(__LINE__, "The connection events could not be disarmed (errno=%d)", errno);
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
    if (parser->m_nErrors != 0 && parser->m_bUnreadable)
    {
        // Readable by its mode, yet refused or failed when opened or read
        // (an LSM, a network file system, an I/O error).
        log.traceMID(__LINE__, "Is not possible to read '%s' file", m_strFilePath.c_str());
        log.traceMID(__LINE__, "'%s': %s", m_strFilePath.c_str(), parser->m_strError.c_str());
        return eNetXmlFileUnableToRead;
    }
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
    String size;
    const bool sized = node->m_mapAttributes.getEntry(String(L"size"), size) == 0;
    NetSetupCheckSignature(log, signature, sized ? &size : nullptr);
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
    // then filters every socket out; the log and standard error say so.
    String state;
    if (node->m_strName.compareTo(L"ConnectionStatus") == 0 &&
        node->m_mapAttributes.getEntry(String(L"value"), state) == 0 &&
        !state.equalsIgnoreCase(String(L"all")))
    {
        bool known = false;
        for (const char* name : states)
            known = known || state.equalsIgnoreCase(String(name));
        if (known)
            return eNetOk;
        log.traceMID(__LINE__, "ConnectionStatus '%s' names no connection state: it matches no socket",
                     state.c_str());
        NetSetupNotice(log, __LINE__, "ConnectionStatus '%s' names no connection state: it matches no socket",
                       state.c_str());
    }
    return eNetOk;
}

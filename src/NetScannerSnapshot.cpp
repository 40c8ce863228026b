#include "NetScanner.h"

#include "NetStatRecords.h"
#include "control/NetLogger.h"
#include "linux/NetStatScaner.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <set>
#include <string>
#include <utility>
#include <vector>
#include <sys/stat.h>

eNetResult CNetScanner::ProcessSnapshot()
{
    CNetLogger log(__LINE__, __FILE__, "CNetScanner::ProcessSnapshot");

    eNetResult result = CacheOpenExisting(log);
    if (result != eNetOk)
        return result;
    // The kernel objects made again here are this cache directory's, and
    // so are those an earlier build named by the exploiter id alone.
    adoptKernelObjects(m_strExploiter.c_str(), m_oCacheDir.m_oStat);
    ownKernelObjects(m_oCacheDir.m_strPath.c_str());

    result = LoadSignatures();
    if (result != eNetOk)
        return result;
    result = LoadNetConfig();
    if (result != eNetOk)
        return result;
    // At every level netstat.dat is read once, by the merge that stores
    // it, and checked here only by a run that stores nothing (a damaged
    // file fails every snapshot alike). Traced in full, the run adds the
    // list of the infos and, from the merge, whether each record was known.
    const bool traced = log.isEnabled(HxLogWrapper::LevelMax);
    eNetStatFile file = eNetStatFileAbsent;
    bool present = false;
    if (m_listSignatures.empty())
        result = LoadNetStat(false, file);
    else
        result = CacheLookFile(kCacheFileNetStat, "netstat", log, present);
    if (present)
        file = eNetStatFileStream;
    if (result != eNetOk)
        return result;
    // The records' file is opened before the scan, at every level, and its
    // header told at MAX as it is read; the merge reads it from there.
    CNetSerializer stored;
    if (present)
    {
        result = CacheOpenNetStat(stored, log);
        if (result != eNetOk)
            return result;
    }
    if (traced && !m_listSignatures.empty())
        TraceNetStat(present ? &stored : nullptr, log);

    const unsigned long long now = GetTimeStamp();

    log.traceMAX(__LINE__, "Signatures count=%d", static_cast<int>(m_listSignatures.size()));
    if (m_listSignatures.empty())
        return eNetOk;

    CNetStatSeen seen;
    std::list<CNetStatInfo> listed;
    result = ScanNetStat(seen, log, traced ? &listed : nullptr);
    if (result != eNetOk)
    {
        log.traceMID(__LINE__, "Getting NetStat failed code=%s", GetResultTextCode(result));
        return result;
    }
    std::vector<bool> known;
    result = StoreNetStat(file, &seen, now, traced ? &known : nullptr, present ? &stored : nullptr);
    if (result != eNetOk)
        return result;
    // Stored: the events read can leave their ring. Left there, the next
    // snapshot reads them again and merges them into the same records.
    std::string why;
    if (!releaseConnectionEvents(m_oEventsRead, why))
        log.traceMID(__LINE__, "Connection events stay in their ring for the next snapshot: %s", why.c_str());
    if (traced)
        TraceNetStatInfos(listed, seen, std::move(known), log);
    return result;
}

eNetResult CNetScanner::ScanNetStat(CNetStatSeen& seen, CNetLogger& log, std::list<CNetStatInfo>* listed)
{
    // Only processes whose executable a signature names can yield a record,
    // so the scanner need not look into the descriptors of any other.
    std::set<std::string> names;
    eNetResult result = ResolveSignatures(names);
    if (result != eNetOk)
        return result;

    // The scan's form is chosen here, once, from what the trace will show:
    // traced, the rows are stored first so that the walk's traces follow
    // them; without traces nothing is stored.
    const eNetScanOrder order =
        log.isEnabled(HxLogWrapper::LevelMid) ? eNetScanRowsFirst : eNetScanHoldersFirst;
    // Each info is noted as the scan finds it, and listed only for the
    // traces of a run at MAX.
    class CNoter : public CNetStatSink
    {
    public:
        CNoter(CNetScanner& scanner, CNetStatSeen& seen, std::list<CNetStatInfo>* listed)
            : m_rScanner(scanner), m_rSeen(seen), m_pListed(listed)
        {
        }
        eNetResult Take(const CNetStatInfo& info) override
        {
            m_rScanner.NoteNetStatInfo(info, m_rSeen);
            if (m_pListed != nullptr)
                m_pListed->push_back(info);
            return eNetOk;
        }
        // An info most often makes one key (one signature names its program).
        void Expect(std::size_t infos) override { m_rSeen.Reserve(infos); }
        bool TakesKeys() const override { return m_pListed == nullptr; }

    private:
        CNetScanner& m_rScanner;
        CNetStatSeen& m_rSeen;
        std::list<CNetStatInfo>* m_pListed;
    };
    // Connections that closed since the last snapshot first, with the
    // times they were open; then what is open now.
    if (m_bEvents)
    {
        result = NoteClosedConnections(seen, names, log);
        if (result != eNetOk)
            return result;
    }
    CNoter noter(*this, seen, listed);
    CNetStatScaner scaner;
    scaner.UseKernelIterator(KernelKey());
    result = scaner.GetNetStats(m_oNetConfig, noter, names, order);
    if (result == eNetOk && listed != nullptr)
        log.traceMAX(__LINE__, "There are %u NetStat on the list", static_cast<unsigned int>(listed->size()));
    return result;
}

void CNetScanner::TraceNetStatInfos(const std::list<CNetStatInfo>& listed, const CNetStatSeen& seen,
                                    std::vector<bool> known, CNetLogger& log)
{
    for (const CNetStatInfo& info : listed)
        ForEachNetStatKey(info,
                          [&](const CNetSignature& signature, const CNetStatKeyView& k)
                          {
                              log.traceMAX(__LINE__, "Signature='%s' User='%s' Path='%s' Pid='%lld'",
                                           signature.m_strGuid.c_str(), info.m_strUser.c_str(),
                                           info.m_strPath.c_str(), static_cast<long long>(info.m_ullPid));
                              // Told once per record, as a merge into the map tells it.
                              const std::size_t i = seen.Find(k);
                              if (i < known.size() && !known[i])
                              {
                                  log.traceMAX(__LINE__, "Don't find in netstat records list");
                                  known[i] = true;
                              }
                          });
}

namespace
{

// Where a signature's name leads now: the name with every component
// resolved (directory links on the way, as "/bin" leading to "usr/bin",
// and a link at its end through any number of links), which is what the
// kernel shows as the executable of a process run through the name. The
// live file system answers, under a captured process tree too: the names
// are the exploiter's, not the tree's.
// False, with errno set, when the name could not be looked at; a name that
// leads nowhere (absent, dangling, a loop) runs nothing and stands for itself.
bool executableOf(const String& name, std::string& executable)
{
    const char* text = name.c_str();
    executable = text;
    // The name itself first: whether it is there at all, and a look that
    // fails is told by its own errno rather than by one inside realpath.
    struct stat st;
    if (lstat(text, &st) != 0)
        return errno == ENOENT || errno == ENOTDIR || errno == ELOOP;
    char resolved[PATH_MAX];
    if (realpath(text, resolved) != nullptr)
        executable = resolved;
    else if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP)
        return false;
    return true;
}

bool signatureMatches(const CNetSignature& signature, const String& path, const CNetStatInfo& info)
{
    return path.compareTo(info.m_strPath, 0) == 0 &&
           (signature.m_ullSize == 0 || signature.m_ullSize == info.m_ullSize);
}

} // namespace

// Resolved once per snapshot: a link may lead elsewhere by the next one. An
// executable matches a signature by its name as written (a process run
// through a link shows that name in a captured process tree whose exe links
// name it) or by where the name leads now (what the live kernel shows), so
// the walk looks for both.
eNetResult CNetScanner::ResolveSignatures(std::set<std::string>& names)
{
    CNetLogger log(__LINE__, __FILE__, "CNetScanner::ResolveSignatures");
    m_vecSignatureExecutables.clear();
    for (const CNetSignature& signature : m_listSignatures)
    {
        std::string executable;
        if (!executableOf(signature.m_strName, executable))
        {
            // A program that could not be looked for may be running: no
            // scan without it, rather than one that misses its records.
            log.traceMID(__LINE__, "unable to look at signature '%s' (errno=%d)", signature.m_strName.c_str(),
                         errno);
            return eNetErrInternal;
        }
        if (executable != signature.m_strName.c_str())
            log.traceMAX(__LINE__, "Signature '%s' leads to '%s'", signature.m_strName.c_str(),
                         executable.c_str());
        m_vecSignatureExecutables.emplace_back(executable.c_str());
        names.insert(signature.m_strName.c_str());
        names.insert(std::move(executable));
    }
    return eNetOk;
}

namespace
{

// Where the key of a record of an info finds its texts in the info: the
// guid and the path are the signature's.
constexpr std::array<const String CNetStatInfo::*, kNetStatKeyTextCount> infoTexts()
{
    std::array<const String CNetStatInfo::*, kNetStatKeyTextCount> texts{};
    texts[eNetStatTextUser] = &CNetStatInfo::m_strUser;
    texts[eNetStatTextSrcAddress] = &CNetStatInfo::m_strSrcAddress;
    texts[eNetStatTextDstAddress] = &CNetStatInfo::m_strDstAddress;
    texts[eNetStatTextProtocolType] = &CNetStatInfo::m_strProtocolType;
    texts[eNetStatTextReserved] = &CNetStatInfo::m_strReserved;
    return texts;
}
constexpr auto kInfoTexts = infoTexts();

// The record key of info under signature, viewed where its texts lie.
CNetStatKeyView keyOf(const CNetStatInfo& info, const CNetSignature& signature)
{
    CNetStatKeyView key;
    key.m_ullPid = info.m_ullPid;
    key.m_ullSize = info.m_ullSize;
    key.m_nSrcPort = info.m_nSrcPort;
    key.m_nDstPort = info.m_nDstPort;
    key.m_nProtocolVersion = info.m_nProtocolVersion;
    for (std::size_t i = 0; i < kNetStatKeyTextCount; ++i)
        if (kInfoTexts[i] != nullptr)
            key.m_aTexts[i] = textView(info.*kInfoTexts[i]);
    key.m_aTexts[eNetStatTextGuid] = textView(signature.m_strGuid);
    key.m_aTexts[eNetStatTextPath] = textView(signature.m_strName);
    return key;
}

} // namespace

// Calls take with each signature that info matches, in signature order,
// and the record key of info under it.
template <typename Take> void CNetScanner::ForEachNetStatKey(const CNetStatInfo& info, Take take)
{
    std::size_t index = 0;
    for (auto it = m_listSignatures.begin(); SeekSignature(info, it, index); ++it, ++index)
    {
        // A matching signature without a guid ends the matching: an empty
        // guid is the answer of FindSignature that means no signature was
        // found, so neither it nor any signature after it yields a record.
        if (it->m_strGuid.length() == 0)
            break;
        take(*it, keyOf(info, *it));
    }
}

void CNetScanner::MergeNetStatInfo(const CNetStatInfo& info, unsigned long long now, CNetStatKey& key,
                                   CNetLogger* log)
{
    ForEachNetStatKey(info,
                      [&](const CNetSignature& signature, const CNetStatKeyView& k)
                      {
                          if (log != nullptr)
                              log->traceMAX(__LINE__, "Signature='%s' User='%s' Path='%s' Pid='%lld'",
                                            signature.m_strGuid.c_str(), info.m_strUser.c_str(),
                                            info.m_strPath.c_str(), static_cast<long long>(info.m_ullPid));
                          // The scratch key's strings keep their room from
                          // one info to the next: a record already known
                          // costs no allocation.
                          assignKey(key, k);
                          MergeNetStatKey(key, info.m_strProtocolState, now, log);
                      });
}

void CNetScanner::NoteNetStatInfo(const CNetStatInfo& info, CNetStatSeen& seen, const CNetStatSpan* closed)
{
    ForEachNetStatKey(info, [&](const CNetSignature&, const CNetStatKeyView& k)
                      { seen.Note(k, info.m_strProtocolState, closed); });
}

// The first signature from it on that info matches, it left on it; the
// signature's guid, or an empty text with it at the end. Part of the
// scanner's interface; the merge seeks without copying the guid.
String CNetScanner::FindSignature(const CNetStatInfo& info, std::list<CNetSignature>::iterator& it)
{
    auto index = static_cast<std::size_t>(std::distance(m_listSignatures.begin(), it));
    return SeekSignature(info, it, index) ? it->m_strGuid : String();
}

// Moves it, and index (its position in the list) with it, to the first
// signature from there on that info matches; false at the end.
bool CNetScanner::SeekSignature(const CNetStatInfo& info, std::list<CNetSignature>::iterator& it,
                                std::size_t& index) const
{
    for (; it != m_listSignatures.end(); ++it, ++index)
    {
        // The name as written first; where it leads only when that failed
        // (without ResolveSignatures before, a merge on its own, the name
        // stands for itself).
        if (signatureMatches(*it, it->m_strName, info))
            return true;
        if (index < m_vecSignatureExecutables.size() &&
            signatureMatches(*it, m_vecSignatureExecutables[index], info))
            return true;
    }
    return false;
}

unsigned long long CNetScanner::GetTimeStamp() const
{
    CNetLogger log(__LINE__, __FILE__, "CNetScanner::GetTimeStamp");
    const long long now = static_cast<long long>(std::time(nullptr));
    log.traceMID(__LINE__, "time %lld", now);
    return static_cast<unsigned long long>(now);
}

// The connections of signed programs that closed since the last snapshot,
// from the exploiter's connection events, noted with their spans. Events
// that could not be had leave the snapshot a scan alone, told at MID; those
// the kernel could not keep are told at MIN, by count.
eNetResult CNetScanner::NoteClosedConnections(CNetStatSeen& seen, const std::set<std::string>& names,
                                              CNetLogger& log)
{
    class CCloser : public CNetClosedSink
    {
    public:
        CCloser(CNetScanner& scanner, CNetStatSeen& seen) : m_rScanner(scanner), m_rSeen(seen) {}
        eNetResult Take(const CNetStatInfo& info, unsigned long long start, unsigned long long end) override
        {
            const CNetStatSpan span{start, end};
            m_rScanner.NoteNetStatInfo(info, m_rSeen, &span);
            return eNetOk;
        }

    private:
        CNetScanner& m_rScanner;
        CNetStatSeen& m_rSeen;
    };
    CCloser closer(*this, seen);
    m_oEventsRead = readConnectionEvents(KernelKey(), m_nEventRingBytes, m_oNetConfig, names, closer);
    const CNetEventsRead& read = m_oEventsRead;
    if (!read.m_bUsed && read.m_eResult != eNetOk)
    {
        log.traceMID(__LINE__, "Connection events could not be read, the snapshot stores nothing: %s",
                     read.m_strWhy.c_str());
        return read.m_eResult;
    }
    if (!read.m_bUsed)
    {
        log.traceMID(__LINE__, "Connection events are not read, the snapshot scans only: %s",
                     read.m_strWhy.c_str());
        return eNetOk;
    }
    if (read.m_eResult != eNetOk)
    {
        log.traceMID(__LINE__, "Connection events could not become records, code=%s",
                     GetResultTextCode(read.m_eResult));
        return read.m_eResult;
    }
    if (!read.m_strWhy.empty())
        log.traceMID(__LINE__, "Connection events read in part: %s", read.m_strWhy.c_str());
    if (read.m_ullLost != 0)
        log.traceMIN(__LINE__,
                     "%llu connections since the last snapshot were not recorded: the connection events "
                     "did not fit (brenquil.events_ring_kib)",
                     read.m_ullLost);
    if (read.m_ullLostUnconfirmed != 0)
        log.traceMIN(__LINE__,
                     "%llu connections of programs with a signed name that are no signed file were not "
                     "recorded: they may fill only an eighth of the events ring",
                     read.m_ullLostUnconfirmed);
    log.traceMAX(__LINE__, "%llu connection events read", read.m_ullEvents);
    return eNetOk;
}

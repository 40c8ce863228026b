#ifndef BRENQUIL_NETSCANNER_H
#define BRENQUIL_NETSCANNER_H

#include "platform/File.h"
#include "platform/FileDescriptor.h"
#include "NetConfig.h"
#include "control/NetResult.h"
#include "NetSerializer.h"
#include "NetSignature.h"
#include "NetStat.h"
#include "NetStatFile.h"
#include "NetStatRecords.h"
#include "control/ConfigCheck.h"
#include "linux/NetStatScaner.h"
#include "platform/String.h"

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <list>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

class CNetLogger;
class ParseNodeSink;
class CNetReport;
class Node;

// Names of the cache files inside the exploiter's cache directory.
constexpr const char* kCacheFileSignatures = "signatures.dat";
constexpr const char* kCacheFileNetConfig = "netconfig.dat";
constexpr const char* kCacheFileNetStat = "netstat.dat";

enum eNetMode
{
    eNetModeNone = 0,
    eNetModeSetup = 1,
    eNetModeSnapshot = 2,
    eNetModeReport = 3,
    eNetModeClean = 4,
};

// 0 when every directory of path exists at the end, 1 when creating one failed.
int createDirectoryPath(const std::string& path, unsigned int mode);
// mkdir, where a mode of 0 stands for 0700.
int createSingleDirectory(const char* path, unsigned int mode);
// Creates an exploiter's cache directory that is missing: the directories
// above it as createDirectoryPath does with mode, the directory itself
// private to its user (0700 whatever the creation mask), since its files
// tell which user's program talks to which host. 0 when it exists at the
// end, 1 otherwise.
int createCacheDirectory(const std::string& path, unsigned int mode);

// The one object of a run: parameters, loaded state, the four modes.
class CNetScanner
{
public:
    CNetScanner();
    ~CNetScanner();
    CNetScanner(const CNetScanner&) = delete;
    CNetScanner& operator=(const CNetScanner&) = delete;

    bool SetMode(eNetMode val);
    eNetMode GetMode() const;
    bool SetExploiter(String val);
    bool SetFilePath(String val);
    bool ParamsOk() const;
    eNetResult Process();
    eNetResult RunMode(CNetLogger& log);
    // The path that a run ending in result concerns, for its result line.
    String ResultPath(eNetResult result) const;

    // Cache directory and files.
    File CacheGetDir() const;
    File CacheGetFileSignatures() const;
    File CacheGetFileNetConfig() const;
    File CacheGetFileNetStat() const;
    // Deletes the named cache file if it is there.
    eNetResult CacheRemoveFile(const char* name) const;
    eNetResult ProcessClean();
    // eNetOk when the cache directory exists; eNetCacheDirDontExist (traced
    // in log's scope) when it is absent, eNetErrInternal when it cannot be
    // looked at.
    eNetResult CacheDirExists(CNetLogger& log) const;
    eNetResult CacheOpenExisting(CNetLogger& log);
    // eNetReportUnableToOpenFile (traced in log's scope) when the report's output is one of
    // the cache files, the cache directory or a name inside it, or cannot be looked at;
    // needs the cache directory open.
    eNetResult CacheCheckReportOutput(CNetLogger& log) const;

    // A cache file to delete, with the getter that traces its path and the
    // word that names it in the trace of a failure.
    struct CCacheFileRemoval
    {
        const char* szName;
        File (CNetScanner::*pGetFile)() const;
        const char* szLabel;
    };
    // Deletes the files in order; a failure is traced "Removing <label> file
    // failed with code='%s'" in log's scope. The code of the last failure,
    // or of the first when bStopAtFirst.
    eNetResult CacheRemoveFiles(std::initializer_list<CCacheFileRemoval> files, bool bStopAtFirst,
                                CNetLogger& log);

    // Setup.
    eNetResult ProcessSetup();
    // Setup's steps once the input is loaded and the cache directory open:
    // the two files put in place together, then the kernel objects armed
    // (a kernel that refuses them is no failure of the setup).
    eNetResult SetupStoreFiles(CNetLogger& log);
    void SetupKernelObjects(CNetLogger& log);
    eNetResult LoadXmlConfig();
    eNetResult LoadXmlNetConfig(ParseNodeSink& sink, CNetLogger& log);
    eNetResult ParseXmlSignature(const Node* node);
    eNetResult ParseXmlConfig(const Node* node, CNetConfig& config);

    // Snapshot.
    eNetResult ProcessSnapshot();
    // Fills m_vecSignatureExecutables for this snapshot and names the
    // executables that the signatures stand for.
    eNetResult ResolveSignatures(std::set<std::string>& names);
    // Takes one scan into seen; with listed (a run traced at MAX), every
    // info is also listed there in the order the scan gave it.
    eNetResult ScanNetStat(CNetStatSeen& seen, CNetLogger& log, std::list<CNetStatInfo>* listed);
    // The MAX lines of the infos listed, in their order: the records each
    // one gives, and the first time a record was not in netstat.dat (known
    // as StoreNetStat found it).
    void TraceNetStatInfos(const std::list<CNetStatInfo>& listed, const CNetStatSeen& seen,
                           std::vector<bool> known, CNetLogger& log);
    // Records the info in m_mapNetStat under every signature that it
    // matches, seen at now; key is scratch room kept from call to call.
    // With log, traces each match. The map's form of a snapshot's merge,
    // which the stream is held against.
    void MergeNetStatInfo(const CNetStatInfo& info, unsigned long long now, CNetStatKey& key,
                          CNetLogger* log);
    // Notes in seen the keys the info gives, as MergeNetStatInfo would
    // record them; with closed, those of a connection closed since the
    // last snapshot.
    void NoteNetStatInfo(const CNetStatInfo& info, CNetStatSeen& seen, const CNetStatSpan* closed = nullptr);
    // The connections that closed since the last snapshot into seen, from
    // the exploiter's connection events.
    eNetResult NoteClosedConnections(CNetStatSeen& seen, const std::set<std::string>& names, CNetLogger& log);
    template <typename Take> void ForEachNetStatKey(const CNetStatInfo& info, Take take);
    // Records key in m_mapNetStat as seen at now in state; with log, traces
    // a key that is new.
    void MergeNetStatKey(const CNetStatKey& key, const String& state, unsigned long long now,
                         CNetLogger* log);
    // Writes netstat.dat anew: m_mapNetStat when seen is null, else the
    // records of the file merged with seen (folded first). A file whose keys
    // turn out not to be strictly ascending goes through m_mapNetStat instead.
    // With known, tells of each entry of seen whether the file held its key.
    // A file streamed is read from in, netstat.dat opened before the scan.
    eNetResult StoreNetStat(eNetStatFile file, CNetStatSeen* seen, unsigned long long now,
                            std::vector<bool>* known = nullptr, CNetSerializer* in = nullptr);
    String FindSignature(const CNetStatInfo& info, std::list<CNetSignature>::iterator& it);
    bool SeekSignature(const CNetStatInfo& info, std::list<CNetSignature>::iterator& it,
                       std::size_t& index) const;
    unsigned long long GetTimeStamp() const;

    // Report.
    eNetResult ProcessReport();
    // Writes the records of netstat.dat (as LoadNetStat found it) to report.
    eNetResult ReportNetStat(CNetReport& report, eNetStatFile file);
    // Completes the report and, once every byte reached the output, removes
    // the records it delivered.
    eNetResult FinishReport(CNetReport& report, bool bRemoveRecords);

    // Cache files.
    eNetResult LoadSignatures();
    eNetResult LoadNetConfig();
    eNetResult SerializeSignatures(CNetSerializer& s);
    eNetResult DeSerializeSignatures(CNetSerializer& s);
    eNetResult SerializeNetConfig(CNetSerializer& s);
    eNetResult DeSerializeNetConfig(CNetSerializer& s);
    eNetResult SerializeNetStat(CNetSerializer& s);
    eNetResult DeSerializeNetStat(CNetSerializer& s);
    // The netstat load of snapshot and report: when netstat.dat is there,
    // opens it and reads it through once, checking every record and the
    // order of the keys, and closes it; the traces and codes are those of a
    // failed load. With bIntoMap, or when the keys are not strictly
    // ascending, the records are also read into m_mapNetStat.
    eNetResult LoadNetStat(bool bIntoMap, eNetStatFile& file);
    // A snapshot's traces at MAX of the records it will merge, before it
    // scans: "netstat file doesn't exist" (in null), or the version and
    // count that the header of in gives; in is then read again from its
    // start by the merge, which checks it and tells a failure.
    void TraceNetStat(CNetSerializer* in, CNetLogger& log);
    // Opens netstat.dat for reading into s; a failure traced as the modes trace it.
    eNetResult CacheOpenNetStat(CNetSerializer& s, CNetLogger& log);
    // The first pass: reads the file of s through, decoding only the keys,
    // and tells whether they are strictly ascending (m_oNetStatFile.Check).
    eNetResult CheckNetStat(CNetSerializer& s, bool& bOrdered);
    // Writes to out the records of in (none when in is null) merged with
    // seen, as SerializeNetStat would write the map they make together.
    // Stops with bOrdered false at a key that is not after the one before
    // (m_oNetStatFile.Merge).
    eNetResult MergeNetStat(CNetSerializer* in, const CNetStatSeen& seen, unsigned long long now,
                            CNetSerializer& out, bool& bOrdered, std::vector<bool>* known = nullptr);

    bool m_bZip;
    eNetMode m_eMode;
    String m_strExploiter;
    String m_strFilePath;
    String m_strCacheDir;
    // Connection events (brenquil.events) and the size of their ring.
    bool m_bEvents = false;
    std::size_t m_nEventRingBytes = CEventsSetting::kDefaultRingKiB * 1024;
    // The events this snapshot read, held in their ring until its records
    // are stored.
    CNetEventsRead m_oEventsRead;
    std::list<CNetSignature> m_listSignatures;
    CNetConfig m_oNetConfig;
    NetStatMap m_mapNetStat;
    // The format of netstat.dat that every reader and writer of it follows.
    CNetStatFile m_oNetStatFile;

    // --- safe cache access (declarations added by the cache code go here) ---

    // Opens the cache directory without following a link, refuses it unless it is a
    // directory of the effective user closed to group and others, and locks it for the
    // run; with bCreate it is first created (mode 0755) when missing.
    eNetResult CacheOpenDir(bool bCreate);
    // Releases the lock and the directory opened by CacheOpenDir.
    void CacheCloseDir();
    // Whether an entry of any kind (a link itself, not its target) has that name in the cache
    // directory: Unknown, with errno set, when that could not be looked at.
    ePathState CacheFileState(const char* name) const;
    // Whether the cache file name is there, into bPresent; when that cannot be looked at,
    // eNetSerializeUnableToOpenFile, traced in log's scope with noun naming the file.
    eNetResult CacheLookFile(const char* name, const char* noun, CNetLogger& log, bool& bPresent);
    // Writes the file through writer into a fresh temporary file and renames it over name.
    eNetResult CacheWriteFile(const char* name, eNetResult (CNetScanner::*writer)(CNetSerializer&));
    eNetResult CacheWriteFile(const char* name, const std::function<eNetResult(CNetSerializer&)>& writer);
    // The same for a file written at every run (netstat.dat): the content goes over the
    // spare that name's last store left (".<name>.spare"), synced, which then swaps places
    // with name; a failure leaves name as it was and no spare.
    eNetResult CacheWriteOverSpare(const char* name,
                                   const std::function<eNetResult(CNetSerializer&)>& writer);
    // Removes the spare of name, with name's content of the store before; a failure is traced.
    void CacheRemoveSpare(const char* name);
    // Writes the file through writer into a fresh temporary file beside name, synced, and
    // names it in tempName; on failure nothing is left behind.
    eNetResult CacheWriteTemporary(const char* name, const std::function<eNetResult(CNetSerializer&)>& writer,
                                   std::string& tempName);
    // Syncs the cache directory after the files that name tells were replaced, trying twice; a replacement
    // stands whether or not the sync succeeds, and a failed one is traced at MIN.
    void CacheSyncDir(const char* name, CNetLogger& log);
    // Opens the regular file name of the cache directory, never through a link, for reading into s.
    eNetResult CacheOpenRead(const char* name, CNetSerializer& s);
    // Removes the temporary files of name that an interrupted write left.
    void CacheRemoveTemporaries(const char* name);

    // The opened, locked cache directory; closed when the scanner goes.
    class CCacheDir
    {
    public:
        void Reset(int fd = -1, const String& path = String(), const struct stat& st = {});
        FileDescriptor m_oFd;
        String m_strPath;
        // The identity of the directory opened, which names the pinned
        // kernel objects.
        struct stat m_oStat
        {
        };
    };
    // The name of the exploiter's pinned kernel objects (kernelObjectsKey)
    // while the cache directory is open; empty while it is not.
    std::string KernelKey() const;
    CCacheDir m_oCacheDir;
    // Per signature, in list order: the path that a process's executable
    // link shows for it in this snapshot.
    std::vector<String> m_vecSignatureExecutables;
    // The cache file that the run last opened for reading or writing.
    const char* m_pCacheFile = nullptr;
};

#endif

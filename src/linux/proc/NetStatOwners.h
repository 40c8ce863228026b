#ifndef BRENQUIL_NETSTATOWNERS_H
#define BRENQUIL_NETSTATOWNERS_H

// One socket scan: the walk of the processes that own sockets, and the
// tie of their sockets to the rows of the tables. It holds the network
// namespaces it meets with one row store each, the processes it walks and
// the sockets they hold, and the executable and user caches. Nothing of it
// outlives the scan, so a second scan in one process starts from nothing.

#include "NetConfig.h"
#include "control/NetLogger.h"
#include "control/NetResult.h"
#include "linux/NetStatInfo.h"
#include "linux/NetStatRowSource.h"
#include "linux/NetStatRows.h"
#include "linux/NetStatScaner.h"
#include "linux/proc/NetStatImage.h"
#include "linux/proc/NetStatNamespaces.h"

#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <vector>

class CNetOwnerScan
{
public:
    // With executablePaths, only processes whose executable is in the set
    // are walked.
    CNetOwnerScan(CNetConfig& config, const std::set<std::string>* executablePaths);

    CNetStatRows& ownRows() { return m_oNamespaces[0].m_oRows; }

    // Reads the selected tables of one namespace through the scan's row
    // source (see CNetRowSource::readNamespace).
    CNetRowsRead readNamespace(CNetLogger& log, const CNetNamespaceSource& source, const NetRowTake& take);
    // The own namespace's selected tables into its store; eNetOk when at
    // least one could be read or none is selected, else the last failure.
    eNetResult readOwnTables(CNetLogger& log);

    // Ties the own rows (and those of every namespace a walked process lives
    // in, read on the way) to the processes that hold them; take(row, log)
    // gets every held row, descriptor by descriptor in walk order.
    eNetResult matchINode(const std::function<eNetResult(InfoNet*, CNetLogger&)>& take);
    eNetResult matchINode(std::list<CNetStatInfo>& out);
    eNetResult matchINode(CNetStatSink& sink);

    // The scan for a signature set that keeps no row store (see its
    // definition).
    eNetResult scanHoldersFirst(CNetLogger& log, CNetStatSink& sink);

    // Sets the row's process fields from process pid: always its pid; its
    // executable path and size, or "" and 0 when they cannot be read.
    // eNetOk, also when the process ended or the kernel does not show its
    // executable; eNetErrInternal when the lookup failed otherwise.
    eNetResult SetProcessAndPath(int pid, InfoNet* row);
    // Appends one info built from the row: eNetOk, or why it could not be
    // built (eNetErrInternal, eNetCanNotGetuser).
    eNetResult fulFillOutputList(InfoNet* row, std::list<CNetStatInfo>& out);
    // Sets every field of info from the row, tracing into log: eNetOk, or
    // eNetErrInternal, eNetCanNotGetuser (info is then left as it was).
    // path, when given, is the row's path as a String already.
    eNetResult fulFillInfo(CNetLogger& log, InfoNet* row, CNetStatInfo& info, const String* path = nullptr);

private:
    struct Walked
    {
        int pid;
        std::size_t ns;
        ProcessImage image; // resolved in the walk of a signature set only
    };
    struct Held
    {
        unsigned long long inode;
        std::size_t process;
    };

    eNetResult walk(CNetLogger& log);
    eNetResult walkDescriptors(CNetLogger& log, int rootFd, const char* name, int pid, char* buffer,
                               std::size_t length);
    eNetResult readImage(CNetLogger& log, int rootFd, const char* name, int pid, ProcessImage& image);
    CNetRowsRead readMemberTables(CNetLogger& log, CNetNamespace& ns, const NetRowTake& take);
    InfoNet* findHeld(const Held& held);
    eNetResult takeHeld(CNetLogger& log, InfoNet& row, Walked& process, CNetStatInfo& info,
                        CNetStatSink& sink);

    CNetConfig& m_rConfig;
    const std::set<std::string>* m_pExecutablePaths;
    std::string m_strRoot;
    // Chosen once for the scan by its root.
    std::unique_ptr<CNetRowSource> m_pRowSource;
    CNetNamespaces m_oNamespaces;
    std::vector<Walked> m_vecProcesses;
    std::vector<Held> m_vecHeld; // walk order
    ProcessImage m_oImage;
    // Executable paths of the processes resolved in this scan; rows point
    // into them, so they live as long as the row stores.
    std::deque<std::string> m_dequePaths;
    CNetRowInfo m_oInfo;
};

#endif

#ifndef BRENQUIL_NETSTATROWSOURCE_H
#define BRENQUIL_NETSTATROWSOURCE_H

// Where the rows of a namespace's socket tables come from: the text tables
// (linux/NetStatText.h) or the kernel's socket dump (linux/NetStatDiag.h),
// each an implementation of one small interface that a scan chooses once.

#include "NetConfig.h"
#include "control/NetResult.h"
#include "linux/NetStatRows.h"
#include "linux/NetStatTables.h"

#include <functional>
#include <memory>
#include <string>

class CNetLogger;

// Takes one row that passed the filters; a result other than eNetOk stops
// the reading.
using NetRowTake = std::function<eNetResult(InfoNet& row)>;

// How a reading of rows ended: with its own outcome in m_eResult, or, with
// m_bStopped, stopped by take, m_eResult then the code take gave.
struct CNetRowsRead
{
    eNetResult m_eResult;
    bool m_bStopped;
};

// Where the tables of one network namespace are read: its text tables, and
// on the live /proc the handle through which its socket dump is reached.
struct CNetNamespaceSource
{
    unsigned long long m_ullInode; // of its ns/net link; 0 when not known
    std::string m_strNetDir;       // ROOT/net for the scanner's own, else ROOT/PID/net
    int m_nNsFd;                   // the open ns/net link of a member, or -1
    bool m_bOwn;                   // the scanner's own namespace
    int m_nPid;                    // the member whose directories these are; 0 for the own
};

class CNetRowSource
{
public:
    virtual ~CNetRowSource() = default;

    // Reads the selected tables of one namespace, handing each row that
    // passes the filters of config to take. A table that is not there is
    // traced and passed over; one that is there but could not be read, or
    // whose rows broke off after some were handed over, ends the reading
    // with eNetErrInternal, a stop set by take ends it too (and is the
    // result, stopped). eNetOk when at least one table was read or none is
    // selected, else the last failure.
    CNetRowsRead readNamespace(CNetLogger& log, const CNetNamespaceSource& source, CNetConfig& config,
                               const NetRowTake& take);

protected:
    // Around the tables of one namespace: what a source holds for one
    // namespace is made and let go here.
    virtual void beginNamespace(CNetLogger& log, const CNetNamespaceSource& source) = 0;
    virtual void endNamespace() = 0;
    // One selected table of the namespace begun: eNetOk, eNetOpenFileFailed
    // when it is not there, eNetErrInternal when it could not be read; or
    // the stop that take set.
    virtual CNetRowsRead readTable(CNetLogger& log, const CNetNamespaceSource& source, const CNetTable& table,
                                   CNetConfig& config, const NetRowTake& take) = 0;
};

// The source for the tree under root: the kernel's socket dump, which falls
// back on the text tables, for the live /proc; the text tables for a tree
// named in place of it, which has nothing else.
std::unique_ptr<CNetRowSource> makeRowSource(const std::string& root);

#endif

#ifndef BRENQUIL_NETSTATTEXT_H
#define BRENQUIL_NETSTATTEXT_H

// The text tables of the kernel (/proc/net/tcp and its siblings): one table
// read line by line into filtered rows, and the row source that reads every
// table of a namespace so.

#include "NetConfig.h"
#include "control/NetResult.h"
#include "linux/NetStatRowSource.h"

#include <string>

// Hands each row of one socket table that passes the filters of config to
// take, in table order. netDir is the directory of a namespace's tables
// ("/proc/net", "/proc/PID/net"). A result of take other than eNetOk ends
// the reading and is the result, stopped. Otherwise: eNetOk;
// eNetOpenFileFailed when the table is not there (IPv6 off); eNetErrInternal
// when it is there but could not be opened or read to its end, or the pair
// is no table.
CNetRowsRead readInfoNet(const std::string& netDir, int protocol, int version, CNetConfig& config,
                         const NetRowTake& take);

// The rows of a namespace from its text tables, for a tree named in place
// of /proc.
class CNetTextRows : public CNetRowSource
{
protected:
    void beginNamespace(CNetLogger&, const CNetNamespaceSource&) override {}
    void endNamespace() override {}
    CNetRowsRead readTable(CNetLogger& log, const CNetNamespaceSource& source, const CNetTable& table,
                           CNetConfig& config, const NetRowTake& take) override;
};

#endif

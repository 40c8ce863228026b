#ifndef BRENQUIL_NETSTATNAMESPACES_H
#define BRENQUIL_NETSTATNAMESPACES_H

// The network namespaces a scan meets: the scanner's own, and those of the
// walked processes, each with the store of its rows.

#include "NetConfig.h"
#include "control/NetResult.h"
#include "linux/NetStatRowSource.h"
#include "linux/NetStatRows.h"

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

class CNetLogger;

// One network namespace met in a scan.
struct CNetNamespace
{
    unsigned long long m_ullInode = 0; // 0: not known (the scanner's own in a tree without links)
    std::vector<int> m_vecMembers;     // walked processes in it, in walk order
    CNetStatRows m_oRows;
};

// The namespaces of one scan under root, the scanner's own first (its
// tables under ROOT/net). A namespace that cannot be looked at is passed
// over with a trace naming the member, the path and the errno; one that
// could not be looked at for any reason but "ended" or "not shown" fails
// the scan with eNetErrInternal.
class CNetNamespaces
{
public:
    explicit CNetNamespaces(const std::string& root);

    // The inode of the scanner's own namespace; 0 when not known.
    unsigned long long ownInode() const { return m_ullOwn; }
    std::size_t size() const { return m_dequeNamespaces.size(); }
    CNetNamespace& operator[](std::size_t index) { return m_dequeNamespaces[index]; }
    // Where the own namespace's tables are read.
    CNetNamespaceSource ownSource() const;

    // The index of the namespace that process pid (directory name under
    // rootFd) lives in, added when it is new.
    eNetResult namespaceOf(CNetLogger& log, int rootFd, const char* name, int pid, std::size_t& ns);
    // Reads the tables of a namespace other than the scanner's own through
    // rows, by its first member that is still there and shows them.
    CNetRowsRead readMemberTables(CNetLogger& log, CNetNamespace& ns, CNetRowSource& rows, CNetConfig& config,
                                  const NetRowTake& take);

private:
    std::string m_strRoot;
    unsigned long long m_ullOwn = 0;
    std::deque<CNetNamespace> m_dequeNamespaces;
};

#endif
